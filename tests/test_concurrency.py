"""Index runs of one project in several processes at once, and a cache
directory that others could tamper with: one builder at a time, the stored
database always one whole run's graph, nothing written through a planted link."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import mivora_py as M
from support import module_db_path, remove_database

BUSY_PREFIX = "Pipeline busy \u2014 another index of project "


def write_modules(root, prefix, count, functions=30):
    root.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        body = "".join(f"def {prefix}_{i}_{k}(x):\n    return {prefix}_{i}_{(k + 1) % functions}(x)\n"
                       for k in range(functions))
        (root / f"{prefix}{i}.py").write_text(body)


# Waits for "go" on standard input, then indexes and says how it ended.
RACER = """
    import json, sys, mivora_py as M
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        print("ok", json.loads(M.index_repository(sys.argv[1]))["node_count"], flush=True)
    except RuntimeError as error:
        print("error", error, flush=True)
"""


def start_racer(root):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RACER), str(root)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    return child


def stored_files(project):
    nodes = json.loads(M.search_nodes(module_db_path(project), "", label="File", limit=100000))
    return {n["file_path"] for n in nodes}


def test_racing_runs_store_exactly_one_whole_graph(tmp_path, unique_name):
    # Two repositories with one final name share one database: the stored
    # graph tells which run it came from.
    roots = {"a": tmp_path / "a" / unique_name, "b": tmp_path / "b" / unique_name}
    for prefix, root in roots.items():
        write_modules(root, prefix, 120)
    expected = {prefix: {f"{prefix}{i}.py" for i in range(120)} for prefix in roots}
    try:
        busy_seen = 0
        for _ in range(12):
            racers = {prefix: start_racer(root) for prefix, root in roots.items()}
            for child in racers.values():
                child.stdin.write("go\n")
                child.stdin.flush()
            outcomes = {prefix: child.communicate(timeout=120)[0].strip() for prefix, child in racers.items()}
            succeeded = [prefix for prefix, out in outcomes.items() if out.startswith("ok ")]
            for out in outcomes.values():
                assert out.startswith("ok ") or out == f"error {BUSY_PREFIX}'{unique_name}' is running", out
            busy_seen += len(outcomes) - len(succeeded)
            assert succeeded, outcomes
            stored = stored_files(unique_name)
            if len(succeeded) == 1:
                assert stored == expected[succeeded[0]]
            else:
                assert stored in (expected["a"], expected["b"])
            assert not os.path.exists(module_db_path(unique_name) + ".tmp")
        # Runs of a fraction of a second that start together do overlap.
        assert busy_seen > 0
    finally:
        remove_database(module_db_path(unique_name))


def test_a_killed_builder_blocks_nobody_for_long_and_corrupts_nothing(tmp_path, unique_name):
    root = tmp_path / unique_name
    root.mkdir()
    (root / "old.py").write_text("def old_function():\n    pass\n")
    M.index_repository(str(root))
    with open(module_db_path(unique_name), "rb") as f:
        before = f.read()
    write_modules(root, "m", 600)
    build_file = module_db_path(unique_name) + ".tmp"
    try:
        builder = start_racer(root)
        builder.stdin.write("go\n")
        builder.stdin.flush()
        # The build file has content once the write has begun.
        deadline = time.monotonic() + 60
        while not (os.path.exists(build_file) and os.path.getsize(build_file) > 0):
            assert builder.poll() is None and time.monotonic() < deadline
            time.sleep(0.005)
        with pytest.raises(RuntimeError, match=f"^{BUSY_PREFIX}"):
            M.index_repository(str(root))
        builder.send_signal(signal.SIGKILL)
        builder.wait(timeout=30)
        with open(module_db_path(unique_name), "rb") as f:
            after = f.read()
        if after != before:
            # The kill came after the rename: the new database is whole.
            assert json.loads(M.index_status(module_db_path(unique_name)))["node_count"] > 600
        # The next run takes over what the killed one left.
        stats = json.loads(M.index_repository(str(root)))
        assert stats["node_count"] > 600
        assert json.loads(M.index_status(module_db_path(unique_name)))["node_count"] == stats["node_count"]
        assert not os.path.exists(build_file)
    finally:
        remove_database(module_db_path(unique_name))


# Runs in a mount namespace of its own with a fresh /tmp, so that the shared
# cache directory of other tests is never touched.
CACHE_DIR_CASES = r"""
    import json, os, subprocess, mivora_py as M
    subprocess.run(["mount", "-t", "tmpfs", "none", "/tmp"], check=True)
    os.makedirs("/tmp/repo/shop")
    with open("/tmp/repo/shop/a.py", "w") as f:
        f.write("def f(): pass\n")
    os.makedirs("/tmp/elsewhere")

    def attempt(prepare):
        subprocess.run(["rm", "-rf", "/tmp/mivora"], check=True)
        prepare()
        try:
            M.index_repository("/tmp/repo/shop")
            outcome = "ok"
        except RuntimeError as error:
            outcome = str(error)
        return {"outcome": outcome, "elsewhere": sorted(os.listdir("/tmp/elsewhere"))}

    def plant_link_to_build_file():
        os.mkdir("/tmp/mivora", 0o700)
        os.symlink("/tmp/elsewhere/victim", "/tmp/mivora/shop.gstore.tmp")

    def chowned(path, uid):
        os.mkdir(path, 0o700)
        os.chown(path, uid, uid)

    results = {
        "fresh": attempt(lambda: None),
        "link": attempt(lambda: os.symlink("/tmp/elsewhere", "/tmp/mivora")),
        "open to all": attempt(lambda: (os.mkdir("/tmp/mivora"), os.chmod("/tmp/mivora", 0o777))),
        "another owner": attempt(lambda: chowned("/tmp/mivora", 65534)),
        "planted build file": attempt(plant_link_to_build_file),
    }
    subprocess.run(["rm", "-rf", "/tmp/mivora"], check=True)
    M.index_repository("/tmp/repo/shop")
    results["mode"] = oct(os.stat("/tmp/mivora").st_mode & 0o777)
    print(json.dumps(results))
"""


def test_a_cache_directory_others_could_tamper_with_is_refused():
    unshare = shutil.which("unshare")
    probe = subprocess.run([unshare or "unshare", "-m", "--propagation", "private", "true"], capture_output=True) \
        if unshare else None
    if probe is None or probe.returncode != 0:
        pytest.skip("needs a mount namespace of its own (unshare -m)")
    done = subprocess.run([unshare, "-m", "--propagation", "private", sys.executable, "-c",
                           textwrap.dedent(CACHE_DIR_CASES)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert results.pop("mode") == "0o700"
    assert results.pop("fresh") == {"outcome": "ok", "elsewhere": []}
    refusals = {
        "link": "refusing to write into /tmp/mivora: it is a symbolic link",
        "open to all": "refusing to write into /tmp/mivora: other users may write to it (chmod 700 makes it private)",
        "another owner": "refusing to write into /tmp/mivora: it is owned by another user (uid 65534)",
        "planted build file": "refusing to build in /tmp/mivora/shop.gstore.tmp: it is a symbolic link",
    }
    assert results == {case: {"outcome": text, "elsewhere": []} for case, text in refusals.items()}


def test_an_edit_made_while_the_run_reads_on_shows_as_a_change(tmp_path, unique_name):
    # The signal handler runs inside the run, at its interrupt checks: each
    # time it grows a file that the run has probably read already.
    import signal as sig
    root = tmp_path / unique_name
    write_modules(root, "m", 150)
    edited = root / "a_first.py"
    edited.write_text("def first():\n    pass\n")
    edits = []

    def grow(signum, frame):
        with open(edited, "a") as f:
            f.write("# edited\n")
        edits.append(1)

    previous = sig.signal(sig.SIGALRM, grow)
    sig.setitimer(sig.ITIMER_REAL, 0.002, 0.002)
    try:
        M.index_repository(str(root))
    finally:
        sig.setitimer(sig.ITIMER_REAL, 0)
        sig.signal(sig.SIGALRM, previous)
    try:
        assert edits, "the run never checked for signals"
        changes = json.loads(M.detect_changes(module_db_path(unique_name), str(root)))
        assert changes == [{"path": "a_first.py", "change_type": "modified"}]
    finally:
        remove_database(module_db_path(unique_name))


def test_only_a_build_file_no_live_run_holds_is_removed_as_abandoned(unique_name):
    import fcntl

    from mivora import _graph

    db = module_db_path(unique_name)
    build = db + ".tmp"
    assert _graph.remove_abandoned_build(db) is False  # none there
    try:
        with open(build, "wb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)  # as a live run holds it
            assert _graph.remove_abandoned_build(db) is False
            assert os.path.exists(build)
        # Its holder gone, as a killed run's: removed.
        assert _graph.remove_abandoned_build(db) is True
        assert not os.path.exists(build)
    finally:
        if os.path.exists(build):
            os.unlink(build)

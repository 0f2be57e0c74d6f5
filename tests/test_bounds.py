"""Runs held up by what surrounds them: a git that hangs, leaves a process on
its output or complains, Ctrl-C while it hangs, and generated code whose
repeated names would link billions of same-named pairs."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import git, linked, module_db_path

INDEX_CHILD = textwrap.dedent("""\
    import json, resource, sys
    import mivora_py as M
    print("started", flush=True)
    try:
        stats = json.loads(M.index_repository(sys.argv[1]))
    except KeyboardInterrupt:
        print(json.dumps({"interrupted": True}), flush=True)
        sys.exit(0)
    print(json.dumps({"stats": stats, "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}),
          flush=True)
    """)

# Three commits changing a.py and b.py together, as the co-change pass asks
# git to print them (printf text).
THREE_COMMITS = "\\001COMMIT\\na.py\\nb.py\\n" * 3
SOURCES = {"a.py": "def f():\n    pass\n", "b.py": "def g():\n    pass\n"}


def start_index(root, env=None):
    """A Python child indexing root, once it has started."""
    child = subprocess.Popen([sys.executable, "-c", INDEX_CHILD, str(root)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "started"
    return child


def finish(child, timeout):
    """(the child's report, its standard error); killed when it overruns."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    assert child.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1]), err


def with_fake_git(tmp_path, script):
    """An environment whose PATH finds a /bin/sh script as git first."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "git"
    fake.write_text("#!/bin/sh\n" + script)
    fake.chmod(0o755)
    return {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"}


def process_ended(pid):
    """Gone, or dead and waiting for a parent that is not this process."""
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(") ", 1)[1][0]
        except FileNotFoundError:
            return True
        if state in "ZX":
            return True
        time.sleep(0.01)  # a killed process takes a moment to die
    return False


def wait_for_file(path, seconds=60):
    deadline = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.01)
    return path.read_text().strip()


def test_ctrl_c_while_git_hangs_interrupts_the_run_at_once(make_repo, tmp_path, unique_name):
    root = make_repo(SOURCES)
    (root / ".git").mkdir()
    started, finished = tmp_path / "git-started", tmp_path / "git-finished"
    # git hangs on a process of its own that holds the output too; it would
    # note that it finished if it ever got that far.
    env = with_fake_git(tmp_path, f'sleep 60 &\necho $! > "{started}.tmp"\nmv "{started}.tmp" "{started}"\n'
                                  f'wait\ntouch "{finished}"\n')
    child = start_index(root, env)
    held_by = int(wait_for_file(started))
    child.send_signal(signal.SIGINT)
    report, _ = finish(child, timeout=30)
    assert report == {"interrupted": True}
    # The run did not wait for git: git was stopped before it could finish.
    assert process_ended(held_by)
    assert not finished.exists()
    assert not os.path.exists(module_db_path(unique_name))


def test_git_that_leaves_a_process_on_its_output_ends_with_its_history(make_repo, tmp_path, unique_name):
    root = make_repo(SOURCES)
    (root / ".git").mkdir()
    pid_file = tmp_path / "left-behind"
    # The process left behind holds git's output for longer than git's time
    # limit: a run that waited for it would stop git and keep no history.
    env = with_fake_git(tmp_path, f"printf '{THREE_COMMITS}'\nsleep 60 &\necho $! > \"{pid_file}\"\nexit 0\n")
    finish(start_index(root, env), timeout=90)
    assert linked(module_db_path(unique_name), "CO_CHANGED") == {
        ("a.py", "b.py"): {"co_changes": "3", "coupling_score": "1.00"}}
    assert process_ended(int(pid_file.read_text()))


def test_git_inherits_no_descriptor_of_its_host_but_the_standard_three(make_repo, tmp_path):
    root = make_repo(SOURCES)
    (root / ".git").mkdir()
    listing = tmp_path / "git-descriptors"
    env = with_fake_git(tmp_path, f'ls /proc/$$/fd > "{listing}"\n')
    # A host whose caller left a pipe inheritable: git must not keep it open.
    host = ("import os, sys, mivora_py\nr, w = os.pipe()\nos.set_inheritable(w, True)\n"
            "mivora_py.index_repository(sys.argv[1])\nprint(w)\n")
    done = subprocess.run([sys.executable, "-c", host, str(root)], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert {"0", "1", "2"} <= set(listing.read_text().split())
    assert done.stdout.strip() not in listing.read_text().split()


@pytest.mark.parametrize("fake_script, extra_env", [
    # A real git refusing a repository owned by another user.
    (None, {"GIT_TEST_ASSUME_DIFFERENT_OWNER": "1"}),
    ("echo 'fatal: not today' >&2\nexit 128\n", {}),
], ids=["dubious-ownership", "complaining-fake"])
def test_git_messages_stay_off_the_callers_standard_error(make_repo, tmp_path, unique_name, fake_script, extra_env):
    root = make_repo(SOURCES)
    if fake_script is None:
        env = dict(os.environ)
        git(root, "init", "-q")
        for i in range(3):
            for rel in SOURCES:
                with open(root / rel, "a", encoding="utf-8") as f:
                    f.write(f"# change {i}\n")
            git(root, "add", "-A")
            git(root, "commit", "-q", "-m", f"c{i}")
    else:
        env = with_fake_git(tmp_path, fake_script)
        (root / ".git").mkdir()
    env.update(extra_env)
    refused = subprocess.run(["git", "log", "-n", "1"], cwd=root, env=env, capture_output=True, text=True)
    assert refused.returncode != 0 and refused.stderr  # git does complain
    report, err = finish(start_index(root, env), timeout=60)
    assert err == ""
    assert report["stats"]["project_name"] == unique_name
    assert linked(module_db_path(unique_name), "CO_CHANGED") == {}


def test_repeated_names_in_generated_code_stay_within_the_similarity_budget(make_repo, unique_name):
    # 80 functions repeated in 2,500 files: 80 groups of 3,123,750 pairs.
    # Within 10,000,000 edges only the last three groups stay complete; the
    # other 77 are stars of 2,499 edges each.
    files, names = 2_500, 80
    body = "".join(f"def handler_{k}(a):\n    return a\n" for k in range(names))
    root = make_repo({f"m{i:04}.py": body for i in range(files)})
    report, _ = finish(start_index(root), timeout=600)
    similar = 3 * (files * (files - 1) // 2) + 77 * (files - 1)
    contains = files + files * names
    assert similar <= 10_000_000
    # The budget holds what is built and kept, not only what is written.
    assert report["stats"]["edge_count"] == similar + contains
    # Under scripts/sanitize.sh the sanitizer's own bookkeeping, not the
    # run's, fills the process.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert report["max_rss_kib"] < 2 * 1024 * 1024

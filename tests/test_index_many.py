"""mivora index-many as a user runs it: a batch of generated repositories on
a local Dask cluster of two workers (one of them broken, two of them named
alike), on an existing cluster given by its scheduler's address, across
file systems, skipping unchanged repositories, and cancelled mid-batch."""

import glob
import os
import signal
import stat
import subprocess
import sys
import time
import uuid

import pytest

pytest.importorskip("distributed")

import mivora_py  # noqa: E402

MIVORA = os.path.join(os.path.dirname(sys.executable), "mivora")
CACHE_DIR = "/tmp/mivora"


def write_repository(root, tag, broken=False):
    files = {"app/core.py": f"def run_{tag}():\n    return helper_{tag}()\n\n\ndef helper_{tag}():\n    return 1\n"}
    root.mkdir(parents=True, exist_ok=True)
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    if broken:
        (root / "app" / "latin1.py").write_bytes(b"NAME = '\xe9t\xe9'\n")  # not UTF-8
    return root


@pytest.fixture
def names():
    """Unique project names, and their databases and build files removed
    from the shared cache directory afterwards."""
    made = []

    def name(tag):
        made.append(f"{tag}{uuid.uuid4().hex[:10]}")
        return made[-1]

    yield name
    for project in made:
        for path in glob.glob(os.path.join(CACHE_DIR, glob.escape(project) + ".gstore*")):
            os.unlink(path)


def mivora(*args, env=None, timeout=120):
    return subprocess.run([MIVORA, *args], capture_output=True, text=True, timeout=timeout, env=env)


def leftovers(*directories):
    """Temporary files of an index or a batch in the directories."""
    return [p for d in directories for p in glob.glob(os.path.join(str(d), "*.tmp*"))]


def summary(stdout):
    """{project: (status, the error line under it or "")} of the summary table."""
    lines = stdout.splitlines()
    assert lines[0].split() == ["STATUS", "PROJECT", "NODES", "EDGES", "TIME", "REPOSITORY"]
    rows = {}
    for i, line in enumerate(lines[1:-1], 1):
        if not line.startswith("  "):
            error = lines[i + 1].strip() if lines[i + 1].startswith("  ") else ""
            rows[line.split()[1]] = (line.split()[0], error)
    return rows


def test_a_batch_on_two_local_workers_reports_the_broken_repository(tmp_path, names):
    parent = tmp_path / "org"
    projects = [names("repo") for _ in range(5)]
    for i, project in enumerate(projects):
        write_repository(parent / project, f"t{i}", broken=i == 2)
    (parent / ".hidden").mkdir()  # not a repository
    out = tmp_path / "out"

    done = mivora("index-many", "--parent", str(parent), "--output", str(out), "--workers", "2")
    assert done.returncode == 1, done.stderr
    rows = summary(done.stdout)
    assert set(rows) == set(projects)
    assert [rows[p][0] for p in projects] == ["indexed", "indexed", "failed", "indexed", "indexed"]
    assert "UTF-8" in rows[projects[2]][1]
    assert done.stdout.splitlines()[-1].startswith("4 indexed, 1 failed in ")
    assert sorted(os.listdir(out)) == sorted(f"{p}.gstore" for p in projects if p != projects[2])
    umask = os.umask(0o022)
    os.umask(umask)
    # The output directory is the operator's to share: files made as the umask says, not the cache's 0600.
    assert {stat.S_IMODE(os.stat(out / name).st_mode) for name in os.listdir(out)} == {0o666 & ~umask}
    for project in projects:
        assert not os.path.exists(os.path.join(CACHE_DIR, f"{project}.gstore"))  # moved, not copied
    assert leftovers(out, CACHE_DIR) == []
    found = mivora("search", "--all-projects", "--dir", str(out), "helper_", "--label", "Function")
    assert sorted(line.split()[0] for line in found.stdout.splitlines()) == sorted(
        p for p in projects if p != projects[2])


def test_a_list_with_clashing_names_and_unchanged_repositories(tmp_path, names):
    """Two repositories named alike: the one listed first is indexed, the
    other reported; a missing path is reported; the output directory lies on
    another file system when there is one, so the database is copied in
    under a temporary name and renamed."""
    project = names("same")
    first = write_repository(tmp_path / "a" / project, "a")
    second = write_repository(tmp_path / "b" / project, "b")
    shm = "/dev/shm"
    other_fs = os.path.isdir(shm) and os.stat(shm).st_dev != os.stat(CACHE_DIR).st_dev
    out = os.path.join(shm, f"mivora-test-{uuid.uuid4().hex[:10]}") if other_fs else str(tmp_path / "out")
    listed = tmp_path / "repos.txt"
    listed.write_text(f"# nightly\n{first}\n\n{second}\n{tmp_path / 'missing'}\n{first}\n")
    try:
        done = mivora("index-many", "--list", str(listed), "--output", out, "--workers", "1")
        assert done.returncode == 1, done.stderr
        lines = done.stdout.splitlines()
        assert [line.split()[0] for line in lines[1:] if not line.startswith("  ")][:3] == [
            "indexed", "failed", "failed"]
        assert f"project name '{project}' is also that of {first}, listed earlier" in done.stdout
        assert "repository not found" in done.stdout
        assert os.listdir(out) == [f"{project}.gstore"]
        nodes = {n["name"] for n in __import__("json").loads(
            mivora_py.search_nodes(os.path.join(out, f"{project}.gstore"), "", label="Function"))}
        assert nodes == {"run_a", "helper_a"}

        again = mivora("index-many", str(first), "--output", out, "--workers", "1", "--skip-unchanged")
        assert again.returncode == 0 and summary(again.stdout)[project][0] == "unchanged", again.stdout
        (first / "app" / "core.py").write_text("def moved():\n    return 2\n")
        again = mivora("index-many", str(first), "--output", out, "--workers", "1", "--skip-unchanged")
        assert again.returncode == 0 and summary(again.stdout)[project][0] == "indexed", again.stdout
        assert leftovers(out, CACHE_DIR) == []
    finally:
        if other_fs:
            for path in glob.glob(os.path.join(out, "*")):
                os.unlink(path)
            os.rmdir(out)


@pytest.fixture
def scheduler():
    """The address of an existing Dask cluster: two worker threads in this
    process, which the command reaches over TCP as it would a remote one."""
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def test_a_batch_on_a_cluster_given_by_its_scheduler(tmp_path, names, scheduler):
    projects = [names("far") for _ in range(3)]
    roots = [write_repository(tmp_path / p, f"f{i}") for i, p in enumerate(projects)]
    out = tmp_path / "shared"
    done = mivora("index-many", *map(str, roots), "--scheduler", scheduler, "--output", str(out), "--json")
    assert done.returncode == 0, done.stderr
    outcomes = __import__("json").loads(done.stdout)
    assert [(o["project"], o["status"], o["database"]) for o in outcomes] == [
        (p, "indexed", str(out / f"{p}.gstore")) for p in projects]
    assert all(o["nodes"] > 0 and o["error"] == "" for o in outcomes)


def test_ctrl_c_cancels_the_batch_and_keeps_what_finished(tmp_path, names):
    """Two quick repositories, then four whose history pass waits on a git
    that sleeps: once the quick ones are in place, SIGINT ends the batch."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").write_text("#!/bin/sh\nexec sleep 20 2>/dev/null\n")
    (bin_dir / "git").chmod(0o755)
    quick = [write_repository(tmp_path / names("quick"), f"q{i}") for i in range(2)]
    slow = []
    for i in range(4):
        root = write_repository(tmp_path / names("slow"), f"s{i}")
        (root / ".git").mkdir()
        slow.append(root)
    out = tmp_path / "out"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    # Files, not pipes: the sleeping git children of the ended workers keep
    # inherited descriptors open after the command has ended.
    with open(tmp_path / "stdout", "w+") as stdout_file, open(tmp_path / "stderr", "w+") as stderr_file:
        batch = subprocess.Popen([MIVORA, "index-many", *map(str, quick + slow), "--output", str(out),
                                  "--workers", "2"], stdout=stdout_file, stderr=stderr_file, env=env)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(glob.glob(str(out / "*.gstore"))) < 2:
                time.sleep(0.1)
            time.sleep(0.5)  # the slow ones are inside their runs by now
            batch.send_signal(signal.SIGINT)
            batch.wait(timeout=60)
        finally:
            batch.kill()
        stdout, stderr = (tmp_path / "stdout").read_text(), (tmp_path / "stderr").read_text()
    assert batch.returncode == 130, stderr
    assert "cancelled; the databases finished before it are in place" in stderr
    rows = summary(stdout)
    assert [rows[q.name][0] for q in quick] == ["indexed", "indexed"]
    assert {rows[s.name][0] for s in slow} == {"cancelled"}
    assert sorted(os.listdir(out)) == sorted(f"{q.name}.gstore" for q in quick)
    for q in quick:
        assert mivora_py.index_status(str(out / f"{q.name}.gstore")).startswith('{"indexed":true')
    assert leftovers(out) == []
    assert [p for s in slow for p in glob.glob(os.path.join(CACHE_DIR, s.name + ".gstore*"))] == []


def test_without_repositories_is_a_usage_error(tmp_path):
    done = mivora("index-many")
    assert done.returncode == 2 and "name repositories" in done.stderr
    done = mivora("index-many", "--list", str(tmp_path / "missing.txt"))
    assert done.returncode == 1 and "cannot read the repositories" in done.stderr

"""mivora index-many as a user runs it: a batch of generated repositories on
a local Dask cluster (one of them with a file it must skip, one whose old
database is damaged, two of them named alike), on an existing cluster given
by its scheduler's address, skipping unchanged repositories, next to the
index the other tools use, into output directories it must refuse, and
cancelled with Ctrl-C: while the cluster starts and mid-batch."""

import glob
import json
import os
import signal
import socket
import stat
import subprocess
import time
import uuid

import pytest

pytest.importorskip("distributed")

import mivora_py  # noqa: E402
from mivora import project  # noqa: E402
from support import MIVORA  # noqa: E402

# How long a test waits for a batch to reach a state it then acts on (s).
STATE_WAIT_S = 120


def write_repository(root, tag, undecodable=False):
    files = {"app/core.py": f"def run_{tag}():\n    return helper_{tag}()\n\n\ndef helper_{tag}():\n    return 1\n"}
    root.mkdir(parents=True, exist_ok=True)
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    if undecodable:
        (root / "app" / "latin1.py").write_bytes(b"NAME = '\xe9t\xe9'\n")  # not UTF-8
    return root


@pytest.fixture
def names():
    """Unique project names; their databases, records and build files are
    removed from the package's cache directory afterwards."""
    made = []

    def name(tag):
        made.append(f"{tag}{uuid.uuid4().hex[:10]}")
        return made[-1]

    yield name
    for path in own_files(project.cache_directory(), made):
        os.unlink(path)


def own_files(directory, projects):
    """The files of the projects in directory: databases, their records and
    build files (named <project>-<hash of the path>.*)."""
    return [p for name in projects for p in glob.glob(os.path.join(str(directory), glob.escape(name) + "-*"))]


def leftovers(directory, projects):
    """Build files of the projects' runs left in directory."""
    return [p for p in own_files(directory, projects) if p.endswith(".tmp")]


def database_in(directory, root):
    return project.database_path(root, cache_dir=str(directory))


def mivora(*args, env=None, timeout=180):
    return subprocess.run([MIVORA, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def summary(stdout):
    """{repository: (status, [the lines under its row])} of the summary table."""
    lines = stdout.splitlines()
    assert lines[0].split() == ["STATUS", "PROJECT", "NODES", "EDGES", "TIME", "REPOSITORY"]
    rows, under = {}, []
    for line in lines[1:-1]:
        if line.startswith("  "):
            under.append(line.strip())
        else:
            under = []
            rows[line.split()[-1]] = (line.split()[0], under)
    return rows


def wait_until(condition, what):
    deadline = time.monotonic() + STATE_WAIT_S
    while not condition():
        assert time.monotonic() < deadline, f"the batch never got to: {what}"
        time.sleep(0.05)


def test_a_batch_on_two_local_workers(tmp_path, names):
    """Each repository into its own database of the output directory: a file
    that is not UTF-8 is skipped and named; a repository whose old database
    is damaged fails and its database is left as it was; the others are
    indexed and searchable together."""
    parent = tmp_path / "org"
    projects = [names("repo") for _ in range(5)]
    roots = [write_repository(parent / p, f"t{i}", undecodable=i == 1) for i, p in enumerate(projects)]
    (parent / ".hidden").mkdir()  # not a repository
    out = tmp_path / "out"
    out.mkdir(mode=0o755)
    damaged = database_in(out, roots[3])
    with open(damaged, "wb") as file:
        file.write(b"not a database" * 100)

    done = mivora("index-many", "--parent", str(parent), "--output", str(out), "--workers", "2")
    assert done.returncode == 1, done.stderr
    rows = summary(done.stdout)
    assert [rows[str(r)][0] for r in roots] == ["indexed", "indexed", "indexed", "failed", "indexed"]
    assert rows[str(roots[1])][1] == ["skipped app/latin1.py: IO error: stream did not contain valid UTF-8"]
    assert rows[str(roots[3])][1][0].startswith("Store error")
    assert done.stdout.splitlines()[-1].startswith(f"4 indexed, 1 failed in ")
    assert done.stdout.splitlines()[-1].endswith(f"; databases in {out}")
    with open(damaged, "rb") as file:
        assert file.read() == b"not a database" * 100
    written = [database_in(out, r) for i, r in enumerate(roots) if i != 3]
    assert sorted(glob.glob(str(out / "*.gstore"))) == sorted([*written, damaged])
    assert [project.recorded_repository(db) for db in written] == [str(r) for i, r in enumerate(roots) if i != 3]
    umask = os.umask(0o022)
    os.umask(umask)
    # The output directory is the operator's to share: files made as the umask says, not the cache's 0600.
    assert {stat.S_IMODE(os.stat(db).st_mode) for db in written} == {0o666 & ~umask}
    assert own_files(project.cache_directory(), projects) == []  # nothing in the cache directory
    assert leftovers(out, projects) == []

    found = mivora("search", "--all-projects", "--dir", str(out), "helper_", "--label", "Function")
    assert sorted(line.split()[0] for line in found.stdout.splitlines()) == sorted(
        p for i, p in enumerate(projects) if i != 3)

    as_json = mivora("index-many", str(roots[1]), "--output", str(out), "--workers", "1", "--json")
    assert as_json.returncode == 0, as_json.stderr
    [outcome] = json.loads(as_json.stdout)
    assert (outcome["status"], outcome["database"]) == ("indexed", written[1])
    assert outcome["skipped"] == [{"path": "app/latin1.py", "reason": "IO error: stream did not contain valid UTF-8"}]


def test_a_batch_leaves_every_other_database_alone(tmp_path, names):
    """The project's index in the cache directory, which the other tools
    read, outlives a batch into another output directory; a batch without
    --output writes the cache directory's database of each repository."""
    root = write_repository(tmp_path / names("kept"), "k")
    cache = tmp_path / "cache"
    env = dict(os.environ, MIVORA_CACHE_DIR=str(cache))
    cached = database_in(cache, root)
    project.index(str(root), db_path=cached)
    before = os.stat(cached)
    with open(cached, "rb") as file:
        cached_bytes = file.read()

    out = tmp_path / "out"
    done = mivora("index-many", str(root), "--output", str(out), "--workers", "1", env=env)
    assert done.returncode == 0, done.stderr
    assert summary(done.stdout)[str(root)][0] == "indexed"
    after = os.stat(cached)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    with open(cached, "rb") as file:
        assert file.read() == cached_bytes
    assert os.path.isfile(database_in(out, root))

    for args in (["--cache-dir", str(tmp_path / "chosen")], []):
        expected = database_in(tmp_path / "chosen" if args else cache, root)
        done = mivora("index-many", str(root), "--workers", "1", "--json", *args, env=env)
        assert done.returncode == 0, done.stderr
        assert [(o["status"], o["database"]) for o in json.loads(done.stdout)] == [("indexed", expected)]
        assert stat.S_IMODE(os.stat(expected).st_mode) == 0o600  # the cache directory's files are private
    assert os.stat(cached).st_ino != before.st_ino  # asked for: replaced whole, by a rename


def test_repositories_named_alike_a_list_and_unchanged_ones(tmp_path, names):
    """Two repositories of one name get one database each and searches tell
    them apart; a missing path is reported, a path given twice runs once;
    --skip-unchanged leaves a current database as it is."""
    project_name = names("same")
    first = write_repository(tmp_path / "a" / project_name, "a")
    second = write_repository(tmp_path / "b" / project_name, "b")
    out = tmp_path / "out"
    listed = tmp_path / "repos.txt"
    listed.write_text(f"# nightly\n{first}\n\n{second}\n{tmp_path / 'missing'}\n{first}\n{first}/../{project_name}\n")
    done = mivora("index-many", "--list", str(listed), "--output", str(out), "--workers", "1")
    assert done.returncode == 1, done.stderr
    rows = summary(done.stdout)
    assert rows == {str(first): ("indexed", []), str(second): ("indexed", []),
                    str(tmp_path / "missing"): ("failed", ["repository not found"])}
    for root, tag in ((first, "a"), (second, "b")):
        nodes = json.loads(mivora_py.search_nodes(database_in(out, root), "", label="Function"))
        assert {n["name"] for n in nodes} == {f"run_{tag}", f"helper_{tag}"}
    found = mivora("search", "--all-projects", "--dir", str(out), "run_")
    assert sorted(line.split()[0] for line in found.stdout.splitlines()) == [str(first), str(second)]

    again = mivora("index-many", str(first), "--output", str(out), "--workers", "1", "--skip-unchanged")
    assert again.returncode == 0 and summary(again.stdout)[str(first)][0] == "unchanged", again.stdout
    (first / "app" / "core.py").write_text("def moved():\n    return 2\n")
    again = mivora("index-many", str(first), "--output", str(out), "--workers", "1", "--skip-unchanged")
    assert again.returncode == 0 and summary(again.stdout)[str(first)][0] == "indexed", again.stdout
    assert leftovers(out, [project_name]) == []


def unsafe_output(kind, tmp_path):
    """An output directory the indexer would refuse to write into, and the
    reason it gives."""
    place = tmp_path / "place"
    place.mkdir(mode=0o700)
    if kind == "link":
        (tmp_path / "link").symlink_to(place)
        return tmp_path / "link", "it is a symbolic link"
    if kind == "open to the group":
        place.chmod(0o770)
        return place, "other users may write to it (chmod 700 makes it private)"
    if kind == "open to all":
        place.chmod(0o1777)
        return place, "other users may write to it (chmod 700 makes it private)"
    if kind == "another owner":
        os.chown(place, 65534, 65534)
        return place, "it is owned by another user (uid 65534)"
    (tmp_path / "file").write_text("")
    return tmp_path / "file", "it is not a directory"


@pytest.mark.parametrize("kind", ["link", "open to the group", "open to all", "another owner", "a file"])
def test_an_unsafe_output_directory_is_refused_before_any_work(tmp_path, names, kind):
    if kind == "another owner" and os.geteuid() != 0:
        pytest.skip("making a directory another user's needs root")
    root = write_repository(tmp_path / names("refused"), "r")
    output, reason = unsafe_output(kind, tmp_path)
    done = mivora("index-many", str(root), "--output", str(output), "--workers", "1")
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr.strip() == f"mivora: refusing to write into {output}: {reason}"
    assert os.listdir(tmp_path / "place") == []


@pytest.fixture
def dashboard_port_taken():
    """Dask's usual dashboard port 8787 in use, as another cluster has it
    (it may be taken already)."""
    with socket.socket() as held:
        try:
            held.bind(("127.0.0.1", 8787))
            held.listen()
        except OSError:
            pass
        yield


def test_a_missing_output_directory_is_made_private_and_nothing_else_is_said(tmp_path, names,
                                                                           dashboard_port_taken):
    root = write_repository(tmp_path / names("made"), "m")
    output = tmp_path / "new" / "databases"
    done = mivora("index-many", str(root), "--output", str(output), "--workers", "1")
    assert (done.returncode, done.stderr) == (0, "")
    assert stat.S_IMODE(os.stat(output).st_mode) == 0o700
    assert os.path.isfile(database_in(output, root))


@pytest.fixture
def scheduler():
    """The address of an existing Dask cluster: two worker threads in this
    process, which the command reaches over TCP as it would a remote one."""
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def test_a_batch_on_a_cluster_given_by_its_scheduler(tmp_path, names, scheduler):
    roots = [write_repository(tmp_path / names("far"), f"f{i}") for i in range(3)]
    out = tmp_path / "shared"
    done = mivora("index-many", *map(str, roots), "--scheduler", scheduler, "--output", str(out), "--json")
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert [(o["repository"], o["status"], o["database"]) for o in outcomes] == [
        (str(r), "indexed", database_in(out, r)) for r in roots]
    assert all(o["nodes"] > 0 and o["error"] == "" for o in outcomes)


def start_batch(tmp_path, args, preload_source, extra_env=None):
    """mivora index-many started with a Dask worker preload (a module each
    worker runs as it starts); its output goes to files, read back by
    finish_batch."""
    preload = tmp_path / "preload.py"
    preload.write_text(preload_source)
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(preload)]), **(extra_env or {}))
    # Files, not pipes: children of the ended workers may outlive the command.
    stdout, stderr = open(tmp_path / "stdout", "w"), open(tmp_path / "stderr", "w")
    with stdout, stderr:
        return subprocess.Popen([MIVORA, "index-many", *args],
                                stdout=stdout, stderr=stderr, env=env)


def finish_batch(batch, tmp_path):
    try:
        batch.wait(timeout=STATE_WAIT_S)
    finally:
        batch.kill()
    return (tmp_path / "stdout").read_text(), (tmp_path / "stderr").read_text()


SLOW_START = """
import time

def dask_setup(worker):
    open({mark!r}, "w").close()
    time.sleep(5)
"""


def test_ctrl_c_while_the_cluster_starts_cancels_the_batch(tmp_path, names):
    roots = [write_repository(tmp_path / names("early"), f"e{i}") for i in range(2)]
    out, mark = tmp_path / "out", tmp_path / "starting"
    batch = start_batch(tmp_path, [*map(str, roots), "--output", str(out), "--workers", "1"],
                        SLOW_START.format(mark=str(mark)))
    try:
        wait_until(mark.exists, "the start of a worker")
        batch.send_signal(signal.SIGINT)
    finally:
        stdout, stderr = finish_batch(batch, tmp_path)
    assert batch.returncode == 130, stderr
    assert "cancelled; the databases finished before it are in place" in stderr
    assert {row[0] for row in summary(stdout).values()} == {"cancelled"}
    assert os.listdir(out) == []


# Each worker hands back the outcome of a repository named "unreported..."
# only after a long while: its database is in place, its report is not.
REPORT_HELD = """
import time
import mivora.batch_task as task

# The preload may run more than once in a worker: wrap the original once.
indexed = getattr(task, "index_repository_unheld", task.index_repository)
task.index_repository_unheld = indexed

def index_repository(repository, *args, **kwargs):
    outcome = indexed(repository, *args, **kwargs)
    if "/unreported" in repository:
        open({mark!r}, "w").close()
        time.sleep(600)
    return outcome

task.index_repository = index_repository
"""


def test_ctrl_c_mid_batch_reports_what_is_on_disk(tmp_path, names):
    """Two quick repositories; one whose run published its database but
    whose report had not come; then four whose history pass waits on a git
    that sleeps. Ctrl-C once a slow one is inside its run: the first three
    are indexed, the slow ones cancelled, and no build file is left."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").write_text("#!/bin/sh\nexec sleep 30\n")
    (bin_dir / "git").chmod(0o755)
    quick = [write_repository(tmp_path / names("quick"), f"q{i}") for i in range(2)]
    unreported = write_repository(tmp_path / names("unreported"), "u")
    slow = []
    for i in range(4):
        root = write_repository(tmp_path / names("slow"), f"s{i}")
        (root / ".git").mkdir()
        slow.append(root)
    out, mark = tmp_path / "out", tmp_path / "published"
    batch = start_batch(tmp_path, [*map(str, quick + [unreported] + slow), "--output", str(out), "--workers", "2"],
                        REPORT_HELD.format(mark=str(mark)), {"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    try:
        wait_until(lambda: mark.exists() and all(os.path.exists(database_in(out, q)) for q in quick)
                   and leftovers(out, [s.name for s in slow]), "a slow run under way after the others")
        batch.send_signal(signal.SIGINT)
    finally:
        stdout, stderr = finish_batch(batch, tmp_path)
    assert batch.returncode == 130, stderr
    rows = summary(stdout)
    assert [rows[str(r)][0] for r in quick + [unreported]] == ["indexed"] * 3
    assert {rows[str(s)][0] for s in slow} == {"cancelled"}
    assert sorted(glob.glob(str(out / "*.gstore"))) == sorted(database_in(out, r) for r in quick + [unreported])
    for root in quick + [unreported]:
        assert json.loads(mivora_py.index_status(database_in(out, root)))["indexed"]
    # The unreported run's counts are read from its database.
    [row] = [line for line in stdout.splitlines() if line.endswith(str(unreported))]
    counts = json.loads(mivora_py.index_status(database_in(out, unreported)))
    assert row.split()[2:4] == [str(counts["node_count"]), str(counts["edge_count"])]
    assert leftovers(out, [s.name for s in slow]) == []


def test_without_repositories_is_a_usage_error(tmp_path):
    done = mivora("index-many")
    assert done.returncode == 2 and "name repositories" in done.stderr
    done = mivora("index-many", "--list", str(tmp_path / "missing.txt"))
    assert done.returncode == 1 and "cannot read the repositories" in done.stderr

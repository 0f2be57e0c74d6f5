"""Runs that fail, are killed or interrupted, and hostile inputs: the old index
survives, nothing hangs or crashes, and nothing outside the repository is read."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import mivora_py as M
from support import MODULE_CACHE_DIR, module_db_path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_package_tree(root, folders, files_per_folder, functions_per_file=40):
    """A generated repository large enough that indexing it takes a while."""
    for d in range(folders):
        folder = root / f"pkg{d}"
        folder.mkdir(parents=True, exist_ok=True)
        for f in range(files_per_folder):
            lines = []
            for k in range(functions_per_file):
                lines.append(f"def fn_{d}_{f}_{k}(x):\n    return fn_{d}_{(f + 1) % files_per_folder}_{k}(x) + h{k}(x)\n")
            (folder / f"mod{f}.py").write_text("\n".join(lines))


def run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def remove_leftovers(project):
    for suffix in (".tmp", ".tmp-journal"):
        try:
            os.unlink(module_db_path(project) + suffix)
        except FileNotFoundError:
            pass


# --- a run never destroys the old index before it has a new one -------------

INDEX_CHILD = """
    import sys, mivora_py as M
    print("started", flush=True)
    try:
        M.index_repository(sys.argv[1])
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def start_child(code, *args):
    """A Python child running code, once it has printed "started"."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "started"
    return child


def interrupt_child(child, timeout):
    """Sends Ctrl-C to a started child: (its output, seconds until it ended)."""
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, _ = child.communicate(timeout=timeout)
    return out.strip(), time.monotonic() - sent


def old_index_then_larger_tree(make_repo, unique_name, folders, files_per_folder):
    """Indexes a one-file repository, then grows it: (root, old database bytes)."""
    root = make_repo({"old.py": "def old_function():\n    pass\n"})
    M.index_repository(str(root))
    before = read_bytes(module_db_path(unique_name))
    write_package_tree(root, folders, files_per_folder)
    return root, before


def test_killed_run_keeps_the_old_database_and_the_next_run_cleans_up(make_repo, unique_name):
    root, before = old_index_then_larger_tree(make_repo, unique_name, folders=20, files_per_folder=25)
    try:
        for delay in (0.0, 0.05, 0.2, 0.4, 0.7, 1.0):
            child = start_child(INDEX_CHILD, root)
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
            if read_bytes(module_db_path(unique_name)) != before:
                # The kill came after the rename: the new database is complete.
                assert json.loads(M.index_status(module_db_path(unique_name)))["node_count"] > 1000
                break
            assert json.loads(M.index_status(module_db_path(unique_name)))["node_count"] == 3
        # A later run removes whatever a killed one left and replaces the database.
        stats = json.loads(M.index_repository(str(root)))
        assert stats["node_count"] > 1000
        assert not os.path.exists(module_db_path(unique_name) + ".tmp")
        assert json.loads(M.index_status(module_db_path(unique_name)))["node_count"] == stats["node_count"]
    finally:
        remove_leftovers(unique_name)


def test_a_run_leaves_the_database_alone_in_the_cache(make_repo, unique_name):
    # The unfinished file is built without a journal: neither it nor a side
    # file of it may outlive the run, first or repeated.
    root = make_repo({"a.py": "def f():\n    pass\n"})
    try:
        for _ in range(2):
            assert json.loads(M.index_repository(str(root)))["node_count"] == 3
            left = sorted(name for name in os.listdir(MODULE_CACHE_DIR) if name.startswith(unique_name + "."))
            assert left == [unique_name + ".gstore"]
    finally:
        remove_leftovers(unique_name)


def test_leftover_of_a_killed_run_is_removed_by_the_next_run(make_repo, unique_name):
    root = make_repo({"a.py": "def f():\n    pass\n"})
    leftover = module_db_path(unique_name) + ".tmp"
    try:
        with open(leftover, "wb") as f:
            f.write(b"half-written")
        assert json.loads(M.index_repository(str(root)))["node_count"] == 3
        assert not os.path.exists(leftover)
    finally:
        remove_leftovers(unique_name)


def test_unfinished_file_is_never_listed_as_a_project(make_repo, unique_name, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "shop.gstore").write_bytes(b"")
    (cache / "shop.gstore.tmp").write_bytes(b"")
    assert [p["name"] for p in json.loads(M.list_projects(str(cache)))] == ["shop"]


def test_build_file_held_by_a_live_run_makes_another_run_busy(make_repo, unique_name):
    # A live builder of another process holds its build file locked for the
    # whole run: a second run fails at once, naming the project, and leaves
    # that file alone.
    root = make_repo({"a.py": "def f():\n    pass\n"})
    leftover = module_db_path(unique_name) + ".tmp"
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys
        fd = os.open({leftover!r}, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("locked", flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        with pytest.raises(RuntimeError) as info:
            M.index_repository(str(root))
        assert str(info.value) == f"Pipeline busy \u2014 another index of project '{unique_name}' is running"
        assert os.path.exists(leftover)
        assert not os.path.exists(module_db_path(unique_name))
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
        remove_leftovers(unique_name)


# --- Ctrl-C stops a long run and a long query ------------------------------

def test_ctrl_c_stops_a_run_promptly_and_keeps_the_old_database(make_repo, unique_name):
    root, before = old_index_then_larger_tree(make_repo, unique_name, folders=60, files_per_folder=40)
    try:
        out, seconds = interrupt_child(start_child(INDEX_CHILD, root), timeout=60)
        assert out == "interrupted"
        assert seconds < 10
        assert read_bytes(module_db_path(unique_name)) == before
        assert not os.path.exists(module_db_path(unique_name) + ".tmp")
    finally:
        remove_leftovers(unique_name)


def test_ctrl_c_in_every_stage_is_prompt_and_told_as_it_is_on_disk(make_repo, unique_name):
    # Interrupts spread over a whole run land in every stage in turn: the walk,
    # parsing, resolution, the passes, the write, the sync. Each run ends
    # soon after, and what it reports is what the disk holds: interrupted
    # leaves the old database, finished the new one.
    root, before = old_index_then_larger_tree(make_repo, unique_name, folders=30, files_per_folder=30)
    try:
        started = time.monotonic()
        child = start_child(INDEX_CHILD, root)
        assert child.communicate(timeout=120)[0].strip() == "finished"
        whole = time.monotonic() - started
        after = read_bytes(module_db_path(unique_name))
        os.replace(module_db_path(unique_name), module_db_path(unique_name) + ".new")
        with open(module_db_path(unique_name), "wb") as f:
            f.write(before)
        latencies = []
        for fraction in (0.05, 0.2, 0.4, 0.6, 0.75, 0.85, 0.95):
            child = start_child(INDEX_CHILD, root)
            time.sleep(whole * fraction)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            out = child.communicate(timeout=60)[0].strip()
            latencies.append(time.monotonic() - sent)
            stored = read_bytes(module_db_path(unique_name))
            if out == "interrupted":
                assert stored == before, fraction
            else:
                assert out == "finished" and stored == after, (fraction, out)
                with open(module_db_path(unique_name), "wb") as f:
                    f.write(before)
            assert not os.path.exists(module_db_path(unique_name) + ".tmp")
        # Measured at about a tenth of a second; the bound leaves room for a
        # busy machine and the interpreter's own exit.
        assert max(latencies) < 3, latencies
    finally:
        remove_leftovers(unique_name)
        for leftover in (module_db_path(unique_name) + ".new",):
            if os.path.exists(leftover):
                os.unlink(leftover)


def test_ctrl_c_stops_a_long_search(make_repo, unique_name):
    # Every name is long and costs the pattern milliseconds of bounded work
    # (past the backtracking limits, then decided without backtracking): the
    # whole search takes far longer than the bound below.
    names = "".join(f"def {'a' * 3000}_{i}():\n    pass\n" for i in range(2000))
    root = make_repo({"m.py": names})
    M.index_repository(str(root))
    child = start_child(f"""
        import mivora_py as M
        print("started", flush=True)
        try:
            M.search_nodes({module_db_path(unique_name)!r}, "", limit=100000, name_pattern="(.*a){{25}}_")
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    out, seconds = interrupt_child(child, timeout=120)
    assert out == "interrupted"
    assert seconds < 2.5


# --- a NUL byte in a path argument is refused ------------------------------

PATH_ARGUMENTS = [
    ("index_repository", ["P"], "path"),
    ("search_nodes", ["P", "q"], "db_path"),
    ("trace_path", ["P", "a", "b"], "db_path"),
    ("trace_fan", ["P", "f"], "db_path"),
    ("trace_fan_with_body", ["P", "f", "R"], "db_path"),
    ("trace_fan_with_body", ["D", "f", "P"], "repo_path"),
    ("get_snippet", ["P", "q", "R"], "db_path"),
    ("get_snippet", ["D", "q", "P"], "repo_path"),
    ("get_architecture", ["P", "p"], "db_path"),
    ("search_code", ["P", "R", "x"], "db_path"),
    ("search_code", ["D", "P", "x"], "repo_path"),
    ("detect_changes", ["P", "R"], "db_path"),
    ("detect_changes", ["D", "P"], "repo_path"),
    ("index_status", ["P"], "db_path"),
    ("delete_project", ["P"], "db_path"),
    ("list_projects", ["P"], "cache_dir"),
    ("get_graph_schema", ["P"], "db_path"),
    ("manage_adr", ["P", "get", "{}"], "db_path"),
]


@pytest.mark.parametrize("function,args,argument", PATH_ARGUMENTS)
def test_nul_in_a_path_argument_is_refused(tmp_path, function, args, argument):
    victim = tmp_path / "victim.gstore"
    victim.write_bytes(b"keep")
    fill = {"P": str(victim) + "\0.txt", "D": str(tmp_path / "d.gstore"), "R": str(tmp_path)}
    with pytest.raises(ValueError) as info:
        getattr(M, function)(*[fill.get(a, a) for a in args])
    assert str(info.value) == f"argument '{argument}': embedded null character in path"
    assert victim.read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == ["victim.gstore"]


def test_nul_after_a_missing_directory_does_not_crash(tmp_path):
    result = run_python(f"""
        import mivora_py as M
        try:
            M.index_repository({str(tmp_path / "missing")!r} + "\\0/x")
        except ValueError as e:
            print("refused")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "refused"


# --- only regular files are read, and only what they hold ------------------

def test_special_files_in_place_of_sources_neither_hang_nor_crash(make_repo, unique_name):
    root = make_repo({"a.py": "def f():\n    return g()\n\ndef g():\n    pass\n"})
    M.index_repository(str(root))
    db = module_db_path(unique_name)
    # After indexing, the source turns into a FIFO without a writer, then a link
    # to an endless device (which also leads out of the repository).
    result = run_python(f"""
        import json, os, mivora_py as M
        src = {str(root / "a.py")!r}
        for make in (os.mkfifo, lambda p: os.symlink("/dev/zero", p)):
            os.unlink(src)
            make(src)
            try:
                print(M.get_snippet({db!r}, {unique_name!r} + "::a.py::f", {str(root)!r}))
            except RuntimeError as e:
                print("error", e)
            fan = json.loads(M.trace_fan_with_body({db!r}, "f", {str(root)!r}, include_body=True))
            print("bodies", {{e.get("body") for e in fan}})
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["error IO error: Invalid argument (os error 22)", "bodies {None}",
                                          "null", "bodies {None}"]


# --- reads stay inside the repository --------------------------------------

def test_links_that_leave_the_repository_are_not_followed(make_repo, unique_name, tmp_path):
    root = make_repo({"pkg/mod.py": "def f():\n    return 1\n", "top.py": "def t():\n    return 2\n"})
    M.index_repository(str(root))
    db = module_db_path(unique_name)
    outside = tmp_path / "outside"
    (outside / "pkg").mkdir(parents=True)
    (outside / "pkg" / "mod.py").write_text("SECRET = 1\nSECRET = 2\n")
    (outside / "top.py").write_text("SECRET = 3\nSECRET = 4\n")
    # A folder and a file of the tree become links to the outside.
    shutil.rmtree(root / "pkg")
    (root / "pkg").symlink_to(outside / "pkg")
    (root / "top.py").unlink()
    (root / "top.py").symlink_to(outside / "top.py")
    for qn in ("pkg/mod.py::f", "top.py::t"):
        assert M.get_snippet(db, f"{unique_name}::{qn}", str(root)) == "null"
    fan = json.loads(M.trace_fan_with_body(db, "f", str(root), include_body=True))
    assert {e.get("body") for e in fan} == {None}
    # Links, relative or absolute, that stay inside the tree are followed.
    (root / "inside.py").write_text("def t():\n    return 2\n")
    for target in ("inside.py", root / "inside.py"):
        (root / "top.py").unlink()
        (root / "top.py").symlink_to(target)
        assert json.loads(M.get_snippet(db, f"{unique_name}::top.py::t", str(root)))["content"].startswith("def t")


# --- ignore patterns match in bounded time ---------------------------------

def test_star_heavy_ignore_pattern_is_matched_quickly(make_repo, unique_name):
    root = make_repo({".gitignore": "*" + "a*" * 35 + "\n", "a" * 34 + ".py": "x = 1\n",
                      "keep.py": "y = 2\n"})
    subprocess.run(["git", "init", "-q", str(root)], check=True)  # ignore files count in a repository
    result = run_python(f"""
        import json, mivora_py as M
        print(json.loads(M.index_repository({str(root)!r}))["node_count"])
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == 3  # the project and both files: neither name holds 35 a's


# --- name patterns are decided within bounds, or refused -------------------

TOO_COMPLEX = "name pattern too complex"

SEARCH_CHILD = """
    import json, sys, time, mivora_py as M
    start = time.monotonic()
    try:
        found = json.loads(M.search_nodes(sys.argv[1], "", label="Function", limit=100, name_pattern=sys.argv[2]))
        answer = sorted(n["name"] for n in found)
    except RuntimeError as e:
        answer = str(e)
    print(json.dumps({"answer": answer, "seconds": time.monotonic() - start}))
"""

BOUNDED_PATTERNS = [
    # pattern, function names, the names it matches or TOO_COMPLEX, whether
    # a refusal is an acceptable answer too
    pytest.param("(a+)+$", ["a" * 999 + "_"], [], True, id="nested-plus-bomb"),
    pytest.param("(a|a)*b|x$", ["a" * 100000], [], True, id="alternation-bomb-on-a-huge-name"),
    pytest.param(r"^(a|aa)+\1$", ["a" * 60 + "_", "aa_"], TOO_COMPLEX, False, id="back-reference-bomb"),
    pytest.param("(.*a){25}", ["a" * 10000, "b" * 5000 + "a" * 24 + "b" * 4976], ["a" * 10000], False,
                 id="heavy-valid-pattern"),
    pytest.param("(a|aa)+$|(?<=_)z", ["a" * 60 + "_z", "a" * 60 + "_y"], ["a" * 60 + "_z"], False,
                 id="lookbehind-past-the-backtracking-limits"),
    pytest.param("[fg]oo$", ["a" * 100000 + "foo", "a" * 100000 + "fo"], ["a" * 100000 + "foo"], False,
                 id="honest-pattern-on-a-huge-name"),
]


@pytest.mark.parametrize("pattern,names,expected,may_refuse", BOUNDED_PATTERNS)
def test_name_pattern_is_decided_quickly_or_refused(make_repo, unique_name, pattern, names, expected, may_refuse):
    root = make_repo({"m.py": "".join(f"def {name}():\n    pass\n" for name in names)})
    M.index_repository(str(root))
    # A child with a timeout: a pattern without bounds would hold the test for minutes.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(SEARCH_CHILD), module_db_path(unique_name), pattern],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    assert result["answer"] == expected or (may_refuse and result["answer"] == TOO_COMPLEX)
    assert result["seconds"] < 5


# --- errors always reach Python as text ------------------------------------

def test_store_error_with_undecodable_bytes_is_raised_as_text(tmp_path):
    path = tmp_path / "damaged.gstore"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE qqqq(a)")
    con.commit()
    con.close()
    data = read_bytes(path).replace(b"qqqq", b"\xff\xfe\xfd\xfc").replace(b"(a)", b"(a(")
    path.write_bytes(data)
    for call in (lambda: M.index_status(str(path)), lambda: M.get_graph_schema(str(path)),
                 lambda: M.search_nodes(str(path), "x"), lambda: M.trace_fan(str(path), "f")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith("Store error: malformed database schema (\ufffd\ufffd\ufffd\ufffd)")

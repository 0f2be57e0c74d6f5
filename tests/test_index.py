"""index_repository end to end: what a run writes into the project database
(ids, folders, containment, calls, stamps), how projects are named, and what
each kind of failure leaves on disk."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import mivora_py as M
from support import MODULE_CACHE_DIR, decode_graph, module_db_path, remove_database

INVALID_UTF8 = "IO error: stream did not contain valid UTF-8"


def index(root, mode="full"):
    return json.loads(M.index_repository(str(root), mode))


def by_qn(nodes):
    return {n["qn"]: (node_id, n) for node_id, n in nodes.items()}


def test_ids_and_containment_follow_creation_order(make_repo, unique_name):
    p = unique_name
    root = make_repo({
        "src/app/main.py": "def main():\n    pass\n\nclass A:\n    def m(self):\n        pass\n",
        "src/util.py": "",
        "top.py": "def t(): pass\n",
    })
    stats = index(root)
    nodes, edges, _ = decode_graph(module_db_path(p))
    assert {i: (n["label"], n["qn"]) for i, n in nodes.items()} == {
        1: ("Project", p),
        2: ("File", f"{p}::src/app/main.py::__file__"),
        3: ("Folder", f"{p}::__folder__::src/app"),
        4: ("Folder", f"{p}::__folder__::src"),
        5: ("File", f"{p}::src/util.py::__file__"),
        6: ("File", f"{p}::top.py::__file__"),
        7: ("Function", f"{p}::src/app/main.py::main"),
        8: ("Class", f"{p}::src/app/main.py::A"),
        9: ("Method", f"{p}::src/app/main.py::A.m"),
        10: ("Function", f"{p}::top.py::t"),
    }
    assert [(n["name"], n["file_path"]) for _, n in sorted(nodes.items()) if n["label"] in ("Project", "Folder", "File")] == [
        (p, None), ("main.py", "src/app/main.py"), ("app", None), ("src", None), ("util.py", "src/util.py"),
        ("top.py", "top.py")]
    assert nodes[9]["lines"] == (5, 6) and nodes[9]["file_path"] == "src/app/main.py"
    assert edges == {
        (1, 4, "CONTAINS_FOLDER"): None, (4, 3, "CONTAINS_FOLDER"): None, (3, 2, "CONTAINS_FILE"): None,
        (4, 5, "CONTAINS_FILE"): None, (1, 6, "CONTAINS_FILE"): None,
        (2, 7, "CONTAINS_FILE"): None, (2, 8, "CONTAINS_FILE"): None, (2, 9, "CONTAINS_FILE"): None,
        (6, 10, "CONTAINS_FILE"): None,
    }
    assert stats["project_name"] == p
    assert (stats["node_count"], stats["edge_count"]) == (10, 9)
    assert isinstance(stats["elapsed_ms"], int) and stats["elapsed_ms"] >= 0
    assert json.loads(M.index_status(module_db_path(p)))["node_count"] == 10


def test_shared_folders_are_created_once(make_repo, unique_name):
    root = make_repo({"a/b/x.py": "", "a/y.py": ""})
    index(root)
    nodes, edges, _ = decode_graph(module_db_path(unique_name))
    assert [(i, n["label"], n["name"]) for i, n in sorted(nodes.items())] == [
        (1, "Project", unique_name), (2, "File", "x.py"), (3, "Folder", "b"), (4, "Folder", "a"), (5, "File", "y.py")]
    assert set(edges) == {(1, 4, "CONTAINS_FOLDER"), (4, 3, "CONTAINS_FOLDER"), (3, 2, "CONTAINS_FILE"),
                          (4, 5, "CONTAINS_FILE")}


def test_calls_from_functions_and_module_level(make_repo, unique_name):
    p = unique_name
    root = make_repo({
        "app.py": textwrap.dedent("""\
            from lib import helper

            def run():
                helper()
                helper()
                local()
                print("unresolved")

            def local():
                pass

            run()
        """),
        "lib.py": "def helper():\n    pass\n",
        "other/lib2.py": "def helper():\n    pass\n",
    })
    index(root)
    nodes, edges, _ = decode_graph(module_db_path(p))
    ids = {qn: i for qn, (i, _) in by_qn(nodes).items()}
    calls = {(s, t): c for (s, t, kind), c in edges.items() if kind == "CALLS"}
    assert calls == {
        (ids[f"{p}::app.py::run"], ids[f"{p}::lib.py::helper"]): 0.95,    # import_map, twice: one edge
        (ids[f"{p}::app.py::run"], ids[f"{p}::app.py::local"]): 0.9,      # same_module
        (ids[f"{p}::app.py::__file__"], ids[f"{p}::app.py::run"]): 0.9,   # module level: from the File node
    }


def test_reindex_replaces_the_graph_of_a_same_named_project(tmp_path, unique_name):
    first = tmp_path / "one" / unique_name
    second = tmp_path / "two" / unique_name
    for root, name in ((first, "old.py"), (second, "new.py")):
        root.mkdir(parents=True)
        (root / name).write_text("def f(): pass\n")
    try:
        index(first)
        stats = index(second)
        nodes, _, stamps = decode_graph(module_db_path(unique_name))
        assert sorted(n["qn"] for n in nodes.values()) == sorted(
            [unique_name, f"{unique_name}::new.py::__file__", f"{unique_name}::new.py::f"])
        assert list(stamps) == [f"{unique_name}::new.py"]
        assert stats["node_count"] == 3
    finally:
        remove_database(module_db_path(unique_name))


def test_file_stamps_record_mtime_and_size(make_repo, unique_name):
    root = make_repo({"a.py": "x = 1\n", "pkg/b.py": "", "README.md": "not source"})
    os.utime(root / "a.py", (1_000_000_000, 1_234_567_890))
    index(root)
    _, _, stamps = decode_graph(module_db_path(unique_name))
    assert stamps == {f"{unique_name}::a.py": (1_234_567_890, 6),
                      f"{unique_name}::pkg/b.py": (int(os.stat(root / "pkg/b.py").st_mtime), 0)}


def test_empty_repository_returns_zeros_and_keeps_the_old_database(make_repo, unique_name):
    root = make_repo({"main.py": "def f(): pass\n"})
    index(root)
    before = open(module_db_path(unique_name), "rb").read()
    os.unlink(root / "main.py")
    (root / "notes.txt").write_text("no source here")
    stats = index(root)
    assert stats["project_name"] == unique_name
    assert (stats["node_count"], stats["edge_count"]) == (0, 0)
    assert open(module_db_path(unique_name), "rb").read() == before


def test_empty_repository_creates_no_database(make_repo, unique_name):
    root = make_repo({"README.md": "# nothing"})
    assert index(root)["node_count"] == 0
    assert not os.path.exists(module_db_path(unique_name))


@pytest.mark.parametrize("content", [
    b"x = '\xff'\n",                                    # one stray byte in text
    b"\x7fELF\x02\x01\x01\x00\x00\x00\x80\xc3\x28\xfe",  # a binary file named .py
])
def test_invalid_utf8_source_fails_and_keeps_the_old_database(make_repo, unique_name, content):
    root = make_repo({"good.py": "def f(): pass\n"})
    index(root)
    with open(module_db_path(unique_name), "rb") as f:
        before = f.read()
    (root / "zz_bad.py").write_bytes(content)
    with pytest.raises(RuntimeError) as info:
        index(root)
    assert str(info.value) == INVALID_UTF8
    with open(module_db_path(unique_name), "rb") as f:
        assert f.read() == before
    assert not os.path.exists(module_db_path(unique_name) + ".tmp")


def hold_lock(path):
    code = textwrap.dedent(f"""
        import sys, sqlite3
        con = sqlite3.connect({str(path)!r}, isolation_level=None)
        con.execute("BEGIN EXCLUSIVE")
        print("locked", flush=True)
        sys.stdin.read()
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "locked"
    return child


def test_database_held_by_another_process_fails_and_stays(make_repo, unique_name):
    root = make_repo({"main.py": "def f(): pass\n"})
    index(root)
    before = open(module_db_path(unique_name), "rb").read()
    child = hold_lock(module_db_path(unique_name))
    try:
        with pytest.raises(RuntimeError, match="^Store error: "):
            index(root)
    finally:
        child.communicate("")
    assert open(module_db_path(unique_name), "rb").read() == before


def test_non_database_file_at_db_path_fails_and_stays(make_repo, unique_name):
    root = make_repo({"main.py": "def f(): pass\n"})
    junk = b"not a database " * 100
    with open(module_db_path(unique_name), "wb") as f:
        f.write(junk)
    with pytest.raises(RuntimeError, match="^Store error: "):
        index(root)
    assert open(module_db_path(unique_name), "rb").read() == junk


def test_non_utf8_file_name_is_indexed(tmp_path, unique_name):
    root = tmp_path / unique_name
    root.mkdir()
    bad_dir = os.path.join(os.fsencode(root), b"d\xe9")
    os.mkdir(bad_dir)
    source = b"def brew():\n    pass\n"
    with open(os.path.join(bad_dir, b"caf\xe9.py"), "wb") as f:
        f.write(source)
    try:
        index(root)
        nodes, edges, stamps = decode_graph(module_db_path(unique_name))
        rel = "d\ufffd/caf\ufffd.py"
        qns = by_qn(nodes)
        assert qns[f"{unique_name}::{rel}::__file__"][1]["name"] == "caf\ufffd.py"
        assert qns[f"{unique_name}::__folder__::d\ufffd"][1]["name"] == "d\ufffd"
        assert qns[f"{unique_name}::{rel}::brew"][1]["file_path"] == rel
        assert stamps == {f"{unique_name}::{rel}": (stamps[f"{unique_name}::{rel}"][0], len(source))}
    finally:
        remove_database(module_db_path(unique_name))


def test_trailing_slash_is_ignored_in_the_project_name(make_repo, unique_name):
    root = make_repo({"main.py": ""})
    assert index(str(root) + "/")["project_name"] == unique_name
    nodes, _, _ = decode_graph(module_db_path(unique_name))
    assert nodes[2]["qn"] == f"{unique_name}::main.py::__file__"


@pytest.mark.parametrize("relative,project,db_file", [
    (".", ".", "..gstore"),
    ("../..", "../..", ".._...gstore"),
])
def test_relative_roots_without_a_name(tmp_path, monkeypatch, relative, project, db_file):
    root = tmp_path / "repo"
    (root / "x" / "y").mkdir(parents=True)
    (root / "main.py").write_text("def f(): pass\n")
    monkeypatch.chdir(root if relative == "." else root / "x" / "y")
    path = os.path.join(MODULE_CACHE_DIR, db_file)
    try:
        stats = index(relative)
        assert stats["project_name"] == project
        nodes, _, stamps = decode_graph(path)
        assert nodes[1]["qn"] == project and nodes[1]["label"] == "Project"
        assert nodes[2]["qn"] == f"{project}::main.py::__file__"
        assert list(stamps) == [f"{project}::main.py"]
    finally:
        remove_database(module_db_path(project))


@pytest.mark.parametrize("files", [
    {"broken.py": "def broken(:\n    pass\nclass X(\n\ndef ok():\n    return 1\n"},
    {"empty.py": ""},
    {"long.py": 'x = "' + "a" * 5_000_000 + '"; f(1)\ndef after(): pass\n'},   # a first line of 5 MB
    {"deep.py": "x = " + "(" * 3000 + "1" + ")" * 3000 + "\n"},
])
def test_odd_sources_never_fail(make_repo, unique_name, files):
    root = make_repo(files)
    stats = index(root)
    nodes, edges, _ = decode_graph(module_db_path(unique_name))
    assert stats["node_count"] == len(nodes) >= 2
    assert (1, 2, "CONTAINS_FILE") in edges
    if "long.py" in files:
        assert by_qn(nodes)[f"{unique_name}::long.py::after"][1]["lines"] == (2, 2)


def test_symlink_loop_is_not_followed(make_repo, unique_name):
    root = make_repo({"pkg/a.py": "def f(): pass\n"})
    os.symlink("..", root / "pkg" / "loop")
    os.symlink("a.py", root / "pkg" / "link.py")
    index(root)
    nodes, _, _ = decode_graph(module_db_path(unique_name))
    assert sorted(n["file_path"] for n in nodes.values() if n["label"] == "File") == ["pkg/a.py"]


def test_missing_root_fails_without_touching_the_database(tmp_path, unique_name):
    with pytest.raises(RuntimeError) as info:
        index(tmp_path / unique_name)
    assert not str(info.value).startswith(("IO error: ", "Store error: "))
    assert not os.path.exists(module_db_path(unique_name))


def test_unreadable_directory_fails_the_walk(unique_name):
    # Sessions may run as root, which reads everything: the index runs in a
    # child that drops to an unprivileged user after importing the module.
    base = tempfile.mkdtemp(prefix="mivora-perm-")
    try:
        os.chmod(base, 0o755)
        root = os.path.join(base, unique_name)
        os.makedirs(os.path.join(root, "closed"))
        with open(os.path.join(root, "ok.py"), "w") as f:
            f.write("def f(): pass\n")
        with open(os.path.join(root, "closed", "hidden.py"), "w") as f:
            f.write("def g(): pass\n")
        os.chmod(os.path.join(root, "closed"), 0)
        code = textwrap.dedent(f"""
            import os, mivora_py
            os.setgid(65534)
            os.setuid(65534)
            try:
                print("ok", mivora_py.index_repository({root!r}))
            except RuntimeError as error:
                print("error", error)
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out.startswith("error ") and "Permission denied" in out, out
        assert not os.path.exists(module_db_path(unique_name))
    finally:
        os.chmod(os.path.join(base, unique_name, "closed"), 0o755)
        subprocess.run(["rm", "-rf", base], check=True)
        remove_database(module_db_path(unique_name))


def test_fast_mode_skips_more(make_repo, unique_name):
    root = make_repo({"main.py": "", "docs/conf.py": "", "app.test.ts": ""})
    assert index(root, "fast")["node_count"] == 2     # project and main.py
    assert index(root, "full")["node_count"] == 5     # plus app.test.ts, docs/conf.py and its folder


def test_no_git_entry_means_no_co_change_edges(make_repo, unique_name):
    root = make_repo({"a.py": "def f(): g()\n", "b.py": "def g(): pass\n"})
    index(root)
    _, edges, _ = decode_graph(module_db_path(unique_name))
    assert not any(kind == "CO_CHANGED" for (_, _, kind) in edges)

"""Status and catalogue functions on real database files: missing, empty,
locked, damaged and not-a-database files."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import mivora_py as M

EMPTY_STATUS = '{"indexed":false,"project_name":null,"node_count":0,"edge_count":0}'
TABLES = ["edges", "edges_by_source", "edges_by_target", "file_hashes", "node_by_id", "nodes",
          "nodes_by_file", "nodes_by_label", "projects"]


def hold_lock(path, begin="BEGIN EXCLUSIVE"):
    """Starts a child process whose SQLite connection holds a lock on the
    database; returns it once the lock is held."""
    code = textwrap.dedent(f"""
        import sys, sqlite3
        con = sqlite3.connect({str(path)!r}, isolation_level=None)
        con.execute({begin!r})
        con.execute("insert into projects values ('k', x'00')")
        print("locked", flush=True)
        sys.stdin.read()
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "locked"
    return child


def test_status_of_missing_file_creates_nothing(tmp_path):
    path = tmp_path / "missing.gstore"
    assert M.index_status(str(path)) == EMPTY_STATUS
    assert not path.exists()
    assert M.index_status(str(tmp_path / "no" / "dir.gstore")) == EMPTY_STATUS


def test_queries_create_an_empty_database_with_nine_tables(tmp_path):
    path = tmp_path / "fresh.gstore"
    assert M.get_graph_schema(str(path)) == '{"node_labels":[],"edge_types":[],"node_count":0,"edge_count":0}'
    assert path.exists()
    assert M.index_status(str(path)) == EMPTY_STATUS
    with sqlite3.connect(path) as con:
        names = sorted(r[0] for r in con.execute("select name from sqlite_master where type='table'"))
        assert names == TABLES
        assert con.execute("select count(*) from projects").fetchone() == (0,)
    mode = os.stat(path).st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o666 & ~umask


def test_status_and_schema_of_an_indexed_repository(make_repo, unique_name):
    repo = make_repo({
        "app/models.py": "class User:\n    def save(self):\n        helper()\n\ndef helper():\n    pass\n",
        "main.py": "from app.models import User\nUser().save()\n",
    })
    stats = json.loads(M.index_repository(str(repo)))
    db = f"/tmp/mivora/{unique_name}.gstore"
    status = json.loads(M.index_status(db))
    assert status == {"indexed": True, "project_name": None,
                      "node_count": stats["node_count"], "edge_count": stats["edge_count"]}
    schema = json.loads(M.get_graph_schema(db))
    assert schema["node_labels"] == ["Class", "File", "Folder", "Function", "Method", "Project"]
    assert schema["edge_types"] == ["CALLS", "CONTAINS_FILE", "CONTAINS_FOLDER"]
    assert (schema["node_count"], schema["edge_count"]) == (stats["node_count"], stats["edge_count"])


@pytest.mark.parametrize("begin", ["BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"])
def test_locked_database_fails_at_once_and_holder_is_unaffected(tmp_path, begin):
    path = tmp_path / "held.gstore"
    M.get_graph_schema(str(path))
    child = hold_lock(path, begin)
    try:
        for call in (lambda: M.index_status(str(path)), lambda: M.get_graph_schema(str(path)),
                     lambda: M.search_nodes(str(path), "")):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "Store error: Database already open. Cannot acquire lock."
    finally:
        child.communicate("")
    assert M.index_status(str(path)) == EMPTY_STATUS


@pytest.mark.parametrize("content", [b"this is not a database at all" * 100, b"SQLite format 3\x00" + b"\xff" * 200])
def test_non_database_file_is_a_store_error(tmp_path, content):
    path = tmp_path / "junk.gstore"
    path.write_bytes(content)
    with pytest.raises(RuntimeError, match="^Store error: "):
        M.index_status(str(path))
    assert path.read_bytes() == content


def test_directory_at_db_path_is_an_error(tmp_path):
    with pytest.raises(RuntimeError, match="^Store error: "):
        M.index_status(str(tmp_path))
    with pytest.raises(RuntimeError, match="^Store error: "):
        M.get_graph_schema(str(tmp_path))


def test_damaged_record_gives_the_decode_message(tmp_path):
    path = tmp_path / "damaged.gstore"
    M.get_graph_schema(str(path))
    with sqlite3.connect(path) as con:
        # A node record whose label field holds 12.
        record = (1).to_bytes(8, "little") + (12).to_bytes(4, "little") + bytes(8) + bytes(8) + bytes(1) + bytes(16)
        con.execute("insert into nodes values (?, ?)", ("x", record))
        con.execute("insert into edges values (?, ?)", ("1:2:CALLS", bytes(20)))
    with pytest.raises(RuntimeError) as info:
        M.get_graph_schema(str(path))
    assert str(info.value) == "Store error: invalid value: integer `12`, expected variant index 0 <= i < 12"
    assert json.loads(M.index_status(str(path)))["node_count"] == 1


def test_list_projects(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    M.get_graph_schema(str(cache / "shop.gstore"))
    for name in ("shop.GSTORE", "shop.gstore.bak", "notes.txt", ".gstore"):
        (cache / name).write_bytes(b"")
    (cache / "broken.gstore").write_bytes(b"not a database" * 50)
    (cache / "dir.gstore").mkdir()
    entries = json.loads(M.list_projects(str(cache)))
    by_name = {e["name"]: e for e in entries}
    assert sorted(by_name) == ["broken", "dir", "shop"]
    assert by_name["shop"] == {"name": "shop", "db_path": str(cache / "shop.gstore"), "node_count": 0, "edge_count": 0}
    assert by_name["broken"]["node_count"] == 0
    assert M.list_projects(str(tmp_path / "missing")) == "[]"


def test_list_projects_counts_a_locked_database_as_empty(tmp_path, make_repo, unique_name):
    cache = tmp_path / "cache"
    cache.mkdir()
    path = cache / "held.gstore"
    M.get_graph_schema(str(path))
    child = hold_lock(path)
    try:
        assert json.loads(M.list_projects(str(cache))) == [
            {"name": "held", "db_path": str(path), "node_count": 0, "edge_count": 0}]
    finally:
        child.communicate("")


def test_list_projects_opens_non_utf8_names_by_their_bytes(tmp_path, make_repo, unique_name):
    repo = make_repo({"a.py": "def f():\n    g()\n\ndef g():\n    pass\n"})
    stats = json.loads(M.index_repository(str(repo)))
    cache = tmp_path / "cache"
    cache.mkdir()
    raw = os.fsencode(str(cache)) + b"/caf\xe9.gstore"
    with open(f"/tmp/mivora/{unique_name}.gstore", "rb") as src, open(raw, "wb") as dst:
        dst.write(src.read())
    entries = json.loads(M.list_projects(str(cache)))
    assert entries == [{"name": "caf\ufffd", "db_path": str(cache) + "/caf\ufffd.gstore",
                        "node_count": stats["node_count"], "edge_count": stats["edge_count"]}]
    assert sorted(os.listdir(os.fsencode(str(cache)))) == [b"caf\xe9.gstore"]


def test_list_projects_on_a_file_is_the_bare_os_error(tmp_path):
    path = tmp_path / "plain"
    path.write_text("x")
    with pytest.raises(RuntimeError) as info:
        M.list_projects(str(path))
    assert str(info.value) == "Not a directory (os error 20)"


def test_delete_project(tmp_path):
    path = tmp_path / "gone.gstore"
    assert M.delete_project(str(path)) is False
    M.get_graph_schema(str(path))
    (tmp_path / "gone.gstore-journal").write_bytes(b"stale")
    assert M.delete_project(str(path)) is True
    assert sorted(os.listdir(tmp_path)) == []
    assert M.delete_project(str(path)) is False


def test_delete_project_on_a_directory_is_the_bare_os_error(tmp_path):
    with pytest.raises(RuntimeError) as info:
        M.delete_project(str(tmp_path))
    assert str(info.value).endswith(")") and "(os error " in str(info.value)
    assert not str(info.value).startswith("IO error")

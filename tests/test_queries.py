"""The query functions as users call them: index a small repository, then
search, trace, read snippets and summarise through the module."""
import json
import os
import sqlite3

import pytest

import mivora_py as M
from support import module_db_path


SERVICE = (
    "def helper():\n"            # 1
    "    return 1\n"             # 2
    "\n"                         # 3
    "def process(x):\n"          # 4
    "    helper()\n"             # 5
    "    return x\n"             # 6
    "\n"                         # 7
    "class UserService:\n"       # 8
    "    def save(self):\n"      # 9
    "        process(1)\n"       # 10
    "\n"                         # 11
    "def main():\n"              # 12
    "    process(2)\n"           # 13
)
APP = "export function App() {\r\n  return null;\r\n}\r\n"


@pytest.fixture
def indexed(make_repo, unique_name):
    root = make_repo({"app/service.py": SERVICE, "app/__init__.py": "", "web/App.tsx": APP})
    stats = json.loads(M.index_repository(str(root)))
    assert stats["project_name"] == unique_name
    return root, module_db_path(unique_name), unique_name, stats


def names(document):
    return [n["name"] for n in json.loads(document)]


def entry_names(document):
    return [(e["node"]["name"], e["depth"]) for e in json.loads(document)]


def test_search_filters(indexed):
    _, db, p, _ = indexed
    assert names(M.search_nodes(db, "PROCESS")) == ["process"]
    everything = names(M.search_nodes(db, ""))
    # No label filter for a name that is not an exact label name.
    assert names(M.search_nodes(db, "", label="function")) == everything
    assert names(M.search_nodes(db, "", label="Function")) == ["helper", "main", "process", "App"]
    assert names(M.search_nodes(db, "", name_pattern="^(he|ma)")) == ["helper", "main"]
    assert names(M.search_nodes(db, "", name_pattern="(")) == everything
    assert names(M.search_nodes(db, "", name_pattern="(a+)+$", label="Function")) == []
    assert "main" not in names(M.search_nodes(db, "", exclude_entry_points=True))
    assert set(names(M.search_nodes(db, "", relationship="CALLS"))) == {"helper", "process", "save", "main"}
    assert M.search_nodes(db, "", relationship="calls") == "[]"
    assert M.search_nodes(db, "", limit=0) == "[]"
    assert names(M.search_nodes(db, "", limit=2)) == everything[:2]
    node = json.loads(M.search_nodes(db, "helper"))[0]
    assert node == {"id": node["id"], "label": "Function", "name": "helper",
                    "qualified_name": f"{p}::app/service.py::helper", "file_path": "app/service.py",
                    "line_start": 1, "line_end": 2, "properties": {}}


CALLERS = "def target():\n    pass\n\ndef a():\n    target()\n\ndef b():\n    target()\n"


@pytest.mark.parametrize("damaged,kept", [("a", "b"), ("b", "a")])
def test_a_damaged_edge_of_the_wanted_type_empties_its_direction(make_repo, unique_name, damaged, kept):
    root = make_repo({"m.py": CALLERS})
    M.index_repository(str(root))
    db = module_db_path(unique_name)
    con = sqlite3.connect(db)
    ids = {qn.rsplit("::", 1)[-1]: key for key, qn in con.execute("SELECT key, value FROM node_by_id")}
    with con:
        con.execute("UPDATE edges SET value = substr(value, 1, 10) WHERE key = ?",
                    (f"{ids[damaged]}:{ids['target']}:CALLS",))
    con.close()
    # The damaged call is among target's callers and the caller's callees:
    # both reads count as no edges, whichever of target's callers comes first,
    # with the typed read (no degree bound) as with the full one.
    for max_degree in (None, 10):
        assert names(M.search_nodes(db, "", relationship="CALLS", max_degree=max_degree)) == [kept]


def test_fans(indexed):
    _, db, p, _ = indexed
    process = f"{p}::app/service.py::process"
    fan = json.loads(M.trace_fan(db, process, "outbound", 1))
    assert [(e["node"]["name"], e["depth"]) for e in fan] == [("process", 0), ("helper", 1)]
    assert fan[0]["edge"] is None and "body" not in fan[0]
    assert fan[1]["edge"]["edge_type"] == "Calls"
    both = entry_names(M.trace_fan(db, process, "both", 1))
    assert both[:2] == [("process", 0), ("helper", 1)]  # outgoing edges first
    assert {"save", "main", "service.py"} <= {name for name, _ in both[2:]}
    assert entry_names(M.trace_fan(db, process, "Both", 3)) == [("process", 0)]
    assert entry_names(M.trace_fan(db, process, depth=0)) == [("process", 0)]
    assert M.trace_fan(db, "process") == "[]"


def test_fan_with_body_resolves_short_names(indexed):
    root, db, _, _ = indexed
    fan = json.loads(M.trace_fan_with_body(db, "HELP", str(root), "outbound", 0, True))
    assert [(e["node"]["name"], e["body"]) for e in fan] == [("helper", "def helper():\n    return 1")]
    tsx = json.loads(M.trace_fan_with_body(db, "App", str(root), depth=0, include_body=True))
    assert tsx[0]["body"] == "export function App() {\n  return null;\n}"
    assert "body" not in json.loads(M.trace_fan_with_body(db, "helper", str(root), depth=0))[0]
    assert M.trace_fan_with_body(db, "no_such_function", str(root)) == "[]"


def test_paths(indexed):
    _, db, p, _ = indexed
    qn = lambda name: f"{p}::app/service.py::{name}"
    path = json.loads(M.trace_path(db, qn("main"), qn("helper")))
    assert [(e["node"]["name"], e["depth"]) for e in path] == [("main", 0), ("process", 1), ("helper", 2)]
    assert [e["edge"] and e["edge"]["edge_type"] for e in path] == [None, "Calls", "Calls"]
    assert M.trace_path(db, qn("main"), qn("helper"), 1) == "[]"
    assert M.trace_path(db, qn("main"), qn("helper"), max_depth=0) == "[]"
    assert M.trace_path(db, qn("helper"), qn("main")) == "[]"  # against the call direction


def test_snippets(indexed):
    root, db, p, _ = indexed
    snippet = json.loads(M.get_snippet(db, f"{p}::app/service.py::process", str(root)))
    assert snippet == {"qualified_name": f"{p}::app/service.py::process", "file_path": "app/service.py",
                       "line_start": 1, "line_end": 9, "content": "\n".join(SERVICE.split("\n")[0:9]),
                       "language": "py"}
    exact = json.loads(M.get_snippet(db, f"{p}::app/service.py::main", str(root), 0))
    assert (exact["line_start"], exact["line_end"], exact["content"]) == (12, 13, "def main():\n    process(2)")
    tsx = json.loads(M.get_snippet(db, f"{p}::web/App.tsx::App", str(root), 5))
    assert tsx["language"] == "tsx" and "\r" not in tsx["content"] and (tsx["line_start"], tsx["line_end"]) == (1, 3)
    assert M.get_snippet(db, f"{p}::app/service.py::nothing", str(root)) == "null"
    assert M.get_snippet(db, p, str(root)) == "null"  # the Project node has no file
    with pytest.raises(RuntimeError):
        M.get_snippet(db, f"{p}::app/service.py::main", str(root / "elsewhere"))


def test_architecture(indexed):
    _, db, _, stats = indexed
    summary = json.loads(M.get_architecture(db, "any name at all"))
    assert summary == {"project_name": "any name at all", "languages": ["Python", "TypeScript"],
                       "top_files": ["app/__init__.py", "app/service.py", "web/App.tsx"], "entry_points": [],
                       "packages": ["app", "web"],
                       "summary": f"{stats['node_count']} nodes, {stats['edge_count']} edges"}


def changes(db, root):
    return [(c["path"], c["change_type"]) for c in json.loads(M.detect_changes(db, str(root)))]


def test_detect_changes(indexed):
    root, db, _, _ = indexed
    assert M.detect_changes(db, str(root)) == "[]"
    (root / "app" / "service.py").write_text(SERVICE + "\n")
    (root / "app" / "new.py").write_text("x = 1\n")
    (root / "app" / "__init__.py").unlink()
    (root / "node_modules" / "lib").mkdir(parents=True)
    (root / "node_modules" / "lib" / "index.js").write_text("module.exports = 1;\n")
    os.utime(root / "web" / "App.tsx", (1, 1))
    expected = [("app/new.py", "added"), ("app/service.py", "modified"),
                ("web/App.tsx", "modified"), ("app/__init__.py", "deleted")]
    # However the root is spelled, files are examined below it.
    for spelling in (str(root), str(root) + "/", str(root) + "//", str(root) + "/."):
        assert changes(db, spelling) == expected, spelling


def test_detect_changes_failures(indexed, tmp_path):
    _, db, _, _ = indexed
    with pytest.raises(RuntimeError):
        M.detect_changes(db, str(tmp_path / "no_such_repo"))


def test_detect_changes_with_a_damaged_stamp_key_is_a_store_error(indexed):
    root, db, p, _ = indexed
    con = sqlite3.connect(db)
    with con:
        con.execute("UPDATE file_hashes SET key = CAST(? AS TEXT) WHERE key = ?",
                    (f"{p}::app/".encode() + b"\xffservice.py", f"{p}::app/service.py"))
    con.close()
    with pytest.raises(RuntimeError, match="^Store error: file stamp key is not valid utf8: "):
        M.detect_changes(db, str(root))


def test_detect_changes_without_an_index_lists_every_file_as_added(make_repo, tmp_path):
    root = make_repo({"b.py": "", "a/c.ts": "", "node_modules/x.js": "", "notes.txt": ""})
    db = str(tmp_path / "never_indexed.gstore")
    assert changes(db, root) == [("a/c.ts", "added"), ("b.py", "added")]

"""The enrichment edges of an indexing run, read back from the database:
test links, same-name links and co-change history from a real git log."""
import os
import sqlite3
import subprocess

import mivora_py as M
from test_index import EDGE_TYPES, Reader, index, read_graph


def edges_with_props(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        edges = {}
        for (value,) in con.execute("select value from edges"):
            r = Reader(value)
            source, target, edge_type = r.u64(), r.u64(), EDGE_TYPES[r.u32()]
            if r.present():
                r.take(8)
            edges[(source, target, edge_type)] = r.props()
        return edges
    finally:
        con.close()


def git(root, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=root, check=True,
                   capture_output=True)


def linked(db, edge_type):
    nodes, _, _ = read_graph(db)
    return {(nodes[s]["file_path"] if edge_type != "SIMILAR_TO" else nodes[s]["qn"].split("::", 1)[1],
             nodes[t]["file_path"] if edge_type != "SIMILAR_TO" else nodes[t]["qn"].split("::", 1)[1]): props
            for (s, t, kind), props in edges_with_props(db).items() if kind == edge_type}


def test_enrichment_edges_of_a_git_repository(make_repo, cache_db, unique_name):
    cafe = "caf\u00e9.py"
    root = make_repo({
        "src/parser.py": "def parse_args():\n    pass\n\nclass P:\n    def __init__(self):\n        pass\n",
        "tests/test_parser.py": "def test_parse_args():\n    pass\n",
        "tests/common.py": "class Q:\n    def __init__(self):\n        pass\n",
        "src/common.py": "def Parse_Args():\n    pass\n",
        "web/Button.ts": "export function render() {}\n",
        "web/Button.test.ts": "function render() {}\n",
        cafe: "def brew():\n    pass\n",
    })
    git(root, "init", "-q")
    for i in range(3):
        for rel in ("src/parser.py", cafe):
            with open(root / rel, "a", encoding="utf-8") as f:
                f.write(f"# change {i}\n")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", f"c{i}")

    stats = index(root)
    assert stats["project_name"] == unique_name

    assert set(linked(cache_db, "TESTS_FILE")) == {
        ("tests/test_parser.py", "src/parser.py"),
        ("tests/common.py", "src/common.py"),
        ("web/Button.test.ts", "web/Button.ts"),
    }
    # Each edge from the earlier node in walk order.
    assert set(linked(cache_db, "SIMILAR_TO")) == {
        ("src/common.py::Parse_Args", "src/parser.py::parse_args"),
        ("src/common.py::Parse_Args", "tests/test_parser.py::test_parse_args"),
        ("src/parser.py::parse_args", "tests/test_parser.py::test_parse_args"),
        ("src/parser.py::P.__init__", "tests/common.py::Q.__init__"),
        ("web/Button.test.ts::render", "web/Button.ts::render"),
    }
    # The quoted non-ASCII path is matched like any other; the edge starts at
    # the byte-smaller path.
    assert linked(cache_db, "CO_CHANGED") == {
        (cafe, "src/parser.py"): {"co_changes": "3", "coupling_score": "1.00"}}
    schema = M.get_graph_schema(cache_db)
    for kind in ("TESTS_FILE", "SIMILAR_TO", "CO_CHANGED"):
        assert kind in schema


def test_without_git_entry_there_is_no_history(make_repo, cache_db):
    root = make_repo({"a.py": "def f(): pass\n", "b.py": "def f(): pass\n"})
    index(root)
    _, edges, _ = read_graph(cache_db)
    kinds = {kind for (_, _, kind) in edges}
    assert "CO_CHANGED" not in kinds and "SIMILAR_TO" in kinds

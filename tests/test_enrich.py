"""The enrichment edges of an indexing run, read back from the database:
test links, same-name links and co-change history from a real git log."""
import json

import mivora_py as M
from mivora import _graph
from support import git, linked


def index(root):
    return json.loads(M.index_repository(str(root)))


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
    kinds = {edge["edge_type"] for edge in _graph.iter_edges(cache_db)}
    assert "CO_CHANGED" not in kinds and "SIMILAR_TO" in kinds

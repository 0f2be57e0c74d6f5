"""mivora._graph, the package's own extension, on a generated repository with
a hub (300 callers), a method name shared by 60 classes and thousands of
similar-name links: name tables, name resolution, the filtered traversal
against the module's fan, shortest paths and whole-graph reads."""

import json
import os

import pytest

import mivora_py
from mivora import _graph, project
from support import VIEW_FILES, VIEWS_PER_FILE, hub_repository


def qualified(project, name):
    return f"{project}::{name}"


def edge_key(edge):
    return edge["source_id"], edge["target_id"], edge["edge_type"]


def test_name_tables_are_the_modules(hub):
    db, project, _ = hub
    labels = _graph.label_names()
    stored, record = zip(*_graph.edge_types())
    assert len(set(labels)) == len(labels) == 12 and len(set(stored)) == len(stored) == 15
    assert set(_graph.DEFAULT_EDGES) < set(stored) and _graph.CACHE_DIR == "/tmp/mivora"
    # Labels: every one the module's label filter knows, and each node shows its own.
    for label in labels:
        found = json.loads(mivora_py.search_nodes(db, "", label=label, limit=2**32 - 1))
        assert {node["label"] for node in found} <= {label}
    # Edge types: the module's documents carry the record name of the stored name.
    schema = json.loads(mivora_py.get_graph_schema(db))
    assert set(schema["edge_types"]) <= set(stored) and "SIMILAR_TO" in schema["edge_types"]
    record_of = dict(_graph.edge_types())
    edges = {edge_key(e): e for e in _graph.iter_edges(db)}
    for node in _graph.iter_nodes(db)[:40]:
        for entry in json.loads(mivora_py.trace_fan(db, node["qualified_name"], "outbound", 1))[1:]:
            module_edge = entry["edge"]
            ours = [e for key, e in edges.items() if key[:2] == (module_edge["source_id"], module_edge["target_id"])
                    and record_of[key[2]] == module_edge["edge_type"]]
            assert len(ours) == 1
            assert {**ours[0], "edge_type": module_edge["edge_type"]} == module_edge


@pytest.mark.parametrize("name, expected", [
    ("core/hub.py::get_object", "core/hub.py::get_object"),  # relative to the project
    ("get_object", "core/hub.py::get_object"),
    ("Model7.save", "views/v07.py::Model7.save"),
    ("v07.py::Model7.save", "views/v07.py::Model7.save"),  # a tail after "/"
    ("LOOKUP", "core/hub.py::lookup"),  # no exact match: the one name that holds it, in any letter case
    ("core/hub.py", "core/hub.py::__file__"),  # a file by its path
    ("./views/v07.py", "views/v07.py::__file__"),
    ("views/", "__folder__::views"),
])
def test_resolve_name_finds_one_node(hub, name, expected):
    db, project, _ = hub
    node = _graph.resolve_name(db, name)
    assert node["qualified_name"] == qualified(project, expected)
    assert _graph.resolve_name(db, name, project=project) == node
    assert _graph.resolve_name(db, node["qualified_name"]) == node


def test_ambiguous_and_unknown_names_carry_candidates_and_nearest(hub):
    db, project, _ = hub
    with pytest.raises(_graph.AmbiguousName) as raised:
        _graph.resolve_name(db, "save")
    error = raised.value
    assert isinstance(error, LookupError) and error.total == VIEW_FILES and error.nearest == []
    assert "'save' is ambiguous: 60 nodes match it" in str(error)
    assert [c["qualified_name"] for c in error.candidates] == \
        [qualified(project, f"views/v{f:02}.py::Model{f}.save") for f in range(10)]
    save_line = hub_repository()["views/v00.py"].split("\n").index("    def save(self):") + 1
    assert error.candidates[0] == {"qualified_name": qualified(project, "views/v00.py::Model0.save"),
                                   "label": "Method", "file_path": "views/v00.py", "line_start": save_line}
    # several partial matches are ambiguous too
    with pytest.raises(_graph.AmbiguousName) as raised:
        _graph.resolve_name(db, "VIEW_59_")
    assert raised.value.total == VIEWS_PER_FILE

    with pytest.raises(_graph.UnknownName) as raised:
        _graph.resolve_name(db, "get_objekt")
    error = raised.value
    assert isinstance(error, LookupError) and error.candidates == [] and error.total == 0
    assert error.nearest == ["get_object"] and str(error) == "no node named 'get_objekt'; nearest: get_object"
    with pytest.raises(_graph.UnknownName):
        _graph.traverse(db, qualified(project, "core/hub.py::nothing"))


def reachable(db, start, direction, depth, followed):
    """Every node within depth of start along edges of the followed types,
    from the whole edge list: the traversal's answer worked out in Python."""
    edges = _graph.iter_edges(db)
    depth_of = {start: 0}
    frontier = [start]
    for level in range(1, depth + 1):
        ahead = []
        for node in frontier:
            for e in edges:
                if e["edge_type"] not in followed:
                    continue
                for here, there, way in ((e["source_id"], e["target_id"], "outbound"),
                                         (e["target_id"], e["source_id"], "inbound")):
                    if here == node and direction in (way, "both") and there not in depth_of:
                        depth_of[there] = level
                        ahead.append(there)
        frontier = ahead
    return depth_of


def test_default_trace_of_a_hub_stays_in_its_budget_and_counts_what_it_left_out(hub):
    db, project, _ = hub
    start = qualified(project, "core/hub.py::get_object")
    walked = _graph.traverse(db, start)
    entries = walked["entries"]
    assert len(entries) == 201 and walked["truncated"]
    assert {e["edge"]["edge_type"] for e in entries[1:]} <= set(_graph.DEFAULT_EDGES)
    assert [e["depth"] for e in entries] == sorted(e["depth"] for e in entries)
    assert all(e["direction"] == ("outbound" if e["edge"]["target_id"] == e["node"]["id"] else "inbound")
               for e in entries[1:])

    # shown and counted together: exactly what the default edge types reach within depth 3
    expected = reachable(db, entries[0]["node"]["id"], "both", 3, set(_graph.DEFAULT_EDGES))
    assert {e["node"]["id"]: e["depth"] for e in entries}.items() <= expected.items()
    assert walked["more"] == len(expected) - len(entries) > 0

    # left out: each edge of another type at a shown node above the depth, once
    expanded = {e["node"]["id"] for e in entries if e["depth"] < 3}
    left = {}
    for e in _graph.iter_edges(db):
        if e["edge_type"] not in _graph.DEFAULT_EDGES and (e["source_id"] in expanded or e["target_id"] in expanded):
            left[e["edge_type"]] = left.get(e["edge_type"], 0) + 1
    assert walked["left_out"] == left and left["SIMILAR_TO"] > 100 and "CONTAINS_FILE" in left
    assert walked["below_confidence"] == 0

    everything = _graph.traverse(db, start, limit=None)
    assert everything == _graph.traverse(db, start, limit=0)
    assert len(everything["entries"]) == len(expected) and everything["more"] == 0
    assert everything["entries"][:201] == entries and not everything["truncated"]


@pytest.mark.parametrize("name", ["core/hub.py::get_object", "views/v03.py::view_3_1", "views/v03.py::run"])
@pytest.mark.parametrize("direction, depth", [("both", 2), ("outbound", 4), ("inbound", 3)])
def test_every_edge_type_reaches_what_the_modules_fan_reaches(hub, name, direction, depth):
    db, project, _ = hub
    start = qualified(project, name)
    fan = json.loads(mivora_py.trace_fan(db, start, direction, depth))
    walked = _graph.traverse(db, start, direction=direction, depth=depth, edges="all", limit=None)
    stored = dict((record, stored) for stored, record in _graph.edge_types())
    assert walked["left_out"] == {} and walked["more"] == 0
    assert [(e["node"], e["depth"]) for e in walked["entries"]] == [(e["node"], e["depth"]) for e in fan]
    assert [e["edge"] and edge_key(e["edge"]) for e in walked["entries"]] == \
        [e["edge"] and (e["edge"]["source_id"], e["edge"]["target_id"], stored[e["edge"]["edge_type"]]) for e in fan]
    assert walked == _graph.traverse(db, start, direction=direction, depth=depth, limit=None,
                                     edges=[stored for stored, _ in _graph.edge_types()])


def test_min_confidence_and_bodies(hub, tmp_path):
    db, project, _ = hub
    start = qualified(project, "views/v00.py::run")
    calls = _graph.traverse(db, start, direction="outbound", edges=["CALLS"], limit=None)
    confidences = sorted({e["edge"]["confidence"] for e in calls["entries"][1:]})
    assert len(calls["entries"]) > 2 and confidences
    strict = _graph.traverse(db, start, direction="outbound", edges=["CALLS"], min_confidence=1.0, limit=None)
    assert len(strict["entries"]) == 1 and strict["below_confidence"] == 1
    assert strict["left_out"] == calls["left_out"]
    # bodies are read below repo_path; a missing file leaves them out
    assert all("body" not in e for e in _graph.traverse(db, start, repo_path=str(tmp_path))["entries"])


def test_shortest_path_follows_the_chosen_types(hub):
    db, project, _ = hub
    run, lookup = qualified(project, "views/v05.py::run"), qualified(project, "core/hub.py::lookup")
    path = _graph.shortest_path(db, run, lookup)
    assert [e["node"]["name"] for e in path["entries"]] == ["run", "view_5_0", "get_object", "lookup"]
    assert [e["direction"] for e in path["entries"]] == [None, "outbound", "outbound", "outbound"]
    assert _graph.shortest_path(db, run, lookup, max_depth=2) == {"entries": []}
    # From a node to itself: the node alone, whatever the edges or the depth.
    itself = _graph.shortest_path(db, run, run, edges="all", max_depth=0)["entries"]
    assert [(e["node"]["qualified_name"], e["edge"], e["depth"]) for e in itself] == [(run, None, 0)]
    other_run = qualified(project, "views/v06.py::run")
    assert _graph.shortest_path(db, run, other_run) == {"entries": []}
    assert [e["edge"]["edge_type"] for e in _graph.shortest_path(db, run, other_run, edges="all")["entries"][1:]] \
        == ["SIMILAR_TO"]
    module_path = json.loads(mivora_py.trace_path(db, run, other_run))
    assert [e["node"]["id"] for e in module_path] == \
        [e["node"]["id"] for e in _graph.shortest_path(db, run, other_run, edges="all")["entries"]]
    with pytest.raises(_graph.UnknownName, match="no node named '.*::nowhere'"):
        _graph.shortest_path(db, run, qualified(project, "nowhere"))


def test_whole_graph_reads_agree_with_the_module(hub):
    db, _, _ = hub
    nodes, edges = _graph.read_graph(db)
    assert nodes == _graph.iter_nodes(db) == json.loads(mivora_py.search_nodes(db, "", limit=2**32 - 1))
    assert edges == _graph.iter_edges(db)
    assert len(edges) == json.loads(mivora_py.index_status(db))["edge_count"]
    assert [edge_key(e) for e in edges] == sorted((edge_key(e) for e in edges), key=lambda k: f"{k[0]}:{k[1]}:{k[2]}")
    # The counts by kind are those of the records, in discriminant order, none left at zero.
    from collections import Counter

    counts = _graph.graph_counts(db)
    labels, types = Counter(n["label"] for n in nodes), Counter(e["edge_type"] for e in edges)
    assert counts == {"nodes": dict(labels), "edges": dict(types)}
    assert list(counts["nodes"]) == [name for name in _graph.label_names() if name in labels]
    assert list(counts["edges"]) == [stored for stored, _ in _graph.edge_types() if stored in types]


def test_read_graph_keeps_the_edges_of_the_chosen_types(hub):
    db, _, _ = hub
    nodes, edges = _graph.read_graph(db)
    assert _graph.read_graph(db, edges="all") == (nodes, edges)
    calls_nodes, calls = _graph.read_graph(db, edges=["CALLS"])
    assert calls_nodes == nodes and calls == [e for e in edges if e["edge_type"] == "CALLS"] and calls
    assert _graph.iter_edges(db, edges=("CALLS", "SIMILAR_TO")) == \
        [e for e in edges if e["edge_type"] in ("CALLS", "SIMILAR_TO")]
    with pytest.raises(ValueError, match="unknown edge type 'Calls'"):
        _graph.read_graph(db, edges=["Calls"])


DJANGO_LIKE = {
    "django/shortcuts.py": "def get_object_or_404():\n    pass\n",
    "django/aio.py": "from django.shortcuts import get_object_or_404\n\n\n"
                     "def aget_object_or_404():\n    return get_object_or_404()\n",
    "django/views.py": "class Get_Object_Or_404:\n    pass\n",
    "django/more.py": "def get_object_or_404_json():\n    pass\n",
    "tests/get_object_or_404/tests.py": "def test_get():\n    pass\n",
}


@pytest.fixture
def django_like(make_repo):
    """(database, project) of a repository where a folder, a longer name and
    a name in another letter case all come before the exact name in
    qualified-name order."""
    root = make_repo(DJANGO_LIKE)
    stats = project.index(str(root))
    yield project.database_path(root), stats["project_name"]
    os.unlink(project.database_path(root))


@pytest.mark.parametrize("filters, expected", [
    ({}, ["django/shortcuts.py::get_object_or_404", "__folder__::tests/get_object_or_404",
          "django/views.py::Get_Object_Or_404", "django/more.py::get_object_or_404_json",
          "django/aio.py::aget_object_or_404", "tests/get_object_or_404/tests.py::test_get",
          "tests/get_object_or_404/tests.py::__file__"]),
    ({"limit": 1}, ["django/shortcuts.py::get_object_or_404"]),
    ({"label": "Function", "limit": 2}, ["django/shortcuts.py::get_object_or_404",
                                         "django/more.py::get_object_or_404_json"]),
    ({"relationship": "CALLS"}, ["django/shortcuts.py::get_object_or_404", "django/aio.py::aget_object_or_404"]),
    ({"name_pattern": "^a"}, ["django/aio.py::aget_object_or_404"]),
])
def test_ranked_search_puts_the_exact_name_first(django_like, filters, expected):
    db, name = django_like
    found = _graph.search_nodes_ranked(db, "get_object_or_404", **filters)
    assert [n["qualified_name"] for n in found] == [qualified(name, e) for e in expected]
    # The same nodes as the module's search, only in another order.
    every = json.loads(mivora_py.search_nodes(db, "get_object_or_404", **{**filters, "limit": 1000}))
    assert {n["qualified_name"] for n in found} <= {n["qualified_name"] for n in every}
    if "limit" not in filters:
        assert sorted(found, key=lambda n: n["qualified_name"]) == every


def test_ranked_search_of_nothing_is_the_modules_search(django_like):
    db, _ = django_like
    assert _graph.search_nodes_ranked(db) == json.loads(mivora_py.search_nodes(db, ""))
    assert _graph.search_nodes_ranked(db, "", label="File", limit=2) == \
        json.loads(mivora_py.search_nodes(db, "", label="File", limit=2))


@pytest.mark.parametrize("call, error, message", [
    (lambda db: _graph.traverse(db, "x", direction="sideways"), ValueError, "direction must be"),
    (lambda db: _graph.traverse(db, "x", depth=-1), ValueError, "depth must lie in 0 to 4294967295"),
    (lambda db: _graph.traverse(db, "x", depth=True), TypeError, "depth must be an int"),
    (lambda db: _graph.traverse(db, "x", limit=-5), ValueError, "limit must lie in"),
    (lambda db: _graph.traverse(db, "x", edges=["CALLS", "CALS"]), ValueError, "unknown edge type 'CALS'"),
    (lambda db: _graph.traverse(db, "x", edges=3), TypeError, "not iterable"),
    (lambda db: _graph.traverse(db, "x", min_confidence=float("nan")), ValueError, "min_confidence"),
    (lambda db: _graph.traverse(db, "x", "both"), TypeError, "positional"),
    (lambda db: _graph.resolve_name(db, 7), TypeError, "a name must be a str"),
    (lambda db: _graph.graph_counts(), TypeError, "db_path"),
    (lambda db: _graph.database_path("/x", project="y"), TypeError, "one of them"),
    (lambda db: _graph.search_nodes_ranked(db, "x", label="function"), ValueError, "unknown label 'function'"),
    (lambda db: _graph.search_nodes_ranked(db, "x", relationship="calls"), ValueError, "unknown edge type 'calls'"),
    (lambda db: _graph.search_nodes_ranked(db, "x", limit=-1), ValueError, "limit must lie in"),
    (lambda db: _graph.search_nodes_ranked(db, 5), TypeError, "query must be a str"),
])
def test_bad_arguments(hub, call, error, message):
    db, _, _ = hub
    with pytest.raises(error, match=message):
        call(db)


def test_reads_never_create_a_database(tmp_path):
    missing = tmp_path / "none.gstore"
    for call in (_graph.iter_nodes, _graph.iter_edges, lambda db: _graph.resolve_name(db, "x"),
                 lambda db: _graph.traverse(db, "x"), _graph.graph_counts, _graph.search_nodes_ranked):
        with pytest.raises(FileNotFoundError, match="no database at"):
            call(str(missing))
    assert not missing.exists()
    not_a_db = tmp_path / "junk.gstore"
    not_a_db.write_bytes(b"not a database" * 100)
    with pytest.raises(RuntimeError, match="^Store error: "):
        _graph.iter_nodes(not_a_db)


@pytest.mark.parametrize("path", ["/srv/repos/shop", "/srv/repos/shop/", "/srv/repos/shop/.", "shop", "/", "/a/..",
                                  b"/srv/caf\xe9"])
def test_project_name_and_database_path(path):
    name = _graph.project_name(path)
    assert _graph.database_path(path) == _graph.database_path(project=name) == \
        f"{_graph.CACHE_DIR}/{name.replace('/', '_')}.gstore"
    if isinstance(path, str) and path.rstrip("/.").endswith("shop"):
        assert name == "shop"


def test_threads_share_the_database_while_the_lock_is_released(hub):
    """Calls from several threads at once (each waits out the others' hold on
    the file) answer what one call alone answers."""
    from concurrent.futures import ThreadPoolExecutor

    from mivora.retry import while_locked

    db, project, _ = hub
    start = qualified(project, "core/hub.py::get_object")
    alone = _graph.traverse(db, start, limit=None)
    with ThreadPoolExecutor(max_workers=4) as pool:
        answers = list(pool.map(lambda _: while_locked(_graph.traverse, db, start, limit=None), range(8)))
    assert all(answer == alone for answer in answers)


def test_a_route_resolves_by_its_qualified_name(make_repo):
    root = make_repo({"app.py": "from flask import Flask\napp = Flask(__name__)\n\n\n@app.route('/cart')\n"
                                "def show_cart():\n    return 1\n"})
    mivora_py.index_repository(str(root))
    db = _graph.database_path(str(root))
    route = _graph.resolve_name(db, "route:GET:/cart")
    assert route["label"] == "Route" and route["qualified_name"] == "route:GET:/cart"
    with pytest.raises(_graph.UnknownName):
        _graph.resolve_name(db, "route:POST:/cart")

"""Pictures and export: DOT and SVG of traces and paths, the whole graph as
GraphML (read back with networkx) and as JSON Lines."""

import json
import os
import shutil
import subprocess

import pytest

import mivora_py
from mivora.project import database_path
from test_cli import MIVORA, run, shop, text  # noqa: F401  (shop is a fixture)

needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz is not installed")


@pytest.mark.parametrize("args", [["trace", "save", "--depth", "2"], ["path", "register", "validate"]])
def test_dot_output_is_a_graph_that_graphviz_renders(shop, args):
    root, _ = shop
    dot = text(run(*args, "--dot", cwd=root, check_status=0))
    assert dot.startswith("digraph ")
    assert 'label="save\\n(Method)"' in dot
    assert 'subgraph cluster_' in dot and 'label="app/models.py"' in dot
    assert 'label="CALLS 0.90"' in dot
    assert dot.count("fillcolor") == 1  # the start node only
    if shutil.which("dot"):
        drawn = subprocess.run(["dot", "-Tsvg"], input=dot.encode(), capture_output=True, timeout=60)
        assert drawn.returncode == 0, drawn.stderr
        assert b"<svg" in drawn.stdout


@needs_dot
def test_svg_option_writes_the_picture(shop, tmp_path):
    root, _ = shop
    picture = tmp_path / "save.svg"
    done = run("trace", "save", "--svg", str(picture), cwd=root, check_status=0)
    assert done.stdout == b"" and f"wrote {picture}" in done.stderr.decode()
    assert b"<svg" in picture.read_bytes() and b"validate" in picture.read_bytes()


def test_svg_without_graphviz_says_so(shop, tmp_path):
    root, _ = shop
    env = dict(os.environ, PATH=str(tmp_path))
    done = run("trace", "save", "--svg", str(tmp_path / "x.svg"), cwd=root, env=env)
    assert done.returncode == 1
    assert "Graphviz 'dot' is not installed" in done.stderr.decode()
    assert not (tmp_path / "x.svg").exists()


def test_svg_that_graphviz_cannot_write_is_one_line(shop, tmp_path):
    root, _ = shop
    done = run("trace", "save", "--svg", str(tmp_path / "no_such_dir" / "x.svg"), cwd=root)
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("mivora: dot failed"), lines


def test_graphml_export_loads_in_networkx(shop, tmp_path):
    networkx = pytest.importorskip("networkx")
    root, _ = shop
    db = database_path(root)
    target = tmp_path / "shop.graphml"
    run("export", "--format", "graphml", "-o", str(target), cwd=root, check_status=0)
    graph = networkx.read_graphml(target, force_multigraph=True)
    status = json.loads(mivora_py.index_status(db))
    assert graph.number_of_nodes() == status["node_count"]
    assert graph.number_of_edges() == status["edge_count"]

    save = json.loads(mivora_py.search_nodes(db, "User.save"))[0]
    attributes = graph.nodes[f"n{save['id']}"]
    assert attributes["label"] == "Method" and attributes["name"] == "save"
    assert attributes["qualified_name"] == save["qualified_name"]
    assert attributes["file_path"] == "app/models.py" and attributes["line_start"] == 5
    calls = [data for _, _, data in graph.out_edges(f"n{save['id']}", data=True) if data["edge_type"] == "Calls"]
    assert len(calls) == 2 and all(data["confidence"] == 0.9 for data in calls)
    project = next(data for _, data in graph.nodes(data=True) if data["label"] == "Project")
    assert "file_path" not in project


def test_jsonl_export_holds_what_the_module_reports(shop):
    root, _ = shop
    db = database_path(root)
    lines = [json.loads(line) for line in text(run("export", "--format", "jsonl", cwd=root, check_status=0)).splitlines()]
    nodes = [{k: v for k, v in record.items() if k != "kind"} for record in lines if record["kind"] == "node"]
    edges = [record for record in lines if record["kind"] == "edge"]
    assert nodes == json.loads(mivora_py.search_nodes(db, "", limit=2**32 - 1))
    assert len(edges) == json.loads(mivora_py.index_status(db))["edge_count"]
    # every edge the module shows in a trace is in the export, field for field
    fan = json.loads(mivora_py.trace_fan(db, nodes[0]["qualified_name"], "both", 10))
    exported = {(e["source_id"], e["target_id"], e["edge_type"]): e for e in edges}
    for entry in fan[1:]:
        edge = entry["edge"]
        assert {"kind": "edge", **edge} == exported[(edge["source_id"], edge["target_id"], edge["edge_type"])]


def test_graphml_keeps_properties_and_awkward_text(tmp_path):
    networkx = pytest.importorskip("networkx")
    from mivora.export import write_graphml

    nodes = [
        {"id": 1, "label": "Route", "name": 'say "<hi>" & bye', "qualified_name": "p::__route__::GET::/a\tb",
         "file_path": None, "line_start": 0, "line_end": 0, "properties": {"route_path": "/a", "route_method": "GET"}},
        {"id": 2, "label": "Function", "name": "f\x01", "qualified_name": "p::x.py::f", "file_path": "x.py",
         "line_start": 3, "line_end": 4, "properties": {}},
    ]
    edges = [{"source_id": 2, "target_id": 1, "edge_type": "Handles", "confidence": None, "properties": {"via": "decorator"}},
             {"source_id": 2, "target_id": 1, "edge_type": "Calls", "confidence": 1e-7, "properties": {}}]
    target = tmp_path / "g.graphml"
    with open(target, "w", encoding="utf-8") as file:
        write_graphml(nodes, edges, file)
    graph = networkx.read_graphml(target, force_multigraph=True)
    assert graph.nodes["n1"]["name"] == 'say "<hi>" & bye'
    assert graph.nodes["n1"]["qualified_name"] == "p::__route__::GET::/a\tb"
    assert graph.nodes["n1"]["properties.route_method"] == "GET"
    assert graph.nodes["n2"]["name"] == "f\ufffd" and graph.nodes["n2"]["line_end"] == 4
    parallel = {data["edge_type"]: data for data in graph.get_edge_data("n2", "n1").values()}
    assert parallel["Handles"]["properties.via"] == "decorator" and "confidence" not in parallel["Handles"]
    assert parallel["Calls"]["confidence"] == 1e-7

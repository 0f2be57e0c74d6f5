"""Pictures and export: DOT and SVG of traces and paths, the whole graph as
GraphML (read back with networkx) and as JSON Lines."""

import json
import os
import re
import shutil
import subprocess

import pytest

import mivora_py
from mivora import _graph
from mivora.project import database_path
from support import run, text

needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz is not installed")


@pytest.mark.parametrize("args", [["trace", "save", "--depth", "2"], ["path", "register", "validate"]])
def test_dot_output_is_a_graph_that_graphviz_renders(cli_shop, args):
    root, _ = cli_shop
    dot = text(run(*args, "--dot", cwd=root, check_status=0))
    assert dot.startswith("digraph ")
    assert 'label="User.save\\n(Method)"' in dot
    assert 'subgraph cluster_' in dot and 'label="app/models.py"' in dot
    assert 'label="CALLS 0.90"' in dot
    assert dot.count("fillcolor") == 1  # the start node only
    if shutil.which("dot"):
        drawn = subprocess.run(["dot", "-Tsvg"], input=dot.encode(), capture_output=True, timeout=60)
        assert drawn.returncode == 0, drawn.stderr
        assert b"<svg" in drawn.stdout


@needs_dot
def test_svg_option_writes_the_picture(cli_shop, tmp_path):
    root, _ = cli_shop
    picture = tmp_path / "save.svg"
    done = run("trace", "save", "--svg", str(picture), cwd=root, check_status=0)
    assert done.stdout == b"" and f"wrote {picture}" in done.stderr.decode()
    assert b"<svg" in picture.read_bytes() and b"validate" in picture.read_bytes()


def test_svg_without_graphviz_says_so(cli_shop, tmp_path):
    root, _ = cli_shop
    env = dict(os.environ, PATH=str(tmp_path))
    done = run("trace", "save", "--svg", str(tmp_path / "x.svg"), cwd=root, env=env)
    assert done.returncode == 1
    assert "Graphviz 'dot' is not installed" in done.stderr.decode()
    assert not (tmp_path / "x.svg").exists()


def test_svg_that_graphviz_cannot_write_is_one_line(cli_shop, tmp_path):
    root, _ = cli_shop
    done = run("trace", "save", "--svg", str(tmp_path / "no_such_dir" / "x.svg"), cwd=root)
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("mivora: dot failed"), lines


HUB_CALLERS, CALLERS_OF_EACH = 40, 5


def hub_repository():
    """hub() with HUB_CALLERS callers, each called by CALLERS_OF_EACH others,
    spread over a dozen files: hundreds of nodes two steps from hub."""
    files = {"core/hub.py": "def hub():\n    return 1\n"}
    for i in range(HUB_CALLERS):
        callers = "".join(f"def c{i}_{j}():\n    return near{i}()\n\n" for j in range(CALLERS_OF_EACH))
        files.setdefault(f"callers/f{i % 12}.py", "from core.hub import hub\n\n")
        files[f"callers/f{i % 12}.py"] += f"def near{i}():\n    return hub()\n\n" + callers
    return files


NODE_LINE = re.compile(r'^\s*(n\d+) \[label="([^"]*)", tooltip="([^"]*)"(?:, URL="([^"]*)")?', re.M)


def drawn_nodes(dot):
    """{node id: (label, tooltip, link)} and {node id: cluster label} of a DOT text."""
    nodes, cluster_of, cluster = {}, {}, None
    for line in dot.splitlines():
        if line.strip().startswith("subgraph cluster_"):
            cluster = "?"
        elif cluster == "?" and line.strip().startswith("label="):
            cluster = line.split('"')[1]
        elif line.strip() == "}":
            cluster = None
        if found := NODE_LINE.match(line):
            nodes[found[1]] = found.group(2, 3, 4)
            cluster_of[found[1]] = cluster
    return nodes, cluster_of


def test_a_hub_is_drawn_within_the_picture_budget(make_repo):
    root = make_repo(hub_repository())
    run("index", str(root), check_status=0)
    args = ["trace", "hub", "--direction", "inbound", "--depth", "2"]
    entries = json.loads(run(*args, "--json", cwd=root, check_status=0).stdout)
    assert len(entries) > 250

    # every edge type and no node budget: the trace of the module's document
    done = run(*args, "--edges", "all", "--limit", "0", "--dot", cwd=root, check_status=0)
    dot = text(done)
    nodes, cluster_of = drawn_nodes(dot)
    assert len(nodes) == 60
    left = len(entries) - 60
    assert f'label="… {left} more nodes not drawn"' in dot
    assert f"{left} more not drawn (--picture-limit N draws more)" in done.stderr.decode()
    # The nearest first: the start and everything one step away, then the rest of the budget two steps away.
    by_id = {f"n{e['node']['id']}": e for e in entries}
    depths = sorted(by_id[n]["depth"] for n in nodes)
    assert depths.count(0) == 1 and depths.count(1) == sum(e["depth"] == 1 for e in entries)
    # One cluster per file, labelled with its path, holding that file's nodes; edges only between drawn nodes.
    clusters = re.findall(r'subgraph cluster_\d+ \{\n    label="([^"]*)"', dot)
    assert len(clusters) == len(set(clusters)) > 2
    for node_id, cluster in cluster_of.items():
        assert cluster == by_id[node_id]["node"]["file_path"]
    for source, target in re.findall(r"^  (n\d+) -> (n\d+)", dot, re.M):
        assert source in nodes and target in nodes
    assert len(re.findall(r"^  n\d+ -> n\d+", dot, re.M)) == 59  # each drawn node but the start, by its edge

    everything = text(run(*args, "--edges", "all", "--limit", "0", "--dot", "--picture-limit", "1000", cwd=root,
                          check_status=0))
    assert len(drawn_nodes(everything)[0]) == len(entries) and "not drawn" not in everything


def test_nodes_name_their_class_and_link_to_their_source(cli_shop, tmp_path):
    root, _ = cli_shop
    dot = text(run("trace", "save", "--direction", "outbound", "--depth", "1", "--dot", cwd=root, check_status=0))
    nodes, _ = drawn_nodes(dot)
    assert sorted(nodes.values()) == [
        ("User.save\\n(Method)", "app/models.py:5", f"file://{root}/app/models.py#L5"),
        ("store\\n(Function)", "app/models.py:15", f"file://{root}/app/models.py#L15"),
        ("validate\\n(Function)", "app/models.py:10", f"file://{root}/app/models.py#L10"),
    ]
    # A database named alone: the repository is unknown, so links are relative to it.
    elsewhere = text(run("trace", "save", "--depth", "1", "--dot", "--db", database_path(root), cwd=tmp_path,
                         check_status=0))
    assert 'URL="app/models.py#L5"' in elsewhere and "file://" not in elsewhere
    if shutil.which("dot"):
        picture = tmp_path / "save.svg"
        run("trace", "save", "--depth", "1", "--svg", str(picture), cwd=root, check_status=0)
        svg = picture.read_text()
        assert f'xlink:href="file://{root}/app/models.py#L5"' in svg and 'xlink:title="app/models.py:5"' in svg


@needs_dot
@pytest.mark.parametrize("name, signature", [("save.png", b"\x89PNG\r\n\x1a\n"), ("save.PDF", b"%PDF-")])
def test_picture_format_follows_the_extension(cli_shop, tmp_path, name, signature):
    root, _ = cli_shop
    picture = tmp_path / name
    run("trace", "save", "--svg", str(picture), cwd=root, check_status=0)
    assert picture.read_bytes().startswith(signature)


@pytest.mark.parametrize("name", ["save.jpg", "save", "save.svg.txt"])
def test_unknown_picture_extension_is_refused(cli_shop, tmp_path, name):
    root, _ = cli_shop
    done = run("trace", "save", "--svg", str(tmp_path / name), cwd=root)
    assert done.returncode == 2
    assert "the file name must end in .svg, .png, .pdf" in done.stderr.decode()
    assert os.listdir(tmp_path) == []


def test_a_layout_that_runs_too_long_is_stopped(tmp_path, monkeypatch):
    from mivora import dot

    fake = tmp_path / "bin" / "dot"
    fake.parent.mkdir()
    fake.write_text(f"#!/bin/sh\nexec {shutil.which('sleep')} 30\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(fake.parent))
    monkeypatch.setattr(dot, "DOT_TIMEOUT_S", 0.2)
    with pytest.raises(dot.GraphvizFailed, match="did not finish drawing within 0.2 s"):
        dot.render("digraph {}", str(tmp_path / "x.svg"))


def test_graphml_export_loads_in_networkx(cli_shop, tmp_path):
    networkx = pytest.importorskip("networkx")
    root, _ = cli_shop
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
    calls = [data for _, _, data in graph.out_edges(f"n{save['id']}", data=True) if data["edge_type"] == "CALLS"]
    assert len(calls) == 2 and all(data["confidence"] == 0.9 for data in calls)
    project = next(data for _, data in graph.nodes(data=True) if data["label"] == "Project")
    assert "file_path" not in project


def test_jsonl_export_holds_what_the_module_reports(cli_shop):
    root, _ = cli_shop
    db = database_path(root)
    lines = [json.loads(line) for line in text(run("export", "--format", "jsonl", cwd=root, check_status=0)).splitlines()]
    nodes = [{k: v for k, v in record.items() if k != "kind"} for record in lines if record["kind"] == "node"]
    edges = [record for record in lines if record["kind"] == "edge"]
    assert nodes == json.loads(mivora_py.search_nodes(db, "", limit=2**32 - 1))
    assert len(edges) == json.loads(mivora_py.index_status(db))["edge_count"]
    # every edge the module shows in a trace is in the export, field for field, its type by the
    # name the options take (CALLS) where the module's document has the record name (Calls)
    stored = {record: name for name, record in _graph.edge_types()}
    fan = json.loads(mivora_py.trace_fan(db, nodes[0]["qualified_name"], "both", 10))
    exported = {(e["source_id"], e["target_id"], e["edge_type"]): e for e in edges}
    for entry in fan[1:]:
        edge = {**entry["edge"], "edge_type": stored[entry["edge"]["edge_type"]]}
        assert {"kind": "edge", **edge} == exported[(edge["source_id"], edge["target_id"], edge["edge_type"])]


@pytest.mark.parametrize("choice, types", [("CALLS", {"CALLS"}), ("calls,contains_file", {"CALLS", "CONTAINS_FILE"}),
                                           ("all", None)])
def test_export_keeps_the_edges_of_the_chosen_types_and_every_node(cli_shop, tmp_path, choice, types):
    root, _ = cli_shop
    every = [json.loads(line) for line in text(run("export", "--format", "jsonl", cwd=root, check_status=0)).splitlines()]
    target = tmp_path / "chosen.jsonl"
    done = run("export", "--format", "jsonl", "--edges", choice, "-o", str(target), cwd=root, check_status=0)
    chosen = [json.loads(line) for line in target.read_text().splitlines()]
    wanted = [r for r in every if r["kind"] == "node" or types is None or r["edge_type"] in types]
    assert chosen == wanted
    edges = sum(r["kind"] == "edge" for r in chosen)
    assert 0 < edges and done.stderr.decode() == f"wrote {len(chosen) - edges} nodes and {edges} edges to {target}\n"


def test_export_checks_its_output_before_reading_the_graph(cli_shop, tmp_path):
    root, _ = cli_shop
    damaged = tmp_path / "damaged.gstore"
    damaged.write_bytes(b"not a database at all" * 200)
    # The output is refused first, though the database could not have been read either.
    done = run("export", "--format", "graphml", "--db", str(damaged), "-o", str(tmp_path / "no" / "g.graphml"))
    assert done.returncode == 1 and done.stderr.decode().startswith(f"mivora: cannot write {tmp_path}/no/g.graphml")
    # A database that cannot be read leaves an old output as it was, and creates no new one.
    old = tmp_path / "old.graphml"
    old.write_text("the last export\n")
    for output in (old, tmp_path / "new.graphml"):
        done = run("export", "--format", "graphml", "--db", str(damaged), "-o", str(output))
        assert done.returncode == 1 and done.stderr.decode().startswith("mivora: cannot read ")
    assert old.read_text() == "the last export\n" and not (tmp_path / "new.graphml").exists()
    # A good export replaces the old content whole.
    run("export", "--format", "graphml", "-o", str(old), cwd=root, check_status=0)
    assert old.read_text().startswith("<?xml") and "the last export" not in old.read_text()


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

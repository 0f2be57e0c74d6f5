"""mivora trace and mivora path on the hub repository (300 callers of one
function, 'save' in 60 classes, thousands of similar-name links), run as a
user runs them: the node budget, the left-out line, --edges, --min-confidence,
and names that are ambiguous or unknown."""

import json

import pytest

import mivora_py
from mivora import _graph
from mivora import text_output as out
from support import VIEW_FILES, hub_repository, run


def rows(stdout):
    return stdout.decode().splitlines()


def test_default_trace_of_a_hub_shows_its_budget_and_says_what_it_left_out(hub):
    db, project, root = hub
    start = f"{project}::core/hub.py::get_object"
    walked = _graph.traverse(db, start)
    lines = rows(run("trace", "get_object", cwd=root, check_status=0).stdout)
    assert len(lines) == 1 + 200 + 2
    assert lines[0].startswith("*") and "core/hub.py::get_object" in lines[0]
    more = walked["more"]
    assert more > 100 and lines[-2] == f"… {more:,} more nodes not shown; --limit {200 + more} to see them"
    left = sorted(walked["left_out"].items(), key=lambda item: -item[1])
    assert lines[-1] == ", ".join(f"+{n:,} {t}" for t, n in left) + " not shown; --edges all to follow them"

    # Every node shown: thousands of similar-name links left out, written with separators.
    lines = rows(run("trace", "get_object", "--limit", "0", cwd=root, check_status=0).stdout)
    assert len(lines) == 1 + 200 + more + 1
    assert lines[-1].startswith("+3,540 SIMILAR_TO, +") and lines[-1].endswith(" CONTAINS_FILE not shown; "
                                                                               "--edges all to follow them")
    assert not any(line.startswith("…") for line in lines)


@pytest.mark.parametrize("name, direction, depth", [
    ("views/v03.py::run", "both", 3), ("core/hub.py::lookup", "inbound", 2), ("Model4.save", "outbound", 4)])
def test_edges_all_shows_what_the_modules_fan_reaches(hub, name, direction, depth):
    db, project, root = hub
    start = _graph.resolve_name(db, name, project)["qualified_name"]
    fan = json.loads(mivora_py.trace_fan(db, start, direction, depth))
    shown = run("trace", name, "--edges", "all", "--limit", "0", "--direction", direction, "--depth", str(depth),
                cwd=root, check_status=0)
    # The text names edge types as the options do (CALLS), the module's document by record name (Calls).
    stored = {record: name for name, record in _graph.edge_types()}
    as_stored = [{**e, "edge": e["edge"] and {**e["edge"], "edge_type": stored[e["edge"]["edge_type"]]}} for e in fan]
    assert rows(shown.stdout) == out.trace_rows(as_stored, project)
    # --json is the module's document itself, whatever the edges the text follows
    as_json = run("trace", name, "--direction", direction, "--depth", str(depth), "--json", cwd=root, check_status=0)
    assert json.loads(as_json.stdout) == fan


@pytest.mark.parametrize("args, message, details", [
    (["trace", "save"], "mivora: 'save' is ambiguous: 60 nodes match it; name one of them:",
     [f"  views/v{f:02}.py::Model{f}.save  views/v{f:02}.py:{{line}}" for f in range(10)] + ["  … and 50 more"]),
    (["path", "run", "get_object"], "mivora: 'run' is ambiguous: 60 nodes match it; name one of them:",
     [f"  views/v{f:02}.py::run  views/v{f:02}.py:{{run_line}}" for f in range(10)] + ["  … and 50 more"]),
    (["trace", "view_1_"], "mivora: 'view_1_' is ambiguous: 5 nodes match it; name one of them:",
     [f"  views/v01.py::view_1_{k}  views/v01.py:{3 + 3 * k}" for k in range(5)]),
    (["snippet", "get_objekt"], "mivora: no node named 'get_objekt' in the graph of {project}; nearest: get_object",
     []),
    (["trace", "Model1.sav"], "mivora: no node named 'Model1.sav' in the graph of {project}; nearest: save", []),
    (["trace", "zzzzzz"], "mivora: no node named 'zzzzzz' in the graph of {project}", []),
])
def test_ambiguous_and_unknown_names_are_errors_with_candidates(hub, args, message, details):
    _, project, root = hub
    source = hub_repository()["views/v00.py"].split("\n")
    fill = {"project": project, "line": source.index("    def save(self):") + 1,
            "run_line": source.index("def run():") + 1}
    done = run(*args, cwd=root)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [message.format(**fill)] + [d.format(**fill) for d in details]
    assert done.stdout == b""


def test_min_confidence_and_edges_choose_what_is_followed(hub):
    _, _, root = hub
    done = run("trace", "views/v00.py::run", "--direction", "outbound", "--depth", "1", "--min-confidence", "1",
               cwd=root, check_status=0)
    lines = rows(done.stdout)
    assert len(lines) == 2 and lines[-1].endswith(
        ", +1 CALLS below 1.00 not shown; --edges all --min-confidence 0 to follow them")
    done = run("trace", "views/v00.py::run", "--depth", "1", "--edges", "similar_to", cwd=root, check_status=0)
    lines = rows(done.stdout)
    assert len(lines) == 1 + VIEW_FILES - 1 + 1
    assert all("SIMILAR_TO" in line for line in lines[1:-1]) and "+1 CALLS" in lines[-1]


def test_path_follows_the_chosen_edges(hub):
    _, _, root = hub
    done = run("path", "views/v05.py::run", "views/v06.py::run", cwd=root)
    assert done.returncode == 1
    assert done.stderr.decode() == (
        "mivora: no path from views/v05.py::run to views/v06.py::run within 5 steps (only outgoing CALLS, HANDLES, "
        "TESTS_FILE, CO_CHANGED edges are followed; --edges all follows every type)\n")
    found = rows(run("path", "views/v05.py::run", "views/v06.py::run", "--edges", "all", cwd=root,
                     check_status=0).stdout)
    assert len(found) == 2 and "-> SIMILAR_TO" in found[1]
    found = rows(run("path", "views/v05.py::run", "core/hub.py::lookup", cwd=root, check_status=0).stdout)
    assert [line.split()[-2].rsplit("::", 1)[1] for line in found] == ["run", "view_5_0", "get_object", "lookup"]


@pytest.mark.parametrize("args, message", [
    (["trace", "get_object", "--json", "--limit", "5"], "--limit cannot be used with --json"),
    (["trace", "get_object", "--json", "--edges", "all"], "--edges cannot be used with --json"),
    (["path", "lookup", "get_object", "--json", "--min-confidence", "0.5"], "--min-confidence cannot be used"),
    (["trace", "get_object", "--edges", "CALLS,CALS"], "unknown edge type 'CALS'; choose from all, CONTAINS_FILE"),
    (["trace", "get_object", "--min-confidence", "2"], "must lie in 0 to 1"),
    (["trace", "get_object", "--limit", "-1"], "must lie in 0 to 4294967295"),
])
def test_option_misuse_is_a_usage_error(hub, args, message):
    _, _, root = hub
    done = run(*args, cwd=root)
    assert done.returncode == 2 and message in done.stderr.decode()


def test_pictures_keep_their_notes_off_standard_output(hub):
    _, _, root = hub
    done = run("trace", "lookup", "--dot", "--limit", "3", cwd=root, check_status=0)
    dot = done.stdout.decode()
    assert dot.startswith("digraph ") and dot.rstrip().endswith("}") and dot.count(" -> ") == 3
    notes = done.stderr.decode().splitlines()
    assert notes[0].startswith("… ") and notes[0].endswith(" more nodes not shown; --limit "
                                                           f"{3 + int(notes[0].split()[1].replace(',', ''))} to see them")
    assert notes[1].endswith("not shown; --edges all to follow them")

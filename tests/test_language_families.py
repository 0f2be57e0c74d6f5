"""A repository of Python and JavaScript/TypeScript: calls and named route
handlers are bound only within a language family."""
import mivora_py as M
from mivora import _graph
from support import module_db_path

MIXED = {
    "util.py": "def strip(s):\n    return s\n",
    "app.py": "def main(host):\n    return host.strip()\n\n\ndef other():\n    return helper()\n",
    "lib/text.js": "function strip(x) { return x; }\nfunction helper() { return strip(1); }\n",
    "web/app.js": 'function run() { return strip("x"); }\n',
    "web/view.ts": "export function view() { return helper(); }\n",
    # The JavaScript index comes first in node order; each route names
    # "index" from its own language.
    "a.js": "function index(req, res) {}\napp.get('/js', index);\n",
    "urls.py": "app.get('/py', index)\n",
    "views.py": "def index(request):\n    pass\n",
}


def test_calls_and_route_handlers_stay_within_their_family(make_repo, unique_name):
    root = make_repo(MIXED)
    M.index_repository(str(root))
    node_list, edges = _graph.read_graph(module_db_path(unique_name), edges="all")
    nodes = {node["id"]: node for node in node_list}

    def short(node_id):
        return nodes[node_id]["qualified_name"].split("::", 1)[1]

    calls = {(short(e["source_id"]), short(e["target_id"])): e["confidence"] for e in edges if e["edge_type"] == "CALLS"}
    # strip has one Python and one JavaScript definition: each family's
    # only candidate is a unique name (0.75). Python's helper() finds no
    # Python definition; TypeScript reaches JavaScript.
    assert calls == {
        ("app.py::main", "util.py::strip"): 0.75,
        ("lib/text.js::helper", "lib/text.js::strip"): 0.9,
        ("web/app.js::run", "lib/text.js::strip"): 0.75,
        ("web/view.ts::view", "lib/text.js::helper"): 0.75,
    }

    handles = {(short(e["source_id"]), nodes[e["target_id"]]["qualified_name"]) for e in edges
               if e["edge_type"] == "HANDLES"}
    assert handles == {("a.js::index", "route:GET:/js"), ("views.py::index", "route:GET:/py")}
    by_qn = {n["qualified_name"]: n for n in node_list}
    assert by_qn[f"{unique_name}::views.py::index"]["properties"] == {"route_path": "/py", "route_method": "GET"}
    assert by_qn[f"{unique_name}::a.js::index"]["properties"] == {"route_path": "/js", "route_method": "GET"}

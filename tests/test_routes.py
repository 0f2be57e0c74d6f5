"""HTTP routes as users see them: index small web applications of four kinds
and find their Route nodes and the handlers that serve them."""
import json
import subprocess
import sys
import textwrap

import mivora_py as M
from support import module_db_path


FLASK_APP = textwrap.dedent("""\
    from flask import Flask
    app = Flask(__name__)

    @app.route('/login', methods=['GET', 'POST'])
    def login():
        return 'ok'

    @router.post("/users")
    async def create_user(user):
        return user

    @bp.route('/health')
    @app.route('/status')
    def health():
        return 'up'

    @app.route('/x', methods=[HTTP_GET])
    def constant_methods():
        pass
    """)

VIEWS = "def get_user_list():\n    return []\n"

EXPRESS_CONTROLLER = "function remove(req, res) {\n  res.send(null);\n}\nmodule.exports = { remove };\n"
EXPRESS_SERVER = textwrap.dedent("""\
    const express = require('express');
    const controller = require('./controller');
    const app = express();
    const router = express.Router();
    function listUsers(req, res) { res.send([]); }
    app.get('/users', listUsers);
    router.delete('/users/:id', controller.remove);
    app.post('/login', (req, res) => {});
    app.use('/api', router);
    """)

NEST_CONTROLLER = textwrap.dedent("""\
    import { Controller, Get, Post, Param } from '@nestjs/common';

    @Controller('users')
    export class UsersController {
      @Get(':id')
      findOne(@Param('id') id: string) { return id; }

      @Post()
      create() { return 1; }
    }
    """)

NEXT_ROUTE = textwrap.dedent("""\
    export async function GET(request: Request) { return Response.json({}); }
    export async function POST(request: Request) { return new Response(); }
    function helper() {}
    """)
SVELTE_SERVER = "export async function POST({ request }) {\n  return new Response('x');\n}\n"


def index(root, name):
    json.loads(M.index_repository(str(root)))
    return module_db_path(name)


def routes_by_handler(db, project, handlers):
    """{handler qualified name without the project: sorted (route qualified
    name, the edge's method) of its HANDLES edges}"""
    out = {}
    for handler in handlers:
        fan = json.loads(M.trace_fan(db, f"{project}::{handler}", "outbound", 1))
        assert fan, handler
        out[handler] = sorted((e["node"]["qualified_name"], e["edge"]["properties"]["method"])
                              for e in fan[1:] if e["edge"]["edge_type"] == "Handles")
    return out


def test_four_kinds_of_web_application(make_repo, unique_name):
    p = unique_name
    root = make_repo({
        "shop/api.py": FLASK_APP,
        "shop/views.py": VIEWS,
        "server/controller.js": EXPRESS_CONTROLLER,
        "server/index.js": EXPRESS_SERVER,
        "src/users/users.controller.ts": NEST_CONTROLLER,
        "src/app/api/users/[id]/route.ts": NEXT_ROUTE,
        "src/routes/(shop)/blog/[...rest]/+server.js": SVELTE_SERVER,
    })
    db = index(root, p)

    routes = json.loads(M.search_nodes(db, "", label="Route"))
    assert sorted(r["qualified_name"] for r in routes) == sorted([
        "route:GET:/login", "route:POST:/login", "route:POST:/users", "route:GET:/status",
        "route:GET:/user/list", "route:GET:/users", "route:DELETE:/users/:id", "route:GET::id",
        "route:POST:/", "route:GET:/api/users/:id", "route:POST:/api/users/:id", "route:POST:/blog/*rest",
    ])
    for r in routes:
        assert r["label"] == "Route" and r["file_path"] is None
        assert (r["line_start"], r["line_end"], r["properties"]) == (0, 0, {})
        assert r["qualified_name"].endswith(":" + r["name"])

    # Declared routes stay on their handlers as properties.
    login = json.loads(M.search_nodes(db, "login", label="Function"))[0]
    assert login["properties"] == {"route_path": "/login", "route_method": "GET,POST"}
    health = json.loads(M.search_nodes(db, "health", label="Function"))[0]
    assert health["properties"] == {"route_path": "/status", "route_method": "GET"}

    expected = {
        "shop/api.py::login": [("route:GET:/login", "GET"), ("route:POST:/login", "POST")],
        "shop/api.py::create_user": [("route:POST:/users", "POST")],
        "shop/api.py::health": [("route:GET:/status", "GET")],
        "shop/api.py::constant_methods": [],
        "shop/views.py::get_user_list": [("route:GET:/user/list", "GET")],
        "server/index.js::listUsers": [("route:GET:/users", "GET")],
        "server/controller.js::remove": [("route:DELETE:/users/:id", "DELETE")],
        "src/users/users.controller.ts::UsersController.findOne": [("route:GET::id", "GET")],
        "src/users/users.controller.ts::UsersController.create": [("route:POST:/", "POST")],
        "src/app/api/users/[id]/route.ts::GET": [("route:GET:/api/users/:id", "GET")],
        "src/app/api/users/[id]/route.ts::POST": [("route:POST:/api/users/:id", "POST")],
        "src/app/api/users/[id]/route.ts::helper": [],
        "src/routes/(shop)/blog/[...rest]/+server.js::POST": [("route:POST:/blog/*rest", "POST")],
    }
    assert routes_by_handler(db, p, expected) == expected

    # Inbound from a route reaches its handlers; Route nodes are entry points.
    inbound = json.loads(M.trace_fan(db, "route:GET:/users", "inbound", 1))
    assert [e["node"]["name"] for e in inbound] == ["/users", "listUsers"]
    assert json.loads(M.search_nodes(db, "", label="Route", exclude_entry_points=True)) == []
    schema = json.loads(M.get_graph_schema(db))
    assert "HANDLES" in schema["edge_types"] and "Route" in schema["node_labels"]


def test_two_handlers_of_one_route_share_its_node(make_repo, unique_name):
    root = make_repo({
        "a/api.py": "@app.get('/users')\ndef list_users():\n    pass\n",
        "b/views.py": "def get_users():\n    pass\n",
    })
    db = index(root, unique_name)
    inbound = json.loads(M.trace_fan(db, "route:GET:/users", "inbound", 1))
    assert sorted(e["node"]["name"] for e in inbound[1:]) == ["get_users", "list_users"]
    assert len(json.loads(M.search_nodes(db, "", label="Route"))) == 1


ADVERSARIAL = textwrap.dedent("""\
    import json, os, sys, time
    import mivora_py as M
    root, name = sys.argv[1], sys.argv[2]
    n = 100_000
    decorators = [
        "@Get(" + " " * n + "x)",                              # no ")" right after the blanks
        "@app.route('/m', doc='" + "methods=[" * (n // 9) + "')",
        "@Put(" + "\\t" * n + "'/p'" + " " * n + ")",
        "@app.route('/q', methods=[" + "'a', " * (n // 5) + "])",
    ]
    # Each blank run costs a backtracking matcher about ten seconds.
    decorators += [decorators[0]] * 3
    with open(os.path.join(root, "bad.py"), "w") as f:
        for i, d in enumerate(decorators):
            f.write(d + "\\ndef p%d():\\n    pass\\n" % i)
        f.write("@app.get('/usuários/ñ')\\ndef unicode_path():\\n    pass\\n")
    with open(os.path.join(root, "bad2.py"), "w") as f:
        f.write("@app.get('/unterminated)\\ndef u():\\n    pass\\n")
    with open(os.path.join(root, "bad.ts"), "w") as f:
        f.write("class C {\\n" + "".join("  %s\\n  m%d() {}\\n" % (decorators[0], i) for i in range(4)) + "}\\n")
    calls = "".join("x.get('/r%d',h%d);" % (i, i % 10) for i in range(100_000))
    with open(os.path.join(root, "bundle.min.js"), "w") as f:
        f.write("".join("function h%d(){}" % i for i in range(10)) + calls)
    start = time.monotonic()
    json.loads(M.index_repository(root))
    elapsed = time.monotonic() - start
    db = os.path.join("/tmp/mivora", name + ".gstore")
    routes = sorted(r["qualified_name"] for r in json.loads(M.search_nodes(db, "", label="Route")))
    print(json.dumps({"routes": routes, "seconds": elapsed}))
    """)


def test_hostile_sources_index_in_bounded_time(make_repo, unique_name):
    # A matcher that backtracks on the long blank runs would take minutes;
    # a 2 MB one-line bundle of registration calls must stay quick too.
    root = make_repo({})
    run = subprocess.run([sys.executable, "-c", ADVERSARIAL, str(root), unique_name],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["routes"] == sorted(
        ["route:GET:/m", "route:PUT:/p", "route:A:/q", "route:GET:/usuários/ñ"]
        + ["route:GET:/r%d" % (99_990 + i) for i in range(10)])

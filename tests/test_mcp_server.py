"""The MCP server as an agent meets it: started as a child process over stdio
and driven through the SDK's own client."""
import json
import os
import shutil
import subprocess
import signal
import sys
import uuid
from contextlib import asynccontextmanager

import anyio
import pytest
from mcp import ClientSession, MCPError, StdioServerParameters, stdio_client

from mivora import _graph, project
from support import MIVORA, SHOP, remove_database

TOOLS = {
    "index_repository", "search_nodes", "trace_fan", "trace_fan_with_body", "trace_path", "get_snippet",
    "get_architecture", "detect_changes", "index_status", "get_graph_schema", "list_projects",
    "search_all_projects",
}
LIST_TOOLS = {"search_nodes", "trace_fan", "trace_fan_with_body", "trace_path", "search_all_projects"}


def server_parameters(repo, *options):
    """How the tests start the server: with the tests' environment (the
    client passes on only a few variables unless told), so that it finds the
    tests' cache directory."""
    return StdioServerParameters(command=MIVORA, args=["mcp", "--repo", str(repo), *options], env=dict(os.environ))


@asynccontextmanager
async def connect(repo, *options):
    with anyio.fail_after(120):
        async with stdio_client(server_parameters(repo, *options)) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                yield session


async def call(session, tool, **arguments):
    """(is_error, text) of one tool call."""
    result = await session.call_tool(tool, arguments)
    assert [c.type for c in result.content] == ["text"]
    return bool(result.is_error), result.content[0].text


async def answer(session, tool, **arguments):
    """The JSON document of a call that must succeed."""
    is_error, text = await call(session, tool, **arguments)
    assert not is_error, text
    return json.loads(text)


async def results(session, tool, **arguments):
    """The entries of a list tool's answer, which must be whole."""
    page = await answer(session, tool, **arguments)
    assert page["truncated"] is False and page["more"] is False, page
    return page["results"]


async def warmed_up(session):
    """Waits for the server's start-up run that fills its extraction cache."""
    with anyio.fail_after(300):
        while (status := await answer(session, "index_status"))["warm_up"] == "running":
            await anyio.sleep(0.1)
    assert status["warm_up"].startswith("done"), status


def run(scenario):
    anyio.run(scenario)


def cache_files():
    """The files of the package's cache directory, to see that a refused call wrote nothing."""
    directory = project.cache_directory()
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else []


@pytest.fixture
def shop(make_repo, unique_name):
    root = make_repo(SHOP)
    yield root, unique_name
    remove_database(project.database_path(root))


def test_tools_and_their_schemas(shop):
    root, _ = shop

    async def scenario():
        async with connect(root) as session:
            tools = {t.name: t for t in (await session.list_tools()).tools}
        assert set(tools) == TOOLS
        for tool in tools.values():
            assert "Example" in tool.description and tool.input_schema["type"] == "object"
            assert tool.output_schema is None
            # Whatever can be long is capped, and its description gives the figures.
            if tool.name not in {"index_repository", "index_status", "get_graph_schema"}:
                assert "200 entries" in tool.description and "64 KB" in tool.description, tool.name
                assert tool.input_schema["properties"]["raw"]["default"] is False
            # The list tools have a compact form.
            assert ("compact" in tool.input_schema["properties"]) == (tool.name in LIST_TOOLS), tool.name
        # The tools that read the server's own index say that it is checked before every call.
        for name in ("search_nodes", "trace_fan", "trace_fan_with_body", "trace_path", "get_snippet",
                     "get_architecture"):
            assert "checked against its files before every call" in tools[name].description, name
        props = {name: t.input_schema["properties"] for name, t in tools.items()}
        assert tools["search_nodes"].input_schema["required"] == ["query"]
        assert tools["trace_path"].input_schema["required"] == ["from_qn", "to_qn"]
        assert "required" not in tools["index_status"].input_schema
        assert props["trace_fan"]["depth"] == {
            "default": 3, "description": "How many edges away to go.", "maximum": 4294967295, "minimum": 0,
            "title": "Depth", "type": "integer",
        }
        assert props["trace_fan"]["direction"]["enum"] == ["both", "outbound", "inbound"]
        assert props["trace_fan"]["direction"]["default"] == "both"
        assert props["trace_fan_with_body"]["include_body"]["type"] == "boolean"
        assert props["index_repository"]["mode"]["enum"] == ["full", "fast"]
        assert {"type": "null"} in props["search_nodes"]["limit"]["anyOf"]
        assert "Function" in props["search_nodes"]["label"]["anyOf"][0]["enum"]
        assert props["list_projects"]["cache_dir"]["default"] is None
        assert props["get_architecture"]["top_files"]["default"] == 20

        async with connect(root, "--allow-delete") as session:
            names = {t.name for t in (await session.list_tools()).tools}
        assert names == TOOLS | {"delete_project"}

    run(scenario)


def test_a_root_that_is_no_directory_stops_the_server(tmp_path):
    parameters = server_parameters(tmp_path / "missing")
    done = subprocess.run([parameters.command, *parameters.args], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "repository not found" in done.stderr and done.stdout == ""


def test_index_search_trace_snippet(shop):
    root, p = shop
    db = project.database_path(root)

    async def scenario():
        async with connect(root) as session:
            assert (await answer(session, "index_status"))["indexed"] is False
            stats = await answer(session, "index_repository")
            assert (stats["project_name"], stats["node_count"], stats["skipped"]) == (p, 13, [])
            # The database is the package's, in its cache directory, with its repository recorded.
            assert os.path.isfile(db) and project.recorded_repository(db) == os.path.realpath(root)
            assert not os.path.exists(os.path.join(project.MODULE_CACHE_DIR, p + ".gstore"))
            assert (await answer(session, "index_status"))["node_count"] == 13

            found = await results(session, "search_nodes", query="save")
            assert [n["qualified_name"] for n in found] == [f"{p}::app/models.py::User.save"]
            # An explicit database gives the same answer as the root's.
            assert await results(session, "search_nodes", query="save", db_path=db) == found
            assert [n["name"] for n in await results(session, "search_nodes", query="", label="Function")] == [
                "store", "validate", "register", "main"]

            fan = await results(
                session, "trace_fan", function_name=f"{p}::app/models.py::User.save", direction="outbound", depth=1)
            assert [(e["node"]["name"], e["depth"]) for e in fan] == [("save", 0), ("validate", 1), ("store", 1)]
            with_body = await results(
                session, "trace_fan_with_body", function_name="validate", depth=0, include_body=True)
            assert with_body[0]["body"] == 'def validate(name):\n    if not name:\n        raise ValueError("empty name")'
            path = await results(
                session, "trace_path", from_qn=f"{p}::app/service.py::register",
                to_qn=f"{p}::app/models.py::validate")
            assert [e["node"]["name"] for e in path] == ["register", "save", "validate"]

            # A snippet's name is taken as the trace tools take it: qualified, relative, within its class, short.
            for name in (f"{p}::app/models.py::store", "app/models.py::store", "store"):
                snippet = await answer(session, "get_snippet", qualified_name=name, context_lines=0)
                assert (snippet["line_start"], snippet["line_end"]) == (15, 16), name
                assert snippet["content"] == "def store(user):\n    return user"
                assert snippet["qualified_name"] == f"{p}::app/models.py::store"
            method = await answer(session, "get_snippet", qualified_name="User.save", context_lines=0)
            assert method["content"].startswith("    def save(self):")

            assert "CALLS" in (await answer(session, "get_graph_schema"))["edge_types"]
            assert await results(session, "detect_changes") == []
            name = os.path.basename(db).removesuffix(".gstore")
            assert {"name": name, "db_path": db, "node_count": 13, "edge_count": stats["edge_count"],
                    "repository": os.path.realpath(root)} in await results(session, "list_projects", limit=100000)

    run(scenario)


def test_search_answers_the_exact_name_first(make_repo, unique_name):
    root = make_repo({
        "shortcuts/get_object_or_404/__init__.py": "",
        "shortcuts/base.py": "async def aget_object_or_404(x):\n    return x\n\n\n"
                             "def get_object_or_404_or_none(x):\n    return x\n\n\n"
                             "def Get_Object_Or_404(x):\n    return x\n\n\n"
                             "def get_object_or_404(x):\n    return x\n",
    })

    async def scenario():
        async with connect(root) as session:
            await answer(session, "index_repository")
            page = await answer(session, "search_nodes", query="get_object_or_404")
            # The name itself (the definition before the folder), in another letter case, as a prefix, the rest.
            assert [(n["label"], n["name"]) for n in page["results"]][:5] == [
                ("Function", "get_object_or_404"), ("Folder", "get_object_or_404"),
                ("Function", "Get_Object_Or_404"), ("Function", "get_object_or_404_or_none"),
                ("Function", "aget_object_or_404")], page
            first = await answer(session, "search_nodes", query="get_object_or_404", limit=1, compact=True)
            assert first["results"] == [[f"{unique_name}::shortcuts/base.py::get_object_or_404", "Function",
                                         "shortcuts/base.py:13"]]
            assert first["total"] == page["total"] and first["next"].startswith("call again with offset=1")
        remove_database(project.database_path(root))

    run(scenario)


def test_errors_come_back_as_short_tool_errors(shop, tmp_path):
    root, p = shop
    db = project.database_path(root)

    async def scenario():
        async with connect(root, "--allow-delete") as session:
            # Before the first index: an error, and no empty database left behind.
            is_error, text = await call(session, "search_nodes", query="save")
            assert is_error and f"No index at {db}: call index_repository first." in text
            assert not os.path.exists(db)
            assert (await answer(session, "delete_project")) is False

            await answer(session, "index_repository")
            # A name that is not in the index is an error that names the nearest names, for a snippet as
            # for a trace.
            for tool, argument in (("get_snippet", "qualified_name"), ("trace_fan", "function_name")):
                is_error, text = await call(session, tool, **{argument: f"{p}::app/models.py::stor"})
                assert is_error and f"no node named '{p}::app/models.py::stor'; nearest: " in text, text
            is_error, text = await call(session, "trace_fan", function_name="regist")
            assert not is_error  # a unique part of a name still works
            is_error, text = await call(session, "trace_path", from_qn="regster", to_qn="store")
            assert is_error and "no node named 'regster'; nearest: register" in text, text

            # A value that does not fit its parameter: one short line naming it, no validation dump.
            for tool, arguments, message in [
                ("search_nodes", {}, "invalid arguments for search_nodes: query: Field required"),
                ("trace_fan", {"function_name": "x", "depth": -1},
                 "invalid arguments for trace_fan: depth: Input should be greater than or equal to 0 (got -1)"),
                ("trace_fan", {"function_name": "x", "direction": "sideways"},
                 "invalid arguments for trace_fan: direction: Input should be 'both', 'outbound' or 'inbound' "
                 '(got "sideways")'),
                ("trace_fan", {"function_name": "x", "depth": "deep", "direction": 5},
                 "direction: Input should be 'both', 'outbound' or 'inbound' (got 5)"),
                ("search_nodes", {"query": "", "limit": 4294967296},
                 "limit: Input should be less than or equal to 4294967295 (got 4294967296)"),
                ("get_snippet", {"qualified_name": 5}, "qualified_name: Input should be a valid string (got 5)"),
                ("index_repository", {"mode": "Fast"}, "mode: Input should be 'full' or 'fast' (got \"Fast\")"),
                ("trace_fan", {"function_name": "x", "edges": ["NOPE"]}, "edges.0: Input should be 'CONTAINS_FILE'"),
            ]:
                is_error, text = await call(session, tool, **arguments)
                assert is_error and message in text, (tool, text)
                assert "validation error" not in text and "pydantic" not in text and "\n" not in text, text
            for tool, arguments, message in [
                ("trace_fan", {"function_name": "save", "compact": True, "raw": True}, "compact=true shapes"),
                ("trace_fan_with_body", {"function_name": "save", "compact": True, "include_body": True},
                 "compact rows hold no source"),
            ]:
                is_error, text = await call(session, tool, **arguments)
                assert is_error and message in text, (tool, text)

            # The module's own failures keep its message: the source read below the wrong directory.
            is_error, text = await call(session, "get_snippet", qualified_name=f"{p}::app/service.py::register",
                                        db_path=db, repo_path="app")
            assert is_error and text.endswith("IO error: No such file or directory (os error 2)"), text

            # Still serving, and the delete tool removes the database.
            assert (await answer(session, "index_status"))["indexed"] is True
            assert (await answer(session, "delete_project")) is True
            assert not os.path.exists(db)

    run(scenario)


@pytest.mark.parametrize("given", ["app", "app/..", "{other}", "{root_link}"])
def test_index_repository_writes_only_the_servers_own_database(shop, make_repo, unique_name, tmp_path, given):
    """A subdirectory, another repository, a link to the root: only what is
    the root itself by its real path is indexed; anything else is refused and
    nothing is written, even with --allow-any-path."""
    root, p = shop
    other = make_repo({"web/views.py": "def view():\n    return 1\n"}, name=unique_name + "_other")
    (tmp_path / "root_link").symlink_to(root)
    path = given.format(other=other, root_link=tmp_path / "root_link")
    refused = given in ("app", "{other}")

    async def scenario():
        async with connect(root, "--allow-any-path") as session:
            await warmed_up(session)
            before = cache_files()
            is_error, text = await call(session, "index_repository", path=path)
            if refused:
                assert is_error and f"index_repository indexes only the server's repository {root}" in text, text
                assert f"'{path}' is another directory and nothing was indexed" in text
                assert cache_files() == before
                assert (await answer(session, "index_status"))["indexed"] is False
            else:
                assert not is_error and json.loads(text)["project_name"] == p, text
                assert set(cache_files()) - set(before) == {os.path.basename(project.database_path(root)),
                                                            os.path.basename(project.database_path(root))[:-7] + ".repo"}

    run(scenario)


def generated_repository(count):
    """count Python files of 50 functions that call each other. Every file
    names its functions apart: same names in many files would make the
    similarity pass quadratic in the file count."""

    def body(i):
        return "".join(f"def m{i}_f{j}(x):\n    return m{i}_f{(j + 1) % 50}(x) + h{j % 7}(x)\n\n" for j in range(50))

    return {f"pkg{i % 40}/m{i}.py": body(i) for i in range(count)}


def server_processes(root, role):
    """Ids of the server's query processes (role "query") or of its index process (role "index")."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"mivora._mcp_query_worker" in argv and str(root).encode() in argv and role.encode() in argv:
            found.append(int(pid))
    return found


async def wait_until(condition, seconds=60):
    with anyio.fail_after(seconds):
        while not condition():
            await anyio.sleep(0.05)


def edit_every_file(root, mark):
    for path in root.rglob("*.py"):
        path.write_text(path.read_text() + f"# {mark}\n")


def test_answers_while_indexing(make_repo, unique_name):
    big = make_repo(generated_repository(3000), name=unique_name + "_big")
    db = project.database_path(big)

    async def scenario():
        # Refresh off: a query answers from the index as it is while the client's run goes on.
        async with connect(big, "--refresh", "off") as session:
            await answer(session, "index_repository")
            # Every file edited: the run parses them all again, for seconds.
            edit_every_file(big, "edited")
            progress = []
            started = anyio.Event()
            finished = anyio.Event()
            outcome = {}

            async def on_progress(value, total, message):
                progress.append((value, message))
                started.set()

            async def index_big():
                outcome["result"] = await session.call_tool("index_repository", {}, progress_callback=on_progress)
                finished.set()
                started.set()  # a server that cannot answer during the run fails below, not by hanging

            async with anyio.create_task_group() as group:
                group.start_soon(index_big)
                await started.wait()
                # The server answers other requests while the run goes on.
                found = await results(session, "search_nodes", query="", name_pattern="^m7_f3$")
                assert [n["name"] for n in found] == ["m7_f3"]
                assert (await answer(session, "index_status"))["indexed"] is True
                # One index at a time, as inside the module.
                is_error, text = await call(session, "index_repository")
                assert is_error and "Pipeline busy — another index is running" in text
                assert not finished.is_set()

            result = outcome["result"]
            assert not result.is_error, result.content[0].text
            stats = json.loads(result.content[0].text)
            assert stats["node_count"] == 3000 * 51 + 41 and stats["files_parsed"] == 3000
            values = [v for v, _ in progress]
            assert values == sorted(values) and f"indexing {big}" in progress[0][1]

            # A run the client gives up on is stopped: its process ends without writing the index.
            edit_every_file(big, "edited again")
            written = os.stat(db).st_mtime_ns
            [index_process] = server_processes(big, "index")
            with pytest.raises(MCPError, match="timed out"):
                await session.call_tool("index_repository", {}, read_timeout_seconds=1.0)
            await wait_until(lambda: index_process not in server_processes(big, "index"))
            assert os.stat(db).st_mtime_ns == written
            # The next run is admitted once the abandoned one has let go, in a fresh index process.
            with anyio.fail_after(60):
                while True:
                    is_error, text = await call(session, "index_repository")
                    if not is_error:
                        break
                    assert "Pipeline busy" in text, text
                    await anyio.sleep(0.1)
            stats = json.loads(text)
            assert stats["node_count"] == 3000 * 51 + 41 and stats["files_parsed"] == 3000
        remove_database(db)

    run(scenario)


def test_the_extraction_cache_is_warm_from_the_start(make_repo, unique_name):
    """An index made before the server started: its first refresh after an
    edit parses the edited file alone, and the warm-up left the database as
    it was."""
    root = make_repo(generated_repository(60))
    project.index(str(root))
    db = project.database_path(root)
    written = os.stat(db).st_mtime_ns

    async def scenario():
        async with connect(root) as session:
            await warmed_up(session)
            assert os.stat(db).st_mtime_ns == written
            (root / "pkg3" / "m3.py").write_text("def edited():\n    return 0\n")
            found = await results(session, "search_nodes", query="edited")
            assert [n["name"] for n in found] == ["edited"]
            last_run = (await answer(session, "index_status"))["last_run"]
            assert (last_run["files_parsed"], last_run["files_reused"]) == (1, 59), last_run
        remove_database(db)

    run(scenario)


def test_unreadable_files_are_skipped_and_listed(make_repo, unique_name):
    root = make_repo({"app/good.py": "def good():\n    return 1\n", "app/latin1.py": b"s = '\xe9t\xe9'\n"})

    async def scenario():
        async with connect(root) as session:
            stats = await answer(session, "index_repository")
            assert [entry["path"] for entry in stats["skipped"]] == ["app/latin1.py"], stats
            assert stats["skipped"][0]["reason"]
            status = await answer(session, "index_status")
            assert status["last_run"]["skipped"] == stats["skipped"]
            assert [n["name"] for n in await results(session, "search_nodes", query="good", label="Function")] == ["good"]
        remove_database(project.database_path(root))

    run(scenario)


def test_the_cache_directory_can_be_chosen(shop, tmp_path):
    root, p = shop
    chosen = tmp_path / "chosen-cache"

    async def scenario():
        async with connect(root, "--cache-dir", str(chosen)) as session:
            await answer(session, "index_repository")
            [listed] = await results(session, "list_projects")
            assert listed["db_path"] == project.database_path(root, chosen)
            assert os.path.dirname(listed["db_path"]) == str(chosen)
            assert [n["name"] for n in await results(session, "search_nodes", query="register")] == ["register"]
            # The default directory is left alone.
            assert not os.path.exists(project.database_path(root))
            is_error, text = await call(session, "list_projects", cache_dir=str(tmp_path))
            assert is_error and f"is not the cache directory {chosen}" in text

    run(scenario)


# ---------------------------------------------------------------------------
# Answers an agent can read: pages, caps, compact rows, the module's document on request

TEXT_LIMIT = 64 * 1024
U32_MAX = 2**32 - 1
BIG_BODY = "def big():\n" + "".join(f"    x{k} = {k}  # {'y' * 60}\n" for k in range(2000)) + "    return 0\n"
# Names on which a back reference outgrows the module's matching bounds.
BOMB_NAMES = "def " + "a" * 60 + "_():\n    pass\n\ndef aa_():\n    pass\n"


def crowded_repository(files=300, functions=10):
    """Thousands of nodes: files in directories of their own (more directories
    than an answer lists), one function of a 160 KB body, names that defeat a
    back-reference pattern, translations that the overview sets aside, and
    one file that calls much more than the others."""

    def body(i):
        return "".join(f"def c{i}_f{j}(x):\n    return c{i}_f{(j + 1) % functions}(x)\n\n" for j in range(functions))

    repo = {f"d{i:03}/c{i}.py": body(i) for i in range(files)}
    repo["core/hub.py"] = "def hub(x):\n" + "".join(f"    c{i}_f0(x)\n" for i in range(40)) + "\n" + "".join(
        f"def hub_{k}(x):\n    return hub(x)\n\n" for k in range(20))
    repo.update({f"locale/l{i}/strings.py": body(1000 + i) for i in range(3)})
    repo.update({"big.py": BIG_BODY, "bomb.py": BOMB_NAMES})
    return repo


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    root = tmp_path_factory.mktemp("crowded") / ("crowded" + uuid.uuid4().hex[:12])
    for rel, text in crowded_repository().items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    project.index(str(root))
    db = project.database_path(root)
    yield root, db
    remove_database(db)


async def capped(session, tool, **arguments):
    """A capped answer: its text within 64 KB, parsed."""
    is_error, text = await call(session, tool, **arguments)
    assert not is_error, text
    assert len(text.encode()) <= TEXT_LIMIT, (tool, len(text.encode()))
    return json.loads(text)


async def every_page(session, tool, **arguments):
    """The entries of all pages of a list tool, read by following next, and the pages."""
    read, pages, offset = [], [], 0
    while True:
        page = await capped(session, tool, offset=offset, **arguments)
        assert page["offset"] == offset
        read += page["results"]
        pages.append(page)
        if not page["more"]:
            return read, pages
        assert page["truncated"] and page["shown"] > 0
        assert page["next"].startswith(f"call again with offset={offset + page['shown']}")
        offset += page["shown"]


def test_lists_come_in_pages_that_read_back_the_whole(crowded):
    import mivora_py

    root, db = crowded
    everything = json.loads(mivora_py.search_nodes(db, "", limit=U32_MAX))
    start = f"{root.name}::d007/c7.py::c7_f3"
    whole_trace = json.loads(mivora_py.trace_fan(db, start, "both", 6))
    assert len(everything) > 3000 and len(whole_trace) > 1000

    async def scenario():
        async with connect(root) as session:
            first = await capped(session, "search_nodes", query="")
            # Cut by the entry cap, with the whole count.
            assert (first["shown"], first["truncated"], first["more"]) == (200, True, True)
            assert (first["total"], first["left_out"]) == (len(everything), len(everything) - 200)
            assert first["next"] == "call again with offset=200 (or a larger limit)"
            assert first["results"] == everything[:200]

            # A large limit: cut by the size instead, and paging reads everything once, in order,
            # every page with the same total.
            found, pages = await every_page(session, "search_nodes", query="", limit=100000)
            assert found == everything and len(pages) > 3
            assert {page["total"] for page in pages} == {len(everything)} and pages[-1]["left_out"] == 0
            # The filters still apply to every page.
            methods, _ = await every_page(session, "search_nodes", query="c1", label="Function", limit=150)
            assert methods == _graph.search_nodes_ranked(db, "c1", label="Function", limit=U32_MAX)
            assert {n["qualified_name"] for n in methods} == {
                n["qualified_name"] for n in json.loads(mivora_py.search_nodes(db, "c1", label="Function",
                                                                              limit=U32_MAX))}

            # Following every edge type, the pages read back the module's trace.
            def visit(entries):
                return [(e["node"]["qualified_name"], e["depth"]) for e in entries]

            traced, pages = await every_page(session, "trace_fan", function_name=start, depth=6, edges=["all"])
            assert visit(traced) == visit(whole_trace)
            assert {page["total"] for page in pages} == {len(whole_trace)}
            # By default containment is counted, not followed.
            default = await capped(session, "trace_fan", function_name=start, depth=6)
            assert "CONTAINS_FILE" in default["left_out_by_edge_type"]
            assert all(e["edge"] is None or e["edge"]["edge_type"] == "CALLS" for e in default["results"])

            # raw: the module's document, whole and uncapped, its own limit and defaults included.
            for arguments, document in [
                ({"tool": "search_nodes", "query": ""}, mivora_py.search_nodes(db, "")),
                ({"tool": "search_nodes", "query": "", "limit": U32_MAX}, json.dumps(everything)),
                ({"tool": "trace_fan", "function_name": start, "depth": 6}, json.dumps(whole_trace)),
                ({"tool": "get_architecture"}, mivora_py.get_architecture(db, root.name)),
            ]:
                tool = arguments.pop("tool")
                assert await answer(session, tool, raw=True, **arguments) == json.loads(document), tool
            is_error, text = await call(session, "trace_fan", function_name=start, raw=True, offset=200)
            assert is_error and "raw=true answers the module's whole document, without them" in text

    run(scenario)


def at(node):
    """Where a compact row places a node: file:line, the file alone for a file, null without a file."""
    if node["file_path"] is None:
        return None
    return f"{node['file_path']}:{node['line_start']}" if node["line_start"] else node["file_path"]


def test_compact_rows_hold_many_more_entries_per_answer(crowded):
    import mivora_py

    root, db = crowded
    everything = json.loads(mivora_py.search_nodes(db, "", limit=U32_MAX))
    start = f"{root.name}::d007/c7.py::c7_f3"

    async def scenario():
        async with connect(root) as session:
            full = await capped(session, "search_nodes", query="", limit=100000)
            compact = await capped(session, "search_nodes", query="", compact=True)
            assert compact["columns"] == ["qualified_name", "label", "at"]
            assert compact["shown"] >= 2 * full["shown"] and compact["total"] == full["total"] == len(everything)
            assert compact["results"] == [[n["qualified_name"], n["label"], at(n)]
                                          for n in everything[:compact["shown"]]]
            rows, pages = await every_page(session, "search_nodes", query="", compact=True)
            assert len(rows) == len(everything) and {page["total"] for page in pages} == {len(everything)}

            fan = await capped(session, "trace_fan", function_name=start, depth=6, edges=["all"], compact=True)
            assert fan["columns"] == ["qualified_name", "at", "depth", "direction", "edge_type", "confidence"]
            assert fan["results"][0] == [start, "d007/c7.py:10", 0, None, None, None]
            call_row = next(row for row in fan["results"] if row[4] == "CALLS")
            assert call_row[3] in ("outbound", "inbound") and 0.5 <= call_row[5] <= 1.0
            full_fan = await capped(session, "trace_fan", function_name=start, depth=6, edges=["all"],
                                    limit=100000)
            assert fan["shown"] >= 3 * full_fan["shown"], (fan["shown"], full_fan["shown"])
            assert [row[0] for row in fan["results"][:full_fan["shown"]]] == [
                e["node"]["qualified_name"] for e in full_fan["results"]]

            path = await capped(session, "trace_path", from_qn="hub_3", to_qn="c5_f2", compact=True)
            assert [row[0].split("::")[-1] for row in path["results"]] == ["hub_3", "hub", "c5_f0", "c5_f1",
                                                                          "c5_f2"]

    run(scenario)


def test_long_documents_and_entries_are_cut_with_a_note(crowded):
    import mivora_py

    root, db = crowded
    big = f"{root.name}::big.py::big"

    async def scenario():
        async with connect(root) as session:
            snippet = await capped(session, "get_snippet", qualified_name=big, context_lines=0)
            kept = snippet["content"].split("… [")[0]
            assert snippet["truncated"] and snippet["cut_characters"] == {"content": len(BIG_BODY) - 1 - len(kept)}
            assert BIG_BODY.startswith(kept) and len(kept) > 50000
            whole = await answer(session, "get_snippet", qualified_name=big, context_lines=0, raw=True)
            assert whole == json.loads(mivora_py.get_snippet(db, big, str(root), 0))

            # One entry larger than an answer: shown with its body cut, and the page still moves on.
            fan = await capped(session, "trace_fan_with_body", function_name="big", direction="inbound", depth=1,
                               include_body=True, edges=["all"])
            assert [e["node"]["name"] for e in fan["results"]][:1] == ["big"] and fan["truncated"]
            assert "more characters; raw=true gives them]" in fan["results"][0]["body"]
            assert fan["next"] == "call again with offset=1"
            rest = await capped(session, "trace_fan_with_body", function_name="big", direction="inbound", depth=1,
                                include_body=True, edges=["all"], offset=1)
            assert [e["node"]["label"] for e in rest["results"]] == ["File"] and not rest["more"]

    run(scenario)


def test_the_architecture_is_ranked_as_mivora_arch_ranks_it(crowded):
    root, db = crowded

    async def scenario():
        async with connect(root) as session:
            overview = await capped(session, "get_architecture")
            assert overview["project_name"] == root.name and overview["languages"] == ["Python"]
            # The file that holds and makes the most calls first, not the first in name order.
            assert overview["files"][0] == {"path": "core/hub.py", "definitions": 21, "calls": 60, "called": 20}
            assert overview["directories"][0]["path"] == "core"
            assert (len(overview["files"]), len(overview["directories"])) == (20, 10)
            assert overview["files_total"] == 303 and overview["directories_total"] == 302
            # Translations are set aside and counted.
            assert overview["set_aside"] == {"locale": 3}
            assert not any(f["path"].startswith("locale/") for f in overview["files"])
            everything = await capped(session, "get_architecture", top_files=400, top_directories=0,
                                      include_set_aside=True)
            assert everything["files_total"] == 306 and "set_aside" not in everything
            assert everything["directories"] == [] and len(everything["files"]) == 200
            assert everything["truncated"] is True and everything["left_out"] == {"files": 106}

    run(scenario)


def test_name_pattern_errors_are_tool_errors(crowded):
    root, _ = crowded
    cli = subprocess.run([server_parameters(root).command, "search", "--pattern", "(", "--repo", str(root)],
                         capture_output=True, text=True, timeout=60)
    reason = cli.stderr.strip().split("--pattern: ")[1]  # missing ), unterminated subpattern at position 0

    async def scenario():
        async with connect(root) as session:
            for raw in (False, True):
                for pattern, message in [("(", f"invalid regular expression for name_pattern: {reason}"),
                                         ("x{2,1}", "invalid regular expression for name_pattern: "),
                                         (r"^(a|aa)+\1$", "name pattern too complex")]:
                    is_error, text = await call(session, "search_nodes", query="", name_pattern=pattern, raw=raw)
                    assert is_error and message in text, (pattern, raw, text)
                # A pattern Python rejects but the module honours is not refused.
                found = await answer(session, "search_nodes", query="", name_pattern=r"^c1_f\d\z", raw=raw)
                assert len(found if raw else found["results"]) == 10, found

    run(scenario)


# ---------------------------------------------------------------------------
# Paths the tools may open


def file_states(paths):
    """{path: bytes or None} of the files and their side files, to see that nothing touched them."""
    states = {}
    for path in paths:
        for suffix in ("", "-journal", "-wal", "-shm"):
            try:
                with open(f"{path}{suffix}", "rb") as f:
                    states[f"{path}{suffix}"] = f.read()
            except FileNotFoundError:
                states[f"{path}{suffix}"] = None
    return states


@pytest.fixture
def outside(tmp_path, unique_name):
    """Things outside the server's root and the cache directory: a repository,
    a text file, a place for a real project database, and links to them from
    the cache directory; all removed afterwards."""
    cache = project.cache_directory()
    os.makedirs(cache, exist_ok=True)
    place = tmp_path / "outside"
    repo = place / (unique_name + "_secret")
    repo.mkdir(parents=True)
    (repo / "secret.py").write_text("def secret():\n    return 'do not read'\n")
    notes = place / "notes.txt"
    notes.write_bytes(b"plain text, not a database\n" * 50)
    cache_link = os.path.join(cache, unique_name + "_link.gstore")
    cache_subdir = os.path.join(cache, unique_name + "_dir")
    os.makedirs(cache_subdir)
    nested = os.path.join(cache_subdir, "nested.gstore")
    with open(nested, "wb") as f:
        f.write(b"\0" * 4096)
    os.symlink(notes, cache_link)
    repo_db = project.database_path(repo)
    yield {"place": place, "repo": repo, "repo_db": repo_db, "notes": notes, "database": place / "copy.gstore",
           "cache_link": cache_link, "nested": nested, "module_db": os.path.join(project.MODULE_CACHE_DIR,
                                                                                 unique_name + ".gstore")}
    os.unlink(cache_link)
    shutil.rmtree(cache_subdir)
    remove_database(repo_db)


def test_paths_outside_the_root_and_the_cache_are_refused(shop, outside):
    root, p = shop
    db = project.database_path(root)
    os.symlink(outside["repo"], root / "link_out")
    beyond_root = "path {!r} lies outside the server's root"
    not_in_cache = "db_path {!r} is not a project database of the cache directory"
    repository_cases = [
        os.path.relpath(outside["repo"], root), str(outside["repo"]), "link_out", "link_out/.",
        f"app/../{os.path.relpath(outside['repo'], root)}", "~",
    ]
    stray = os.path.join(project.cache_directory(), "..", p + ".gstore")
    database_cases = [
        str(outside["notes"]), str(outside["database"]), os.path.relpath(outside["notes"], root),
        outside["cache_link"], outside["nested"], stray, outside["module_db"],
    ]
    watched = [outside["notes"], outside["database"], outside["nested"], outside["repo_db"], stray]

    async def scenario():
        async with connect(root, "--allow-delete") as session:
            await answer(session, "index_repository")
            shutil.copyfile(db, outside["database"])  # a real database, outside the cache
            untouched = file_states(watched)

            for given in repository_cases:
                for tool, arguments in [
                    ("get_snippet", {"qualified_name": f"{p}::app/models.py::store", "repo_path": given}),
                    ("detect_changes", {"repo_path": given}),
                    ("trace_fan_with_body", {"function_name": "save", "repo_path": given, "db_path": db,
                                             "include_body": True}),
                ]:
                    is_error, text = await call(session, tool, **arguments)
                    assert is_error and beyond_root.format(given) in text, (tool, given, text)
                is_error, text = await call(session, "index_repository", path=given)
                assert is_error and "index_repository indexes only the server's repository" in text, (given, text)

            for given in database_cases:
                for tool, arguments in [
                    ("search_nodes", {"query": ""}), ("index_status", {}), ("get_graph_schema", {}),
                    ("trace_fan", {"function_name": "x"}), ("get_architecture", {}), ("delete_project", {}),
                ]:
                    is_error, text = await call(session, tool, db_path=given, **arguments)
                    assert is_error and not_in_cache.format(given) in text, (tool, given, text)
            for tool, arguments in [("list_projects", {}), ("search_all_projects", {"query": "x"})]:
                for directory in (outside["place"], project.MODULE_CACHE_DIR):
                    is_error, text = await call(session, tool, cache_dir=str(directory), **arguments)
                    assert is_error and "is not the cache directory" in text, (tool, text)

            # Nothing outside was written, converted, deleted or indexed; inside, all still works.
            assert file_states(watched) == untouched
            assert os.path.islink(outside["cache_link"])
            assert await results(session, "detect_changes", repo_path="app/..") == []
            assert (await answer(session, "index_status", db_path=db))["indexed"] is True

    run(scenario)


def test_allow_any_path_lifts_the_confinement_of_reads(shop, outside):
    root, p = shop
    for command in ([server_parameters(root).command, "mcp"], [sys.executable, "-m", "mivora.mcp_server"]):
        done = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
        assert "--allow-any-path" in done.stdout and "--cache-dir" in done.stdout

    async def scenario():
        async with connect(root, "--allow-any-path") as session:
            await answer(session, "index_repository")
            shutil.copyfile(project.database_path(root), outside["database"])
            found = await results(session, "search_nodes", query="save", db_path=str(outside["database"]))
            assert [n["name"] for n in found] == ["save"]
            snippet = await answer(session, "get_snippet", qualified_name=f"{p}::app/models.py::store",
                                   db_path=str(outside["database"]), repo_path=str(root), context_lines=0)
            assert snippet["content"] == "def store(user):\n    return user"
            # Reads only: the server still writes no database but its own.
            is_error, text = await call(session, "index_repository", path=str(outside["repo"]))
            assert is_error and "indexes only the server's repository" in text
            assert not os.path.exists(outside["repo_db"])

    run(scenario)


# ---------------------------------------------------------------------------
# Long queries run apart from the server


def dense_repository(files=300, functions=50, calls=60):
    """Functions that each call many others across files: a trace in both
    directions from any of them visits the whole graph and takes seconds."""

    def body(i):
        return "".join(
            f"def m{i}_f{j}(x):\n    return "
            + " + ".join(f"m{(i + k) % files}_f{(j + k) % functions}(x)" for k in range(1, calls + 1))
            + "\n\n"
            for j in range(functions))

    return {f"m{i}.py": body(i) for i in range(files)}


@pytest.fixture(scope="module")
def dense(tmp_path_factory):
    """The dense repository, indexed, and a small indexed neighbour whose
    database the long queries leave free."""
    base = tmp_path_factory.mktemp("dense")
    roots = []
    for name, files in (("dense", dense_repository()), ("small", SHOP)):
        root = base / (name + uuid.uuid4().hex[:12])
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        project.index(str(root))
        roots.append(root)
    yield roots[0], project.database_path(roots[1])
    for root in roots:
        remove_database(project.database_path(root))


def cpu_ticks(pid):
    """User and system time a process has used, in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return int(fields[11]) + int(fields[12])


def long_trace(root):
    # The module's whole trace (raw): every node of the dense graph, in seconds.
    return {"function_name": f"{root.name}::m5.py::m5_f3", "direction": "both", "depth": 100000, "raw": True}


async def while_a_query_process_works(root):
    """Returns once a query process of the server is using the processor: the long query has reached it."""
    ticks = {pid: cpu_ticks(pid) for pid in server_processes(root, "query")}
    await wait_until(lambda: any(cpu_ticks(pid) > used for pid, used in ticks.items()))


def test_cheap_calls_answer_while_a_long_query_runs(dense):
    root, small_db = dense

    async def scenario():
        async with connect(root) as session:
            await warmed_up(session)
            # A first query starts the query processes, so that the long one below does not wait for a start.
            assert len(await results(session, "search_nodes", query="", name_pattern="^m5_f3$")) == 1
            outcome = {}
            answered = []

            async def long_query():
                outcome["nodes"] = len(await answer(session, "trace_fan", **long_trace(root)))

            async with anyio.create_task_group() as group:
                group.start_soon(long_query)
                await while_a_query_process_works(root)
                for tool, arguments in [("index_status", {"db_path": small_db}), ("list_projects", {}),
                                        ("get_graph_schema", {"db_path": small_db}),
                                        ("index_status", {"db_path": small_db})]:
                    await answer(session, tool, **arguments)
                    answered.append((tool, "nodes" in outcome))

            assert outcome["nodes"] == 300 * 51 + 1  # every function and file, and the project
            # Each cheap call came back while the long query was still out.
            assert answered == [(tool, False) for tool, _ in answered], answered

    run(scenario)


def test_cancelled_and_crashed_queries_leave_the_server_serving(dense):
    root, small_db = dense

    async def scenario():
        async with connect(root, "--refresh", "off") as session:
            assert len(await results(session, "search_nodes", query="", name_pattern="^m5_f3$")) == 1
            [first] = server_processes(root, "query")

            # The client gives up: the process busy with the query is stopped.
            with pytest.raises(MCPError, match="timed out"):
                await session.call_tool("trace_fan", long_trace(root), read_timeout_seconds=0.5)
            await wait_until(lambda: first not in server_processes(root, "query"))
            assert (await answer(session, "index_status"))["indexed"] is True

            # The process dies under a query: a tool error, and the next query gets a fresh process.
            outcome = {}

            async def long_query():
                outcome["answer"] = await call(session, "trace_fan", **long_trace(root))

            async with anyio.create_task_group() as group:
                group.start_soon(long_query)
                await wait_until(lambda: server_processes(root, "query"))
                await while_a_query_process_works(root)
                for pid in server_processes(root, "query"):
                    os.kill(pid, signal.SIGKILL)
            is_error, text = outcome["answer"]
            assert is_error and "the query process ended before answering (killed by SIGKILL)" in text, text
            found = await results(session, "search_nodes", query="", name_pattern="^m7_f1$")
            assert [n["name"] for n in found] == ["m7_f1"]
            assert server_processes(root, "query")

        # The server's end ends its query and index processes.
        await wait_until(lambda: not server_processes(root, "query") and not server_processes(root, "index"))

    run(scenario)


def test_names_that_mean_several_nodes_are_errors_with_candidates(make_repo, unique_name):
    # save in twelve classes, each in its own file, all called from one place.
    files = {f"models/m{i:02}.py": f"class Model{i}:\n    def save(self):\n        pass\n" for i in range(12)}
    files["main.py"] = "def run(items):\n" + "".join(f"    items[{i}].save()\n" for i in range(12))
    root = make_repo(files)

    async def scenario():
        async with connect(root) as session:
            await answer(session, "index_repository")
            for tool, argument in (("trace_fan", "function_name"), ("get_snippet", "qualified_name")):
                is_error, text = await call(session, tool, **{argument: "save"})
                assert is_error and "'save' is ambiguous: 12 nodes match it; name one of them:" in text, text
                assert f"{unique_name}::models/m00.py::Model0.save  models/m00.py:2" in text
                assert "… and 2 more" in text
            # A name within its class means one of them.
            fan = await answer(session, "trace_fan", function_name="Model3.save", depth=1)
            assert fan["results"][0]["node"]["qualified_name"] == f"{unique_name}::models/m03.py::Model3.save"
            # Similar-name links and containment are counted, not followed, unless asked for.
            assert fan["left_out_by_edge_type"]["SIMILAR_TO"] == 11
            assert fan["left_out_by_edge_type"]["CONTAINS_FILE"] == 1
            linked = await answer(session, "trace_fan", function_name="Model3.save", depth=1,
                                  edges=["SIMILAR_TO"])
            assert len(linked["results"]) == 12
        remove_database(project.database_path(root))

    run(scenario)


# ---------------------------------------------------------------------------
# Answers are never silently stale

AUDIT = SHOP["app/models.py"] + "\ndef audit(user):\n    return user\n"


@pytest.mark.parametrize("mode", ["auto", "mark", "off"])
def test_answers_right_after_an_edit_follow_the_refresh_mode(shop, mode):
    root, p = shop

    async def scenario():
        async with connect(root, "--refresh", mode) as session:
            await answer(session, "index_repository")
            page = await answer(session, "search_nodes", query="audit")
            assert page["results"] == [] and "stale" not in page
            assert page["indexed_at"].endswith("+00:00") and 0 <= page["index_age_s"] < 600
            # The very next query sees the edit: the tree is compared with the index before every query.
            (root / "app" / "models.py").write_text(AUDIT)
            page = await answer(session, "search_nodes", query="audit")
            names = [node["name"] for node in page["results"]]
            architecture = await answer(session, "get_architecture")
            if mode == "auto":
                assert names == ["audit"] and "stale" not in page and "stale" not in architecture
                assert await results(session, "detect_changes") == []
                (root / "app" / "models.py").write_text(SHOP["app/models.py"])
                snippet = await call(session, "get_snippet", qualified_name="audit")
                assert snippet[0] and "no node named 'audit'" in snippet[1], snippet
            elif mode == "mark":
                assert names == []
                assert page["stale"] == {"changed": ["app/models.py"], "hint": "call index_repository to refresh"}
                assert architecture["stale"]["changed"] == ["app/models.py"]
                await answer(session, "index_repository")
                page = await answer(session, "search_nodes", query="audit")
                assert [node["name"] for node in page["results"]] == ["audit"] and "stale" not in page
            else:
                assert names == [] and "stale" not in page and "stale" not in architecture
                assert [c["path"] for c in await results(session, "detect_changes")] == ["app/models.py"]
            assert "index_age_s" in architecture

    run(scenario)


def test_other_databases_are_not_refreshed(shop, make_repo, unique_name):
    root, p = shop
    other = make_repo(SHOP, name=unique_name + "other")
    project.index(str(other))
    (other / "app" / "models.py").write_text(AUDIT)
    other_db = project.database_path(other)

    async def scenario():
        async with connect(root, "--refresh", "auto") as session:
            page = await answer(session, "search_nodes", query="audit", db_path=other_db)
            assert page["results"] == [] and "stale" not in page and "index_age_s" in page
        remove_database(other_db)

    run(scenario)


def test_other_tools_answer_while_an_auto_refresh_runs(make_repo, unique_name):
    root = make_repo(generated_repository(2000), name=unique_name + "_refreshed")
    db = project.database_path(root)
    build_file = db + ".tmp"

    async def scenario():
        async with connect(root, "--refresh", "auto") as session:
            await answer(session, "index_repository")
            (root / "pkg0" / "m0.py").write_text("def edited():\n    return 0\n")
            finished = anyio.Event()
            found = {}

            async def query():
                found["page"] = await answer(session, "search_nodes", query="edited")
                finished.set()

            async with anyio.create_task_group() as group:
                group.start_soon(query)
                with anyio.fail_after(60):
                    while not os.path.exists(build_file) and not finished.is_set():
                        await anyio.sleep(0.005)
                # The query waits for its refresh; the server answers the rest meanwhile.
                status = await answer(session, "index_status")
                assert not finished.is_set()
                assert status["indexed"] is True
                assert [c["path"] for c in await results(session, "detect_changes")] == ["pkg0/m0.py"]
                assert any(p["db_path"] == db for p in await results(session, "list_projects"))
            assert [node["name"] for node in found["page"]["results"]] == ["edited"]
        remove_database(db)

    run(scenario)


def test_search_all_projects_pages_rows_marked_with_their_project(make_repo, unique_name, tmp_path):
    """Three projects' databases in a directory of their own (the cache
    directory's only by --allow-any-path): rows in search order, each with
    its project and database; pages with the same total; compact rows; the
    whole answer with raw=true."""
    place = tmp_path / "databases"
    place.mkdir()
    projects = []
    for tag in ("c", "a", "b"):
        name = f"{tag}{unique_name}"
        root = make_repo({"m.py": f"def shared_{unique_name}():\n    return 1\n"}, name=name)
        project.index(str(root), db_path=str(place / f"{name}.gstore"))
        projects.append(name)
    projects.sort()

    async def scenario():
        async with connect(place) as session:
            is_error, text = await call(session, "search_all_projects", query="x", cache_dir=str(place))
            assert is_error and "is not the cache directory" in text
        async with connect(place, "--allow-any-path") as session:
            query = {"query": f"shared_{unique_name}", "cache_dir": str(place), "label": "Function"}
            rows = await results(session, "search_all_projects", **query)
            assert [(r["project"], r["node"]["qualified_name"], r["db_path"]) for r in rows] == [
                (p, f"{p}::m.py::shared_{unique_name}", str(place / f"{p}.gstore")) for p in projects]
            page = await answer(session, "search_all_projects", limit=2, **query)
            assert [r["project"] for r in page["results"]] == projects[:2]
            assert page["truncated"] is True and page["next"].startswith("call again with offset=2")
            assert page["projects_searched"] == 3 and page["total"] == 3
            last = await answer(session, "search_all_projects", limit=2, offset=2, **query)
            assert last["total"] == 3 and last["more"] is False
            compact = await answer(session, "search_all_projects", compact=True, **query)
            assert compact["columns"] == ["db_path", "qualified_name", "label", "at"]
            assert compact["results"][0] == [str(place / f"{projects[0]}.gstore"),
                                             f"{projects[0]}::m.py::shared_{unique_name}", "Function", "m.py:1"]
            whole = await answer(session, "search_all_projects", query="", cache_dir=str(place),
                                 label="Project", raw=True)
            assert [r["project"] for r in whole["results"]] == projects and whole["failures"] == []

    run(scenario)

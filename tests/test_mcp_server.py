"""The MCP server as an agent meets it: started as a child process over stdio
and driven through the SDK's own client."""
import json
import os
import shutil
import subprocess
import signal
import sys
import time
import uuid
from contextlib import asynccontextmanager

import anyio
import pytest
from mcp import ClientSession, MCPError, StdioServerParameters, stdio_client

CACHE_DIR = "/tmp/mivora"

MODELS = (
    "class User:\n"                      # 1
    "    def __init__(self, name):\n"    # 2
    "        self.name = name\n"         # 3
    "\n"                                 # 4
    "    def save(self):\n"              # 5
    "        validate(self.name)\n"      # 6
    "        return store(self)\n"       # 7
    "\n"                                 # 8
    "def validate(name):\n"              # 9
    "    if not name:\n"                 # 10
    "        raise ValueError('empty')\n"  # 11
    "\n"                                 # 12
    "def store(user):\n"                 # 13
    "    return user\n"                  # 14
)
SERVICE = "from app.models import User\n\ndef register(name):\n    return User(name).save()\n"
SHOP = {"app/models.py": MODELS, "app/service.py": SERVICE}

TOOLS = {
    "index_repository", "search_nodes", "trace_fan", "trace_fan_with_body", "trace_path", "get_snippet",
    "get_architecture", "detect_changes", "index_status", "get_graph_schema", "list_projects",
    "search_all_projects",
}


def server_parameters(repo, *options):
    """How the tests start the server."""
    mivora = os.path.join(os.path.dirname(sys.executable), "mivora")
    return StdioServerParameters(command=mivora, args=["mcp", "--repo", str(repo), *options])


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


def run(scenario):
    anyio.run(scenario)


@pytest.fixture
def shop(make_repo, unique_name):
    return make_repo(SHOP), unique_name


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
        assert props["list_projects"]["cache_dir"]["default"] == CACHE_DIR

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
    db = os.path.join(CACHE_DIR, p + ".gstore")

    async def scenario():
        async with connect(root) as session:
            assert (await answer(session, "index_status"))["indexed"] is False
            stats = await answer(session, "index_repository")
            assert (stats["project_name"], stats["node_count"]) == (p, 10)
            assert (await answer(session, "index_status"))["node_count"] == 10

            found = await results(session, "search_nodes", query="save")
            assert [n["qualified_name"] for n in found] == [f"{p}::app/models.py::User.save"]
            # An explicit database gives the same answer as the root's.
            assert await results(session, "search_nodes", query="save", db_path=db) == found
            assert [n["name"] for n in await results(session, "search_nodes", query="", label="Function")] == [
                "store", "validate", "register"]

            fan = await results(
                session, "trace_fan", function_name=f"{p}::app/models.py::User.save", direction="outbound", depth=1)
            assert [(e["node"]["name"], e["depth"]) for e in fan] == [("save", 0), ("validate", 1), ("store", 1)]
            with_body = await results(
                session, "trace_fan_with_body", function_name="validate", depth=0, include_body=True)
            assert with_body[0]["body"] == "def validate(name):\n    if not name:\n        raise ValueError('empty')"
            path = await results(
                session, "trace_path", from_qn=f"{p}::app/service.py::register",
                to_qn=f"{p}::app/models.py::validate")
            assert [e["node"]["name"] for e in path] == ["register", "save", "validate"]

            snippet = await answer(
                session, "get_snippet", qualified_name=f"{p}::app/models.py::store", context_lines=0)
            assert (snippet["line_start"], snippet["line_end"]) == (13, 14)
            assert snippet["content"] == "def store(user):\n    return user"

            architecture = await answer(session, "get_architecture")
            assert (architecture["project_name"], architecture["languages"]) == (p, ["Python"])
            assert "CALLS" in (await answer(session, "get_graph_schema"))["edge_types"]
            assert await results(session, "detect_changes") == []
            assert {"name": p, "db_path": db, "node_count": 10, "edge_count": stats["edge_count"]} in await results(
                session, "list_projects", limit=100000)

    run(scenario)


def test_errors_come_back_as_tool_errors(shop, tmp_path):
    root, p = shop
    db = os.path.join(CACHE_DIR, p + ".gstore")

    async def scenario():
        async with connect(root, "--allow-delete") as session:
            # Before the first index: an error, and no empty database left behind.
            is_error, text = await call(session, "search_nodes", query="save")
            assert is_error and f"No index at {db}: call index_repository first." in text
            assert not os.path.exists(db)
            assert (await answer(session, "delete_project")) is False

            await answer(session, "index_repository")
            # A snippet of a qualified name that is not in the index is null;
            # a trace from it is an error that names the nearest names.
            assert await answer(session, "get_snippet", qualified_name=f"{p}::app/models.py::missing") is None
            is_error, text = await call(session, "trace_fan", function_name=f"{p}::app/models.py::missing")
            assert is_error and f"no node named '{p}::app/models.py::missing'" in text, text
            is_error, text = await call(session, "trace_fan", function_name="regist")
            assert not is_error  # a unique part of a name still works
            is_error, text = await call(session, "trace_path", from_qn="regster", to_qn="store")
            assert is_error and "no node named 'regster'; nearest: register" in text, text

            bad_arguments = [
                ("search_nodes", {}, "query\n  Field required"),
                ("trace_fan", {"function_name": "x", "depth": -1}, "greater than or equal to 0"),
                ("trace_fan", {"function_name": "x", "direction": "sideways"}, "Input should be 'both'"),
                ("search_nodes", {"query": "", "limit": 4294967296}, "less than or equal to 4294967295"),
                ("get_snippet", {"qualified_name": 5}, "Input should be a valid string"),
                ("index_repository", {"mode": "Fast"}, "Input should be 'full' or 'fast'"),
            ]
            for tool, arguments, message in bad_arguments:
                is_error, text = await call(session, tool, **arguments)
                assert is_error and "validation error" in text and message in text, (tool, text)

            # The module's own failures keep its message.
            os.unlink(root / "app/models.py")
            is_error, text = await call(session, "get_snippet", qualified_name=f"{p}::app/models.py::store")
            assert is_error and text.endswith("IO error: No such file or directory (os error 2)"), text
            is_error, text = await call(session, "index_repository", path=str(root / "nowhere"))
            assert is_error and "No such file or directory (os error 2)" in text, text

            # Still serving, and the delete tool removes the database.
            assert (await answer(session, "index_status"))["indexed"] is True
            assert (await answer(session, "delete_project")) is True
            assert not os.path.exists(db)

    run(scenario)


def generated_repository(count):
    """count Python files of 50 functions that call each other. Every file
    names its functions apart: same names in many files would make the
    similarity pass quadratic in the file count."""

    def body(i):
        return "".join(f"def m{i}_f{j}(x):\n    return m{i}_f{(j + 1) % 50}(x) + h{j % 7}(x)\n\n" for j in range(50))

    return {f"pkg{i % 40}/m{i}.py": body(i) for i in range(count)}


def test_answers_while_indexing(make_repo, unique_name, shop):
    small, _ = shop
    big = make_repo(generated_repository(3000), name=unique_name + "_big")

    async def scenario():
        # The big repository is a sibling of the server's root.
        async with connect(small, "--allow-any-path") as session:
            await answer(session, "index_repository")
            progress = []
            started = anyio.Event()
            finished = anyio.Event()
            outcome = {}

            async def on_progress(value, total, message):
                progress.append((value, message))
                started.set()

            async def index_big():
                outcome["result"] = await session.call_tool(
                    "index_repository", {"path": str(big)}, progress_callback=on_progress)
                finished.set()
                started.set()  # a server that cannot answer during the run fails below, not by hanging

            async with anyio.create_task_group() as group:
                group.start_soon(index_big)
                await started.wait()
                # The server answers other requests while the run goes on.
                assert [n["name"] for n in await results(session, "search_nodes", query="register")] == ["register"]
                assert await answer(session, "index_status")
                # One index at a time, as inside the module.
                is_error, text = await call(session, "index_repository")
                assert is_error and "Pipeline busy — another index is running" in text
                assert not finished.is_set()

            result = outcome["result"]
            assert not result.is_error, result.content[0].text
            assert json.loads(result.content[0].text)["node_count"] == 3000 * 51 + 41
            values = [v for v, _ in progress]
            assert values == sorted(values) and f"indexing {big}" in progress[0][1]

            # A run the client gives up on is stopped: its process ends without writing an index,
            # and the next run is admitted.
            big_db = os.path.join(CACHE_DIR, big.name + ".gstore")
            os.unlink(big_db)
            # Every file edited: the index process parses them all again, as long as the first time.
            for path in big.rglob("*.py"):
                path.write_text(path.read_text() + "# edited\n")
            with pytest.raises(MCPError, match="timed out"):
                await session.call_tool("index_repository", {"path": str(big)}, read_timeout_seconds=1.0)
            # The next run is admitted once the abandoned one is stopped (a run
            # left to finish would have written the big index meanwhile).
            with anyio.fail_after(30):
                while True:
                    is_error, text = await call(session, "index_repository")
                    if not is_error:
                        break
                    assert "Pipeline busy" in text, text
                    await anyio.sleep(0.1)
            assert json.loads(text)["node_count"] == 10
            assert (await answer(session, "index_status", db_path=big_db))["indexed"] is False
            # The killed run's build file stays until the project's next run.
            if os.path.exists(big_db + ".tmp"):
                os.unlink(big_db + ".tmp")

    run(scenario)


# ---------------------------------------------------------------------------
# Answers an agent can read: pages, caps, the module's document on request

TEXT_LIMIT = 64 * 1024
U32_MAX = 2**32 - 1
BIG_BODY = "def big():\n" + "".join(f"    x{k} = {k}  # {'y' * 60}\n" for k in range(2000)) + "    return 0\n"
# Names on which a back reference outgrows the module's matching bounds.
BOMB_NAMES = "def " + "a" * 60 + "_():\n    pass\n\ndef aa_():\n    pass\n"


def crowded_repository(files=300, functions=10):
    """Thousands of nodes: files in directories of their own (more directories
    than an answer lists), one function of a 160 KB body, and names that
    defeat a back-reference pattern."""

    def body(i):
        return "".join(f"def c{i}_f{j}(x):\n    return c{i}_f{(j + 1) % functions}(x)\n\n" for j in range(functions))

    repo = {f"d{i:03}/c{i}.py": body(i) for i in range(files)}
    repo.update({"big.py": BIG_BODY, "bomb.py": BOMB_NAMES})
    return repo


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    import mivora_py

    root = tmp_path_factory.mktemp("crowded") / ("crowded" + uuid.uuid4().hex[:12])
    for rel, text in crowded_repository().items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    mivora_py.index_repository(str(root))
    db = os.path.join(CACHE_DIR, root.name + ".gstore")
    yield root, db
    remove_database(db)


async def capped(session, tool, **arguments):
    """A capped answer: its text within 64 KB, parsed."""
    is_error, text = await call(session, tool, **arguments)
    assert not is_error, text
    assert len(text.encode()) <= TEXT_LIMIT, (tool, len(text.encode()))
    return json.loads(text)


async def every_page(session, tool, **arguments):
    """The entries of all pages of a list tool, read by following next, and the last page."""
    read, offset = [], 0
    while True:
        page = await capped(session, tool, offset=offset, **arguments)
        assert page["offset"] == offset
        read += page["results"]
        if not page["more"]:
            return read, page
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
            # Cut by the entry cap: the total is not counted, only that more exist.
            assert (first["shown"], first["truncated"], first["more"]) == (200, True, True)
            assert "total" not in first and first["next"] == "call again with offset=200 (or a larger limit)"
            assert first["results"] == everything[:200]

            # A large limit: cut by the size instead, and paging reads everything once, in order.
            found, last = await every_page(session, "search_nodes", query="", limit=100000)
            assert found == everything and last["total"] == len(everything) and last["left_out"] == 0
            # The filters still apply to every page.
            methods, _ = await every_page(session, "search_nodes", query="c1", label="Function", limit=150)
            assert methods == json.loads(mivora_py.search_nodes(db, "c1", label="Function", limit=U32_MAX))

            # Following every edge type, the pages read back the module's trace.
            def visit(entries):
                return [(e["node"]["qualified_name"], e["depth"]) for e in entries]

            traced, last = await every_page(session, "trace_fan", function_name=start, depth=6, edges=["all"])
            assert visit(traced) == visit(whole_trace) and last["total"] == len(whole_trace)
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


def test_long_documents_and_entries_are_cut_with_a_note(crowded):
    import mivora_py

    root, db = crowded
    big = f"{root.name}::big.py::big"

    async def scenario():
        async with connect(root) as session:
            architecture = await capped(session, "get_architecture")
            assert len(architecture["packages"]) == 200 and architecture["left_out"] == {"packages": 100}
            assert architecture["truncated"] is True and architecture["languages"] == ["Python"]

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


def remove_database(db):
    for suffix in ("", "-journal"):
        if os.path.exists(db + suffix):
            os.unlink(db + suffix)


@pytest.fixture
def outside(tmp_path, unique_name):
    """Things outside the server's root and the cache directory: a repository,
    a text file, a place for a real project database, and links to them from
    the cache directory; all removed afterwards."""
    place = tmp_path / "outside"
    repo = place / (unique_name + "_secret")
    repo.mkdir(parents=True)
    (repo / "secret.py").write_text("def secret():\n    return 'do not read'\n")
    notes = place / "notes.txt"
    notes.write_bytes(b"plain text, not a database\n" * 50)
    cache_link = os.path.join(CACHE_DIR, unique_name + "_link.gstore")
    cache_subdir = os.path.join(CACHE_DIR, unique_name + "_dir")
    os.makedirs(cache_subdir)
    nested = os.path.join(cache_subdir, "nested.gstore")
    with open(nested, "wb") as f:
        f.write(b"\0" * 4096)
    os.symlink(notes, cache_link)
    repo_db = os.path.join(CACHE_DIR, repo.name + ".gstore")
    yield {"place": place, "repo": repo, "repo_db": repo_db, "notes": notes, "database": place / "copy.gstore",
           "cache_link": cache_link, "nested": nested}
    os.unlink(cache_link)
    shutil.rmtree(cache_subdir)
    remove_database(repo_db)


def test_paths_outside_the_root_and_the_cache_are_refused(shop, outside):
    root, p = shop
    db = os.path.join(CACHE_DIR, p + ".gstore")
    os.symlink(outside["repo"], root / "link_out")
    link_in = p + "_in"  # indexed below: a project name of its own
    os.symlink(root / "app", root / link_in)
    beyond_root = "path {!r} lies outside the server's root"
    not_in_cache = "db_path {!r} is not a project database of the cache directory"
    repository_cases = [
        os.path.relpath(outside["repo"], root), str(outside["repo"]), "link_out", "link_out/.",
        f"app/../{os.path.relpath(outside['repo'], root)}", "~",
    ]
    stray = os.path.join(CACHE_DIR, "..", p + ".gstore")
    database_cases = [
        str(outside["notes"]), str(outside["database"]), os.path.relpath(outside["notes"], root),
        outside["cache_link"], outside["nested"], stray,
    ]
    watched = [outside["notes"], outside["database"], outside["nested"], outside["repo_db"], stray]

    async def scenario():
        async with connect(root, "--allow-delete") as session:
            await answer(session, "index_repository")
            shutil.copyfile(db, outside["database"])  # a real database, outside the cache
            untouched = file_states(watched)

            for given in repository_cases:
                for tool, arguments in [
                    ("index_repository", {"path": given}),
                    ("get_snippet", {"qualified_name": f"{p}::app/models.py::store", "repo_path": given}),
                    ("detect_changes", {"repo_path": given}),
                    ("trace_fan_with_body", {"function_name": "save", "repo_path": given, "db_path": db,
                                             "include_body": True}),
                ]:
                    is_error, text = await call(session, tool, **arguments)
                    assert is_error and beyond_root.format(given) in text, (tool, given, text)

            for given in database_cases:
                for tool, arguments in [
                    ("search_nodes", {"query": ""}), ("index_status", {}), ("get_graph_schema", {}),
                    ("trace_fan", {"function_name": "x"}), ("get_architecture", {}), ("delete_project", {}),
                ]:
                    is_error, text = await call(session, tool, db_path=given, **arguments)
                    assert is_error and not_in_cache.format(given) in text, (tool, given, text)
            is_error, text = await call(session, "list_projects", cache_dir=str(outside["place"]))
            assert is_error and "is not the cache directory" in text

            # Nothing outside was written, converted, deleted or indexed; inside, all still works.
            assert file_states(watched) == untouched
            assert os.path.islink(outside["cache_link"])
            assert (await answer(session, "index_repository", path=link_in))["project_name"] == link_in
            assert await results(session, "detect_changes", repo_path="app/..") == []
            assert (await answer(session, "index_status", db_path=db))["indexed"] is True

    try:
        run(scenario)
    finally:
        remove_database(os.path.join(CACHE_DIR, link_in + ".gstore"))


def test_allow_any_path_lifts_the_confinement(shop, outside):
    root, p = shop
    for command in ([server_parameters(root).command, "mcp"], [sys.executable, "-m", "mivora.mcp_server"]):
        done = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
        assert "--allow-any-path" in done.stdout and "/tmp/mivora/<name>.gstore" in done.stdout

    async def scenario():
        async with connect(root, "--allow-any-path") as session:
            await answer(session, "index_repository")
            shutil.copyfile(os.path.join(CACHE_DIR, p + ".gstore"), outside["database"])
            found = await results(session, "search_nodes", query="save", db_path=str(outside["database"]))
            assert [n["name"] for n in found] == ["save"]
            snippet = await answer(session, "get_snippet", qualified_name=f"{p}::app/models.py::store",
                                   db_path=str(outside["database"]), repo_path=str(root), context_lines=0)
            assert snippet["content"] == "def store(user):\n    return user"
            assert (await answer(session, "index_repository", path=str(outside["repo"])))["node_count"] == 3
            assert os.path.isfile(outside["repo_db"])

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
    import mivora_py

    base = tmp_path_factory.mktemp("dense")
    roots = []
    for name, files in (("dense", dense_repository()), ("small", SHOP)):
        root = base / (name + uuid.uuid4().hex[:12])
        for rel, text in files.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        mivora_py.index_repository(str(root))
        roots.append(root)
    yield roots[0], os.path.join(CACHE_DIR, roots[1].name + ".gstore")
    for root in roots:
        remove_database(os.path.join(CACHE_DIR, root.name + ".gstore"))


def query_workers_of(root):
    """Ids of the query processes of the server for root."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"mivora._mcp_query_worker" in argv and str(root).encode() in argv:
            found.append(int(pid))
    return found


async def wait_until(condition, seconds=30):
    with anyio.fail_after(seconds):
        while not condition():
            await anyio.sleep(0.05)


def long_trace(root):
    # The module's whole trace (raw): every node of the dense graph, in seconds.
    return {"function_name": f"{root.name}::m5.py::m5_f3", "direction": "both", "depth": 100000, "raw": True}


def test_cheap_calls_answer_while_a_long_query_runs(dense):
    root, small_db = dense

    async def scenario():
        async with connect(root) as session:
            # A first query starts a query process, so that the long one below does not wait for a start.
            assert len(await results(session, "search_nodes", query="", name_pattern="^m5_f3$")) == 1
            outcome = {}

            async def long_query():
                started = time.monotonic()
                outcome["nodes"] = len(await answer(session, "trace_fan", **long_trace(root)))
                outcome["seconds"] = time.monotonic() - started

            delays = []
            async with anyio.create_task_group() as group:
                group.start_soon(long_query)
                await anyio.sleep(0.3)
                for tool, arguments in [("index_status", {"db_path": small_db}), ("list_projects", {}),
                                        ("get_graph_schema", {"db_path": small_db}),
                                        ("index_status", {"db_path": small_db})]:
                    asked = time.monotonic()
                    await answer(session, tool, **arguments)
                    delays.append(time.monotonic() - asked)
                answered_while_running = "nodes" not in outcome

            assert outcome["nodes"] == 300 * 51 + 1  # every function and file, and the project
            assert answered_while_running, outcome
            # Generous bounds: the machine is shared; held up behind the query, they would take seconds.
            assert outcome["seconds"] > 1.0, outcome
            assert max(delays) < 1.0, delays

    run(scenario)


def test_cancelled_and_crashed_queries_leave_the_server_serving(dense):
    root, small_db = dense

    async def scenario():
        async with connect(root) as session:
            assert len(await results(session, "search_nodes", query="", name_pattern="^m5_f3$")) == 1
            [first] = query_workers_of(root)

            # The client gives up: the process busy with the query is stopped.
            with pytest.raises(MCPError, match="timed out"):
                await session.call_tool("trace_fan", long_trace(root), read_timeout_seconds=0.5)
            await wait_until(lambda: first not in query_workers_of(root))
            assert (await answer(session, "index_status"))["indexed"] is True

            # The process dies under a query: a tool error, and the next query gets a fresh process.
            outcome = {}

            async def long_query():
                outcome["answer"] = await call(session, "trace_fan", **long_trace(root))

            async with anyio.create_task_group() as group:
                group.start_soon(long_query)
                await wait_until(lambda: query_workers_of(root))
                await anyio.sleep(0.3)
                for pid in query_workers_of(root):
                    os.kill(pid, signal.SIGKILL)
            is_error, text = outcome["answer"]
            assert is_error and "the query process ended before answering (killed by SIGKILL)" in text, text
            found = await results(session, "search_nodes", query="", name_pattern="^m7_f1$")
            assert [n["name"] for n in found] == ["m7_f1"]
            assert query_workers_of(root)

        # The server's end ends its query processes.
        await wait_until(lambda: not query_workers_of(root))

    run(scenario)


def test_names_that_mean_several_nodes_are_errors_with_candidates(make_repo, unique_name):
    # save in twelve classes, each in its own file, all called from one place.
    files = {f"models/m{i:02}.py": f"class Model{i}:\n    def save(self):\n        pass\n" for i in range(12)}
    files["main.py"] = "def run(items):\n" + "".join(f"    items[{i}].save()\n" for i in range(12))
    root = make_repo(files)

    async def scenario():
        async with connect(root) as session:
            await answer(session, "index_repository")
            is_error, text = await call(session, "trace_fan", function_name="save")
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

    run(scenario)


AUDIT = MODELS + "\ndef audit(user):\n    return user\n"


@pytest.mark.parametrize("mode", ["auto", "mark", "off"])
def test_answers_after_an_edit_follow_the_refresh_mode(shop, mode):
    root, p = shop

    async def scenario():
        async with connect(root, "--refresh", mode) as session:
            await answer(session, "index_repository")
            page = await answer(session, "search_nodes", query="audit")
            assert page["results"] == [] and "stale" not in page
            assert page["indexed_at"].endswith("+00:00") and 0 <= page["index_age_s"] < 600
            (root / "app" / "models.py").write_text(AUDIT)
            # Past the interval in which the server reuses its last look at the tree.
            await anyio.sleep(1.2)
            page = await answer(session, "search_nodes", query="audit")
            names = [node["name"] for node in page["results"]]
            architecture = await answer(session, "get_architecture")
            if mode == "auto":
                assert names == ["audit"] and "stale" not in page and "stale" not in architecture
                assert await results(session, "detect_changes") == []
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
    subprocess.run([os.path.join(os.path.dirname(sys.executable), "mivora"), "index", str(other)],
                   check=True, capture_output=True)
    (other / "app" / "models.py").write_text(AUDIT)
    other_db = os.path.join(CACHE_DIR, other.name + ".gstore")

    async def scenario():
        async with connect(root, "--refresh", "auto", "--allow-any-path") as session:
            page = await answer(session, "search_nodes", query="audit", db_path=other_db)
            assert page["results"] == [] and "stale" not in page and "index_age_s" in page

    run(scenario)


def test_other_tools_answer_while_an_auto_refresh_runs(make_repo, unique_name):
    root = make_repo(generated_repository(2000), name=unique_name + "_refreshed")
    build_file = os.path.join(CACHE_DIR, root.name + ".gstore.tmp")

    async def scenario():
        async with connect(root, "--refresh", "auto") as session:
            await answer(session, "index_repository")
            (root / "pkg0" / "m0.py").write_text("def edited():\n    return 0\n")
            await anyio.sleep(1.2)  # past the interval in which the server reuses its last look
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
                assert any(p["name"] == root.name for p in await results(session, "list_projects"))
            assert [node["name"] for node in found["page"]["results"]] == ["edited"]

def test_search_all_projects_pages_rows_marked_with_their_project(make_repo, unique_name, tmp_path):
    """Three projects' databases in a directory of their own (the cache
    directory's only by --allow-any-path): rows in search order, each with
    its project and database; pages; the whole answer with raw=true."""
    from mivora import _graph

    place = tmp_path / "databases"
    place.mkdir()
    projects = []
    for tag in ("c", "a", "b"):
        name = f"{tag}{unique_name}"
        root = make_repo({"m.py": f"def shared_{unique_name}():\n    return 1\n"}, name=name)
        _graph.index_with_workers(str(root), workers=1)
        shutil.move(_graph.database_path(str(root)), place / f"{name}.gstore")
        projects.append(name)
    projects.sort()

    async def scenario():
        async with connect(place) as session:
            is_error, text = await call(session, "search_all_projects", query="x", cache_dir=str(place))
            assert is_error and "is not the cache directory" in text
        async with connect(place, "--allow-any-path") as session:
            rows = await results(session, "search_all_projects", query=f"shared_{unique_name}",
                                 cache_dir=str(place), label="Function")
            assert [(r["project"], r["node"]["qualified_name"], r["db_path"]) for r in rows] == [
                (p, f"{p}::m.py::shared_{unique_name}", str(place / f"{p}.gstore")) for p in projects]
            page = await answer(session, "search_all_projects", query=f"shared_{unique_name}",
                                cache_dir=str(place), label="Function", limit=2)
            assert [r["project"] for r in page["results"]] == projects[:2]
            assert page["truncated"] is True and page["next"].startswith("call again with offset=2")
            assert page["projects_searched"] == 3
            whole = await answer(session, "search_all_projects", query="", cache_dir=str(place),
                                 label="Project", raw=True)
            assert [r["project"] for r in whole["results"]] == projects and whole["failures"] == []

    run(scenario)

"""The MCP server: the module's queries as tools over standard input and output.

Every tool is a thin layer over one function of mivora_py with the same
parameters and defaults; the database and repository paths default to those of
the repository the server was started for, whose database lies in the
package's cache directory (mivora.project). Other databases must lie in that
directory and repositories beneath the root unless the server was started
with --allow-any-path; the server writes only its own repository's database.
Answers are agent-sized (mivora.answers, mivora._mcp_answers): a list comes
back a page at a time, in an envelope that says what was left out, or in
compact rows; raw=true gives the module's document as it is. Long queries run
in a pool of worker processes, so that the server keeps answering. Every line
a client sends is answered (mivora._mcp_stdio), and oversized or malformed
arguments are refused before a tool runs (mivora._mcp_arguments). Needs the
optional dependency `mcp` (pip install .[mcp]).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import time
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from datetime import datetime, timezone
from typing import Annotated, Any, Literal

try:
    import anyio
    from mcp.server.mcpserver import Context, MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
    from pydantic import Field, ValidationError
except ImportError as exc:
    raise ImportError(f"the MCP server needs the optional dependency mcp (pip install .[mcp]): {exc}") from exc

import mivora_py

from mivora import _graph, answers
from mivora._mcp_answers import COMPACT_ENTRY_LIMIT, TOP_DIRECTORIES, TOP_FILES
from mivora._mcp_arguments import argument_problem, short_message, validation_message
from mivora._mcp_index import REFRESH_MODES, STALE_HINT, IndexRuns, call_in_worker
from mivora._mcp_stdio import quoted, stdio_streams
from mivora._mcp_workers import QueryWorkers
from mivora.answers import ENTRY_LIMIT, TEXT_LIMIT_BYTES
from mivora.project import cache_directory, database_path, project_name, repository_root
from mivora.retry import while_locked

# Query processes: as many long queries run at once; more wait for one.
QUERY_WORKERS = 2
ANY_PATH_FLAG = "--allow-any-path"
DATABASE_FILE_NAME = re.compile(r".+\.gstore")

from typing import TYPE_CHECKING  # noqa: E402

if TYPE_CHECKING:
    NodeLabel = str
    EdgeType = str
else:  # the names come from the C++ tables; a Literal takes them as one tuple
    NodeLabel = Literal[_graph.label_names()]
    EdgeType = Literal[tuple(stored for stored, _ in _graph.edge_types())]
UInt32 = Annotated[int, Field(ge=0, le=4294967295)]
Direction = Annotated[
    Literal["both", "outbound", "inbound"],
    Field(description='"outbound": what it calls or contains; "inbound": what reaches it.'),
]
Depth = Annotated[UInt32, Field(description="How many edges away to go.")]

DbPath = Annotated[str | None, Field(description="Project database; default: that of the server's repository.")]
DbPathOfRepo = Annotated[
    str | None,
    Field(description="Project database; default: that of repo_path if given, else of the server's repository."),
]
RepoPath = Annotated[
    str | None,
    Field(description="Repository root the source is read from; default: the server's repository."),
]
QualifiedName = Annotated[
    str, Field(description='Exact qualified name, as search_nodes reports it, e.g. "shop::app/models.py::User.save".')
]
Edges = Annotated[
    list[EdgeType | Literal["all"]] | None,
    Field(description=f"Edge types to follow (default {', '.join(_graph.DEFAULT_EDGES)}); [\"all\"] follows every "
                      "type. What is left out is counted by type in left_out_by_edge_type."),
]
MinConfidence = Annotated[
    float, Field(ge=0.0, le=1.0, description="Leave out CALLS edges resolved with less confidence (0.55 to 0.95).")
]
TracedName = Annotated[
    str,
    Field(description='A qualified name ("shop::app/models.py::User.save"), one relative to the project '
                      '("app/models.py::User.save"), a name within its class ("User.save") or a short name '
                      '("register"). A name that several nodes match is an error listing them; an unknown one '
                      "names the nearest names."),
]
Offset = Annotated[
    UInt32, Field(description="Entries to skip: the offset that a cut answer's next names, to read the next page.")
]
Limit = Annotated[
    UInt32 | None,
    Field(description=f"At most this many entries (default {ENTRY_LIMIT}, compact {COMPACT_ENTRY_LIMIT}); the "
                      f"answer stays within {TEXT_LIMIT_BYTES // 1024} KB of text whatever the limit."),
]
Compact = Annotated[
    bool,
    Field(description='One short row per entry instead of the whole node: the answer\'s "columns" name its fields '
                      "(qualified name, file:line and, for traces, depth, direction, edge type and confidence), "
                      "so that a page holds several times as many entries."),
]
Raw = Annotated[
    bool,
    Field(description="Answer the module's JSON document as it is, whole and uncapped (it can be very large); "
                      "offset and limit do not apply."),
]
# The filters of a search, in one project or across many.
NamePattern = Annotated[str | None, Field(description="Regular expression searched in the name.")]
MaxDegree = Annotated[UInt32 | None, Field(description="Only nodes with at most this many edges.")]
ExcludeEntryPoints = Annotated[
    bool | None, Field(description="Leave out main, __init__, test_* and Test* names and routes.")
]
Relationship = Annotated[EdgeType | None, Field(description="Only nodes with an edge of this type.")]

LIST_ANSWER = (
    f'Answers {{"results": [...], "offset", "shown", "truncated", "more", "total", "left_out", "next"}}: at most '
    f"{ENTRY_LIMIT} entries (limit) and {TEXT_LIMIT_BYTES // 1024} KB of text; a cut answer has "
    'truncated: true, the total (the same on every page) and left_out counts and next, which names the offset '
    "to call again with. compact=true answers short rows; raw=true answers the module's whole document instead."
)
FRESH_ANSWER = (
    "Answers about the server's own repository are checked against its files before every call: changed files "
    "are re-indexed first (or, as the server was started, named under stale)."
)
DOCUMENT_ANSWER = (
    f"At most {ENTRY_LIMIT} entries per list and {TEXT_LIMIT_BYTES // 1024} KB of text: a cut answer has "
    "truncated: true and says what it left out; raw=true answers the module's whole document."
)
RAW_REFUSED = "offset and limit page the capped answer; raw=true answers the module's whole document, without them"
COMPACT_REFUSED = "compact=true shapes the capped answer; raw=true answers the module's whole document, without it"
BODY_REFUSED = "compact rows hold no source: ask include_body=true without compact"


class ServerRoot:
    """The repository a server was started for, its database in the cache
    directory, and how tool paths resolve against them: repositories at or
    beneath the root, databases directly in the cache directory, each
    checked by its real path (so that neither ".." nor a symbolic link leads
    elsewhere) unless any_path lifts the check."""

    def __init__(self, repo: str, any_path: bool = False, cache_dir: str | None = None) -> None:
        self.repo = repository_root(repo)
        self.any_path = any_path
        self.real_repo = os.path.realpath(self.repo)
        self.cache = cache_directory(cache_dir)
        self.own_database = database_path(self.repo, self.cache)

    def absolute(self, given: str) -> str:
        """given made absolute against the root."""
        return repository_root(os.path.join(self.repo, os.path.expanduser(given)))

    def path(self, given: str | None) -> str:
        """A repository path argument made absolute against the root (the
        root itself when absent); one whose real path lies outside the root is
        refused."""
        if given is None:
            return self.repo
        path = self.absolute(given)
        if not self.any_path and not within(real_path(path, given), self.real_repo):
            raise ToolError(
                f"path {quoted(given)!r} lies outside the server's root {self.repo}; "
                f"only the root and what lies beneath it can be read (the server's {ANY_PATH_FLAG} lifts this)"
            )
        return path

    def index_target(self, given: str | None) -> None:
        """Refuses an index_repository path other than the root's: the server
        writes its own repository's database and no other."""
        if given is None or real_path(self.absolute(given), given) == self.real_repo:
            return
        raise ToolError(
            f"index_repository indexes only the server's repository {self.repo}; {quoted(given)!r} is another "
            "directory and nothing was indexed. To index it, start a server for it (mivora mcp --repo DIR) "
            "or run mivora index DIR."
        )

    def database(self, db_path: str | None, repo_path: str | None = None) -> str:
        """The database to read: the given one, else that of repo_path, else the root's."""
        if db_path is None and repo_path is None:
            return self.own_database
        db = database_path(self.path(repo_path), self.cache) if db_path is None else self.absolute(db_path)
        if self.any_path:
            return db
        real = real_path(db, db_path)
        if (os.path.dirname(real) != os.path.realpath(self.cache)
                or not DATABASE_FILE_NAME.fullmatch(os.path.basename(real))
                or (os.path.lexists(real) and not os.path.isfile(real))):
            shown = db if db_path is None else db_path
            raise ToolError(
                f"db_path {quoted(shown)!r} is not a project database of the cache directory: only files "
                f"{self.cache}/<name>.gstore can be opened (the server's {ANY_PATH_FLAG} lifts this)"
            )
        # The checked real path is opened, not the link that led to it.
        return real

    def indexed_database(self, db_path: str | None, repo_path: str | None = None) -> str:
        """As database(), but a missing file is an error: opening it would create
        an empty database and answer as if the repository held nothing."""
        db = self.database(db_path, repo_path)
        if not os.path.exists(db):
            raise ToolError(f"No index at {db}: call index_repository first.")
        return db

    def cache_directory(self, given: str | None) -> str:
        """The directory list_projects reads (default: the cache directory):
        only the cache directory, whose listing opens every database in it."""
        if given is None:
            return self.cache
        directory = self.absolute(given)
        if not self.any_path and real_path(directory, given) != os.path.realpath(self.cache):
            raise ToolError(
                f"cache_dir {quoted(given)!r} is not the cache directory {self.cache} "
                f"(the server's {ANY_PATH_FLAG} lifts this)"
            )
        return directory


def real_path(path: str, given: str | None) -> str:
    try:
        return os.path.realpath(path)
    except (ValueError, OSError) as exc:  # ValueError: a NUL byte, which no file name can hold
        raise ToolError(f"not a usable path: {quoted(str(given))!r} ({exc})") from None


def within(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip("/") + "/")


def entry_limit(limit: int | None, compact: bool = False) -> int:
    if limit is not None:
        return limit
    return COMPACT_ENTRY_LIMIT if compact else ENTRY_LIMIT


def refuse_paging(offset: int, limit: int | None = None, compact: bool = False) -> None:
    """raw=true answers the whole document: a page or a shape asked for with it is a mistake, not ignored."""
    if offset or limit is not None:
        raise ToolError(RAW_REFUSED)
    if compact:
        raise ToolError(COMPACT_REFUSED)


def module_error(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


async def call_module(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> str:
    """Runs one quick module function in a thread of the server, waiting while
    another reader holds the database; its failure becomes a tool error
    carrying the module's message."""
    try:
        # A cancelled call leaves the thread to finish on its own: nothing waits for its answer.
        answer = await anyio.to_thread.run_sync(lambda: while_locked(fn, *args, **kwargs), abandon_on_cancel=True)
    except Exception as exc:
        raise ToolError(module_error(exc)) from exc
    except mivora_py.InternalFault as exc:
        raise ToolError(module_error(exc)) from exc
    return answer if isinstance(answer, str) else json.dumps(answer)


def index_age(db: str) -> dict[str, Any]:
    """When the database was last written, and how long ago: the age of what an answer says."""
    try:
        written = os.stat(db).st_mtime
    except OSError:
        return {}
    return {"indexed_at": datetime.fromtimestamp(written, timezone.utc).isoformat(timespec="seconds"),
            "index_age_s": max(0, round(time.time() - written))}


def dated(db: str, stale: list[str], answer: str, raw: bool = False) -> str:
    """A shaped answer with the index's age, and the files changed since the
    index when they were not re-indexed; the module's raw document as it is."""
    if raw:
        return answer
    fields = index_age(db)
    if stale:
        fields["stale"] = answers.stale_note(stale, STALE_HINT)
    return answers.with_fields(answer, fields)


class GraphServer(MCPServer):
    """The SDK's server, with the arguments of every tool call checked
    before the tool runs, refusals in one short line, and every line of
    standard input answered."""

    async def call_tool(self, name: str, arguments: dict[str, Any], context: Any = None) -> Any:
        if self._tool_manager.get_tool(name) is None:
            raise ToolError(f"Unknown tool: {quoted(name, 100)}")
        problem = argument_problem(arguments)
        if problem is not None:
            raise ToolError(f"{name}: {problem}")
        try:
            return await super().call_tool(name, arguments, context)
        except ToolError as exc:
            if isinstance(exc.__cause__, ValidationError):
                raise ToolError(validation_message(name, exc.__cause__)) from None
            raise ToolError(short_message(str(exc), arguments)) from exc

    async def run_stdio_async(self) -> None:
        lowlevel = self._lowlevel_server
        async with stdio_streams() as (read_stream, write_stream):
            await lowlevel.run(read_stream, write_stream, lowlevel.create_initialization_options())


def build_server(repo: str, allow_delete: bool = False, any_path: bool = False,
                 refresh: str = "auto", cache_dir: str | None = None) -> MCPServer:
    """The server for the repository at repo, with its tools registered. Its
    query processes end with the server's run. refresh: what a query does
    when the repository changed since its index (REFRESH_MODES); cache_dir:
    the package's cache directory (default: cache_directory())."""
    root = ServerRoot(repo, any_path, cache_dir)
    workers = QueryWorkers(QUERY_WORKERS, root.repo)
    # One process for index runs, kept between them for its extraction cache.
    index_worker = QueryWorkers(1, root.repo, role="index")
    runs = IndexRuns(root.repo, root.own_database, refresh, workers, index_worker)

    @asynccontextmanager
    async def running(_server: MCPServer) -> AsyncIterator[None]:
        # Every process the pools started is stopped when the run ends.
        async with workers, index_worker, anyio.create_task_group() as group:
            group.start_soon(runs.warm)
            yield
            group.cancel_scope.cancel()

    server = GraphServer(
        name="mivora",
        version=mivora_py.__version__,
        instructions=(
            f"Code graph of the repository at {root.repo} (Python, JavaScript, TypeScript). "
            "Call index_repository once (answers about the repository are then kept fresh before every call), "
            "then find definitions with search_nodes and follow calls with trace_fan_with_body, "
            "trace_fan and trace_path; get_architecture gives a ranked overview. Answers are JSON; lists come a "
            f"page at a time (at most {ENTRY_LIMIT} entries and {TEXT_LIMIT_BYTES // 1024} KB) in an envelope "
            "whose next says how to read on; compact=true gives short rows, raw=true the index's own document."
        ),
        log_level="WARNING",
        lifespan=running,
    )
    register_tools(server, root, runs, workers, allow_delete)
    return server


class Registry:
    """Adds tools to a server, their descriptions with the note on the shape of their answers."""

    def __init__(self, server: MCPServer) -> None:
        self.server = server

    def add(self, fn: Callable[..., Any], *notes: str) -> Callable[..., Any]:
        # The answer is JSON text, not wrapped in a structured result.
        description = " ".join(" ".join([fn.__doc__ or "", *notes]).split())
        self.server.add_tool(fn, description=description, structured_output=False)
        return fn

    def tool(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is small: the module's document as it is."""
        return self.add(fn)

    def list_tool(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is a page of a list, in the envelope."""
        return self.add(fn, LIST_ANSWER)

    def fresh_list_tool(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """A list tool that reads the server's own index, kept fresh."""
        return self.add(fn, LIST_ANSWER, FRESH_ANSWER)

    def fresh_document_tool(self, fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is one document, cut when it is too long, read from the index kept fresh."""
        return self.add(fn, DOCUMENT_ANSWER, FRESH_ANSWER)


def register_tools(server: MCPServer, root: ServerRoot, runs: IndexRuns, workers: QueryWorkers,
                   allow_delete: bool) -> None:
    registry = Registry(server)
    register_index_tools(registry, root, runs, workers, allow_delete)
    register_search_tools(registry, root, runs, workers)
    register_trace_tools(registry, root, runs, workers)
    register_document_tools(registry, root, runs, workers)


def register_index_tools(registry: Registry, root: ServerRoot, runs: IndexRuns, workers: QueryWorkers,
                         allow_delete: bool) -> None:
    @registry.tool
    async def index_repository(
        ctx: Context,
        path: Annotated[
            str | None,
            Field(description="The server's repository (the default); any other directory is refused."),
        ] = None,
        mode: Annotated[
            Literal["full", "fast"], Field(description='"fast" skips more directories and files than "full".')
        ] = "full",
    ) -> str:
        """Index (or re-index) the server's repository into its code graph; call it before any other query. Files
        that cannot be read or are not UTF-8 are skipped and listed. Example: index_repository() answers
        {"project_name":"shop","node_count":11,"edge_count":15,"elapsed_ms":84,"files_parsed":2,"files_reused":0,
        "skipped":[]}; files_reused counts the files whose extraction the server kept from its last run."""
        root.index_target(path)
        return await runs.index(mode, ctx)

    @registry.list_tool
    async def detect_changes(
        db_path: DbPathOfRepo = None,
        repo_path: RepoPath = None,
        limit: Limit = None,
        offset: Offset = 0,
        raw: Raw = False,
    ) -> str:
        """List the source files added, modified or deleted on disk since the last index, to decide whether to call
        index_repository again. Example: detect_changes() answers no results when the index is current."""
        db, repo = root.indexed_database(db_path, repo_path), root.path(repo_path)
        if raw:
            refuse_paging(offset, limit)
            return await call_in_worker(workers, "detect_changes", db, repo)
        return await call_in_worker(workers, "changes_page", db, repo, offset, entry_limit(limit))

    @registry.tool
    async def index_status(db_path: DbPath = None) -> str:
        """Whether a project is indexed, and its node and edge counts; nothing is created. For the server's own
        repository also the start's warm-up run, the refresh mode and the files the last run skipped. Example:
        index_status() answers {"indexed":false,...} before the first index_repository."""
        db = root.database(db_path)
        answer = await call_module(mivora_py.index_status, db)
        return answers.with_fields(answer, runs.status()) if runs.own(db) else answer

    @registry.tool
    async def get_graph_schema(db_path: DbPath = None) -> str:
        """The node labels and edge types that occur in an indexed project, with its counts: the values that the
        label and relationship filters of search_nodes can find. Example: get_graph_schema()."""
        db = root.indexed_database(db_path)
        await runs.before_query(db)
        return await call_module(mivora_py.get_graph_schema, db)

    @registry.list_tool
    async def list_projects(
        cache_dir: Annotated[
            str | None, Field(description="Directory of project databases; default: the cache directory.")
        ] = None,
        limit: Limit = None,
        offset: Offset = 0,
        raw: Raw = False,
    ) -> str:
        """List the indexed projects of the cache directory (their names, repositories, database paths and
        sizes), to find the db_path of another repository. Example: list_projects()."""
        directory = root.cache_directory(cache_dir)
        if raw:
            refuse_paging(offset, limit)
            return await call_module(mivora_py.list_projects, directory)
        return await call_in_worker(workers, "mcp_projects_page", directory, offset, entry_limit(limit))

    if allow_delete:

        @registry.tool
        async def delete_project(db_path: DbPath = None) -> str:
            """Delete a project's database file; answers true when one was deleted, false when there was none.
            Example: delete_project() removes the index of the server's repository."""
            return await call_module(mivora_py.delete_project, root.database(db_path))


def search_filters(label: str | None, name_pattern: str | None, max_degree: int | None,
                   exclude_entry_points: bool | None, relationship: str | None) -> dict[str, Any]:
    return {"label": label, "name_pattern": name_pattern, "max_degree": max_degree,
            "exclude_entry_points": exclude_entry_points, "relationship": relationship}


def register_search_tools(registry: Registry, root: ServerRoot, runs: IndexRuns, workers: QueryWorkers) -> None:
    @registry.fresh_list_tool
    async def search_nodes(
        query: Annotated[str, Field(description="Text contained in the name or qualified name, any case; may be empty.")],
        db_path: DbPath = None,
        label: Annotated[NodeLabel | None, Field(description="Only nodes of this label.")] = None,
        limit: Annotated[
            UInt32 | None,
            Field(description=f"At most this many nodes (default {ENTRY_LIMIT}, compact {COMPACT_ENTRY_LIMIT}; "
                              "with raw=true the module's own limit, default 50); the answer stays within "
                              f"{TEXT_LIMIT_BYTES // 1024} KB of text whatever the limit."),
        ] = None,
        offset: Offset = 0,
        name_pattern: NamePattern = None,
        max_degree: MaxDegree = None,
        exclude_entry_points: ExcludeEntryPoints = None,
        relationship: Relationship = None,
        compact: Compact = False,
        raw: Raw = False,
    ) -> str:
        """Find functions, methods, classes, files and routes by part of their name, to learn their qualified names
        for the other tools; best matches first: the name itself, then in another letter case, then names that
        start with the query, then the rest (definitions before folders and files, each in qualified-name order;
        raw=true: the module's qualified-name order). Example: search_nodes(query="save", label="Method") finds
        "shop::app/models.py::User.save"."""
        db = root.indexed_database(db_path)
        stale = await runs.before_query(db)
        filters = search_filters(label, name_pattern, max_degree, exclude_entry_points, relationship)
        if raw:
            refuse_paging(offset, compact=compact)
            return await call_in_worker(workers, "search_whole", db, query, limit, filters)
        answer = await call_in_worker(workers, "mcp_search_page", db, query, offset, entry_limit(limit, compact),
                                      filters, compact)
        return dated(db, stale, answer)

    @registry.list_tool
    async def search_all_projects(
        query: Annotated[str, Field(description="Text contained in the name or qualified name, any case; may be empty.")],
        cache_dir: Annotated[
            str | None, Field(description="Directory of project databases; default: the cache directory.")
        ] = None,
        label: Annotated[NodeLabel | None, Field(description="Only nodes of this label.")] = None,
        limit: Limit = None,
        offset: Offset = 0,
        name_pattern: NamePattern = None,
        max_degree: MaxDegree = None,
        exclude_entry_points: ExcludeEntryPoints = None,
        relationship: Relationship = None,
        compact: Compact = False,
        raw: Annotated[
            bool,
            Field(description='Answer {"results": [...], "failures": [...]} whole and uncapped, at most limit '
                              "results (default 50); offset does not apply."),
        ] = False,
    ) -> str:
        """Search every indexed project at once, as search_nodes searches one: to find which repositories define or
        use a name. Each result is {"project", "db_path", "node"}, best matches first as in search_nodes (each
        group in qualified-name order, so grouped by project); pass its db_path to the other tools. Databases that could not be searched are listed under not_searched.
        Example: search_all_projects(query="save", label="Method")."""
        directory = root.cache_directory(cache_dir)
        filters = search_filters(label, name_pattern, max_degree, bool(exclude_entry_points), relationship)
        if raw:
            refuse_paging(offset, compact=compact)
            return await call_module(answers.projects_search_whole, directory, query, limit, filters)
        return await call_in_worker(workers, "mcp_projects_search_page", directory, query, offset,
                                    entry_limit(limit, compact), filters, compact)


def register_trace_tools(registry: Registry, root: ServerRoot, runs: IndexRuns, workers: QueryWorkers) -> None:
    @registry.fresh_list_tool
    async def trace_fan(
        function_name: TracedName,
        db_path: DbPath = None,
        direction: Direction = "both",
        depth: Depth = 3,
        edges: Edges = None,
        min_confidence: MinConfidence = 0.0,
        limit: Limit = None,
        offset: Offset = 0,
        compact: Compact = False,
        raw: Raw = False,
    ) -> str:
        """List the nodes within depth edges of one node, breadth first, along calls, routes, test links and
        co-changes by default (similar-name links and containment are counted, not followed: edges=["all"] follows
        them). Example: trace_fan(function_name="User.save", direction="outbound", depth=1) gives save and the
        functions it calls. raw=true gives the module's unfiltered trace of a qualified name."""
        db = root.indexed_database(db_path)
        stale = await runs.before_query(db)
        if raw:
            refuse_paging(offset, limit, compact)
            return await call_in_worker(workers, "trace_fan", db, function_name, direction=direction, depth=depth)
        answer = await call_in_worker(workers, "mcp_trace_page", db, function_name, offset,
                                      entry_limit(limit, compact), direction, depth, None, False, edges,
                                      min_confidence, compact)
        return dated(db, stale, answer)

    @registry.fresh_list_tool
    async def trace_fan_with_body(
        function_name: TracedName,
        db_path: DbPathOfRepo = None,
        repo_path: RepoPath = None,
        direction: Direction = "both",
        depth: Depth = 3,
        include_body: Annotated[bool, Field(description="Attach each node's source lines as body.")] = False,
        edges: Edges = None,
        min_confidence: MinConfidence = 0.0,
        limit: Limit = None,
        offset: Offset = 0,
        compact: Compact = False,
        raw: Raw = False,
    ) -> str:
        """Like trace_fan, and can attach each node's source: the quickest way to read a function together with its
        callees or callers. Bodies make entries long, so fewer fit a page.
        Example: trace_fan_with_body(function_name="register", direction="outbound", depth=1, include_body=true)."""
        db, repo = root.indexed_database(db_path, repo_path), root.path(repo_path)
        stale = await runs.before_query(db)
        if raw:
            refuse_paging(offset, limit, compact)
            return await call_in_worker(workers, "trace_fan_with_body", db, function_name, repo,
                                        direction=direction, depth=depth, include_body=include_body)
        if compact and include_body:
            raise ToolError(BODY_REFUSED)
        answer = await call_in_worker(workers, "mcp_trace_page", db, function_name, offset,
                                      entry_limit(limit, compact), direction, depth, repo, include_body, edges,
                                      min_confidence, compact)
        return dated(db, stale, answer)

    @registry.fresh_list_tool
    async def trace_path(
        from_qn: TracedName,
        to_qn: TracedName,
        db_path: DbPath = None,
        max_depth: Annotated[UInt32 | None, Field(description="Longest path looked for, in edges (default 5).")] = None,
        edges: Edges = None,
        min_confidence: MinConfidence = 0.0,
        limit: Limit = None,
        offset: Offset = 0,
        compact: Compact = False,
        raw: Raw = False,
    ) -> str:
        """Find a shortest chain of outgoing edges (calls, routes, test links and co-changes by default) from one
        node to another, to answer "how does A reach B?"; an empty list means there is none. Example: trace_path(from_qn="shop::app/service.py::register",
        to_qn="shop::app/models.py::validate")."""
        db = root.indexed_database(db_path)
        stale = await runs.before_query(db)
        if raw:
            refuse_paging(offset, limit, compact)
            return await call_in_worker(workers, "trace_path", db, from_qn, to_qn, max_depth=max_depth)
        answer = await call_in_worker(workers, "mcp_path_page", db, from_qn, to_qn, offset,
                                      entry_limit(limit, compact), max_depth, edges, min_confidence, compact)
        return dated(db, stale, answer)


def register_document_tools(registry: Registry, root: ServerRoot, runs: IndexRuns, workers: QueryWorkers) -> None:
    @registry.fresh_document_tool
    async def get_snippet(
        qualified_name: TracedName,
        db_path: DbPathOfRepo = None,
        repo_path: RepoPath = None,
        context_lines: Annotated[
            UInt32 | None, Field(description="Lines of context before and after (default 3).")
        ] = None,
        raw: Raw = False,
    ) -> str:
        """Read the source of one definition from disk, with a few lines around it. Example:
        get_snippet(qualified_name="models.py::validate", context_lines=0)."""
        db, repo = root.indexed_database(db_path, repo_path), root.path(repo_path)
        stale = await runs.before_query(db)
        answer = await call_in_worker(workers, "mcp_snippet", db, qualified_name, repo, context_lines, raw)
        return dated(db, stale, answer, raw=raw)

    @registry.fresh_document_tool
    async def get_architecture(
        db_path: DbPath = None,
        project: Annotated[str | None, Field(description="Name echoed in the answer; default: the project's.")] = None,
        top_files: Annotated[UInt32, Field(description="Files shown, most definitions and calls first.")] = TOP_FILES,
        top_directories: Annotated[UInt32, Field(description="Directories shown, ranked likewise.")] = TOP_DIRECTORIES,
        include_set_aside: Annotated[
            bool, Field(description="Rank locale, migration, generated and vendored files too.")
        ] = False,
        raw: Raw = False,
    ) -> str:
        """Overview of an indexed repository, a good first call in an unknown code base: its size and languages,
        routes and entry points, and the files and directories that hold the most definitions and calls, ranked
        (translations, migrations, generated and vendored code set aside and counted). raw=true gives the module's
        summary instead (its first files in name order). Example: get_architecture(top_files=10)."""
        db = root.indexed_database(db_path)
        stale = await runs.before_query(db)
        if project is None and db_path is None:
            project = project_name(root.repo)
        if raw:
            return await call_in_worker(workers, "mcp_module_architecture", db, project)
        answer = await call_in_worker(workers, "mcp_architecture", db, project, top_files, top_directories,
                                      include_set_aside)
        return dated(db, stale, answer)


def serve(repo: str, allow_delete: bool, any_path: bool = False, refresh: str = "auto",
          cache_dir: str | None = None) -> int:
    """Serves MCP over standard input and output until the client closes them."""
    if not os.path.isdir(repo):
        print(f"mivora mcp: not a directory: {repo}", file=sys.stderr)
        return 2
    build_server(repo, allow_delete, any_path, refresh, cache_dir).run("stdio")
    return 0


REFRESH_HELP = (
    "when the repository changed since its index, a query first re-indexes it (auto, the default), "
    "answers at once naming the changed files under stale (mark), or neither (off)"
)
ANY_PATH_HELP = (
    "let tools read any database file and any repository; by default only the <name>.gstore files of the "
    "cache directory and the root and what lies beneath it (the server writes only its own repository's index)"
)
CACHE_DIR_HELP = (
    "the directory of the package's databases (default: $MIVORA_CACHE_DIR, else $XDG_CACHE_HOME/mivora, "
    "else ~/.cache/mivora)"
)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="mivora mcp", description="MCP server over standard input and output.")
    parser.add_argument("--repo", default=".", help="project root (default: the current directory)")
    parser.add_argument("--allow-delete", action="store_true", help="offer the delete_project tool")
    parser.add_argument(ANY_PATH_FLAG, dest="any_path", action="store_true", help=ANY_PATH_HELP)
    parser.add_argument("--refresh", choices=REFRESH_MODES, default="auto", help=REFRESH_HELP)
    parser.add_argument("--cache-dir", metavar="DIR", help=CACHE_DIR_HELP)
    args = parser.parse_args(argv)
    return serve(args.repo, args.allow_delete, args.any_path, args.refresh, args.cache_dir)


if __name__ == "__main__":
    sys.exit(main())

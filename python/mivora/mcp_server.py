"""The MCP server: the module's queries as tools over standard input and output.

Every tool is a thin layer over one function of mivora_py with the same
parameters and defaults; the database and repository paths default to those of
the project root the server was started for, and must lie in the cache
directory and beneath the root unless the server was started with
--allow-any-path. Answers are agent-sized (mivora.answers): a list comes back a
page at a time, in an envelope that says what was left out; raw=true gives the
module's document as it is. Long queries run in a pool of worker processes, so
that the server keeps answering. Needs the optional dependency `mcp`
(pip install .[mcp]).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import time
from collections.abc import Callable
from datetime import datetime, timezone
from typing import Annotated, Any, Literal

try:
    import anyio
    from mcp.server.mcpserver import Context, MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
    from pydantic import Field
except ImportError as exc:
    raise ImportError(f"the MCP server needs the optional dependency mcp (pip install .[mcp]): {exc}") from exc

import mivora_py

from mivora import _graph, answers
from mivora._mcp_workers import QueryError, QueryWorkers
from mivora.answers import ENTRY_LIMIT, TEXT_LIMIT_BYTES
from mivora.project import CACHE_DIR, database_path, project_name, repository_root
from mivora.retry import while_locked

BUSY_MESSAGE = "Pipeline busy — another index is running"
PROGRESS_INTERVAL_S = 1.0
# Query processes: as many long queries run at once; more wait for one.
QUERY_WORKERS = 2
ANY_PATH_FLAG = "--allow-any-path"
DATABASE_FILE_NAME = re.compile(r".+\.gstore")
# What a query does when the server's own tree changed since its index:
# re-index first, answer with the changed files marked, or neither.
REFRESH_MODES = ("auto", "mark", "off")
# The tree is compared with the index at most this often (s): queries in a row share one look.
CHANGE_CHECK_INTERVAL_S = 1.0
STALE_HINT = "call index_repository to refresh"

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
    Field(description=f"At most this many entries (default {ENTRY_LIMIT}); the answer stays within "
                      f"{TEXT_LIMIT_BYTES // 1024} KB of text whatever the limit."),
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
    'truncated: true, the total and left_out counts when known (else more: true) and next, which names the offset '
    "to call again with. raw=true answers the module's whole document instead."
)
DOCUMENT_ANSWER = (
    f"At most {ENTRY_LIMIT} entries per list and {TEXT_LIMIT_BYTES // 1024} KB of text: a cut answer has "
    "truncated: true and says what it left out; raw=true answers the module's whole document."
)
RAW_REFUSED = "offset and limit page the capped answer; raw=true answers the module's whole document, without them"


class WorkerProcesses:
    """The server's worker pools for the length of its run: every process
    they started is stopped when the run ends."""

    def __init__(self, *pools: QueryWorkers) -> None:
        self.pools = pools

    async def __aenter__(self) -> WorkerProcesses:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        for pool in self.pools:
            await pool.close()


class ServerRoot:
    """The repository a server was started for, and how tool paths resolve
    against it: repositories at or beneath it, databases directly in the
    cache directory, each checked by its real path (so that neither ".." nor
    a symbolic link leads elsewhere) unless any_path lifts the check."""

    def __init__(self, repo: str, any_path: bool = False) -> None:
        self.repo = repository_root(repo)
        self.any_path = any_path
        self.real_repo = os.path.realpath(self.repo)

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
                f"path {given!r} lies outside the server's root {self.repo}; "
                f"only the root and what lies beneath it can be read (the server's {ANY_PATH_FLAG} lifts this)"
            )
        return path

    def database(self, db_path: str | None, repo_path: str | None = None) -> str:
        """The database to read: the given one, else that of repo_path, else the root's."""
        db = database_path(self.path(repo_path)) if db_path is None else self.absolute(db_path)
        if self.any_path:
            return db
        real = real_path(db, db_path)
        cache = os.path.realpath(CACHE_DIR)
        if (os.path.dirname(real) != cache or not DATABASE_FILE_NAME.fullmatch(os.path.basename(real))
                or (os.path.lexists(real) and not os.path.isfile(real))):
            shown = db if db_path is None else db_path
            raise ToolError(
                f"db_path {shown!r} is not a project database of the cache directory: only files "
                f"{CACHE_DIR}/<name>.gstore can be opened (the server's {ANY_PATH_FLAG} lifts this)"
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

    def cache_directory(self, given: str) -> str:
        """The directory list_projects reads: only the cache directory, whose
        listing opens every database in it."""
        directory = self.absolute(given)
        if not self.any_path and real_path(directory, given) != os.path.realpath(CACHE_DIR):
            raise ToolError(
                f"cache_dir {given!r} is not the cache directory {CACHE_DIR} "
                f"(the server's {ANY_PATH_FLAG} lifts this)"
            )
        return directory


def real_path(path: str, given: str | None) -> str:
    try:
        return os.path.realpath(path)
    except (ValueError, OSError) as exc:  # ValueError: a NUL byte, which no file name can hold
        raise ToolError(f"not a usable path: {given!r} ({exc})") from None


def within(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip("/") + "/")


def entry_limit(limit: int | None) -> int:
    return ENTRY_LIMIT if limit is None else limit


def refuse_paging(offset: int, limit: int | None = None) -> None:
    """raw=true answers the whole document: a page asked for with it is a mistake, not ignored."""
    if offset or limit is not None:
        raise ToolError(RAW_REFUSED)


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


async def call_in_worker(workers: QueryWorkers, function: str, *args: Any, **kwargs: Any) -> str:
    """Runs one module function that may take long in a query process; its
    failure, or the loss of the process, becomes a tool error."""
    try:
        return await workers.call(function, *args, **kwargs)
    except QueryError as exc:
        raise ToolError(str(exc)) from None


async def index_in_worker(workers: QueryWorkers, path: str, mode: str, ctx: Context | None) -> str:
    """Runs an index in the index process, so that the server keeps answering
    while it runs; that process keeps each file's extraction, so that a later
    run of the same project parses only what changed. Reports elapsed seconds
    as progress (to the call that asked for the run, when there is one)."""
    started = time.monotonic()
    answer: list[str] = []
    failure: list[ToolError] = []

    async def run(scope: anyio.CancelScope) -> None:
        # Its failure is kept, not raised: a task group would wrap it in an exception group.
        try:
            answer.append(await call_in_worker(workers, "index_repository", path, mode))
        except ToolError as exc:
            failure.append(exc)
        finally:
            scope.cancel()  # the progress reports end with the run

    async with anyio.create_task_group() as group:
        group.start_soon(run, group.cancel_scope)
        while ctx is not None:
            await anyio.sleep(PROGRESS_INTERVAL_S)
            elapsed = time.monotonic() - started
            await ctx.report_progress(round(elapsed, 1), message=f"indexing {path}: {elapsed:.0f} s")
        await anyio.sleep_forever()
    if failure:
        raise failure[0]
    return answer[0]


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


class Freshness:
    """Keeps the answers about the server's own repository from being
    silently stale. Before a query, its tree is compared with its index
    (detect_changes, which walks as the indexer does, in a query process);
    when files changed, mode "auto" re-indexes them through the index worker
    before answering, "mark" names them in the answer, "off" does neither.
    Other databases are left as they are: the server knows no tree for them."""

    def __init__(self, mode: str, root: ServerRoot, workers: QueryWorkers, index_worker: QueryWorkers,
                 index_lock: anyio.Lock) -> None:
        self.mode = mode
        self.root = root
        self.workers = workers
        self.index_worker = index_worker
        self.index_lock = index_lock
        self.index_mode = "full"  # that of the server's last index run of its own repository
        self.checked_at = -CHANGE_CHECK_INTERVAL_S
        self.changed: list[str] = []
        self.check_lock = anyio.Lock()  # queries arriving together wait for one look

    def own(self, db: str) -> bool:
        try:
            return os.path.realpath(db) == os.path.realpath(self.root.database(None))
        except ToolError:
            return False

    def forget(self) -> None:
        """The index changed: the next query looks at the tree again."""
        self.checked_at = -CHANGE_CHECK_INTERVAL_S

    async def changes(self) -> list[str]:
        """The files changed since the index, looked up at most once per interval."""
        async with self.check_lock:
            if time.monotonic() - self.checked_at >= CHANGE_CHECK_INTERVAL_S:
                found = json.loads(await call_in_worker(self.workers, "detect_changes",
                                                        self.root.database(None), self.root.repo))
                self.changed = [str(change["path"]) for change in found]
                self.checked_at = time.monotonic()
            return self.changed

    async def before_query(self, db: str) -> list[str]:
        """Brings db up to date when it is the server's own and the mode says
        so; the changed files the answer must name (none when it is fresh)."""
        if self.mode == "off" or not self.own(db) or not os.path.isfile(db):
            return []
        changed = await self.changes()
        if not changed or self.mode == "mark":
            return changed
        try:
            await self.refresh()
        except ToolError:
            # Not refreshed (another process is indexing the project, say): the answer says so instead.
            self.forget()
            return await self.changes()
        return []

    async def refresh(self) -> None:
        async with self.index_lock:
            # A run that ended while this one waited may have refreshed the index already.
            self.forget()
            if not await self.changes():
                return
            try:
                await index_in_worker(self.index_worker, self.root.repo, self.index_mode, None)
            finally:
                self.forget()


def build_server(repo: str, allow_delete: bool = False, any_path: bool = False,
                 refresh: str = "auto") -> MCPServer:
    """The server for the repository at repo, with its tools registered. Its
    query processes end with the server's run. refresh: what a query does
    when the repository changed since its index (REFRESH_MODES)."""
    root = ServerRoot(repo, any_path)
    index_lock = anyio.Lock()  # one index run at a time, as inside the module
    workers = QueryWorkers(QUERY_WORKERS, root.repo)
    # One process for index runs, kept between them for its extraction cache.
    index_worker = QueryWorkers(1, root.repo)
    freshness = Freshness(refresh, root, workers, index_worker, index_lock)
    server = MCPServer(
        name="mivora",
        version=mivora_py.__version__,
        instructions=(
            f"Code graph of the repository at {root.repo} (Python, JavaScript, TypeScript). "
            "Call index_repository once (and again after larger edits; detect_changes tells when), "
            "then find definitions with search_nodes and follow calls with trace_fan_with_body, "
            "trace_fan and trace_path. Answers are JSON; lists come a page at a time "
            f"(at most {ENTRY_LIMIT} entries and {TEXT_LIMIT_BYTES // 1024} KB) in an envelope whose next says "
            "how to read on; raw=true gives the index's own document."
        ),
        log_level="WARNING",
        lifespan=lambda _server: WorkerProcesses(workers, index_worker),
    )

    def register(fn: Callable[..., Any], answer_note: str = "") -> Callable[..., Any]:
        # The answer is JSON text, not wrapped in a structured result.
        description = " ".join(((fn.__doc__ or "") + " " + answer_note).split())
        server.add_tool(fn, description=description, structured_output=False)
        return fn

    def tool(fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is small: the module's document as it is."""
        return register(fn)

    def list_tool(fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is a page of a list, in the envelope."""
        return register(fn, LIST_ANSWER)

    def document_tool(fn: Callable[..., Any]) -> Callable[..., Any]:
        """A tool whose answer is one document, cut when it is too long."""
        return register(fn, DOCUMENT_ANSWER)

    @tool
    async def index_repository(
        ctx: Context,
        path: Annotated[str | None, Field(description="Repository to index; default: the server's repository.")] = None,
        mode: Annotated[
            Literal["full", "fast"], Field(description='"fast" skips more directories and files than "full".')
        ] = "full",
    ) -> str:
        """Index (or re-index) a repository into its code graph; call it before any other query and after larger
        edits. Example: index_repository() indexes the server's repository and answers
        {"project_name":"shop","node_count":11,"edge_count":15,"elapsed_ms":84}."""
        try:
            index_lock.acquire_nowait()
        except anyio.WouldBlock:
            raise ToolError(BUSY_MESSAGE) from None
        try:
            target = root.path(path)
            if target == root.repo:
                freshness.index_mode = mode  # later refreshes index as the client chose
            return await index_in_worker(index_worker, target, mode, ctx)
        finally:
            index_lock.release()
            freshness.forget()

    @list_tool
    async def search_nodes(
        query: Annotated[str, Field(description="Text contained in the name or qualified name, any case; may be empty.")],
        db_path: DbPath = None,
        label: Annotated[NodeLabel | None, Field(description="Only nodes of this label.")] = None,
        limit: Annotated[
            UInt32 | None,
            Field(description=f"At most this many nodes (default {ENTRY_LIMIT}; with raw=true the module's own "
                              f"limit, default 50); the answer stays within {TEXT_LIMIT_BYTES // 1024} KB of text "
                              "whatever the limit."),
        ] = None,
        offset: Offset = 0,
        name_pattern: NamePattern = None,
        max_degree: MaxDegree = None,
        exclude_entry_points: ExcludeEntryPoints = None,
        relationship: Relationship = None,
        raw: Raw = False,
    ) -> str:
        """Find functions, methods, classes, files and routes by part of their name, to learn their qualified names
        for the other tools; in qualified-name order. Example: search_nodes(query="save", label="Method") finds
        "shop::app/models.py::User.save"."""
        db = root.indexed_database(db_path)
        stale = await freshness.before_query(db)
        filters = {"label": label, "name_pattern": name_pattern, "max_degree": max_degree,
                   "exclude_entry_points": exclude_entry_points, "relationship": relationship}
        if raw:
            refuse_paging(offset)
            return await call_in_worker(workers, "search_whole", db, query, limit, filters)
        answer = await call_in_worker(workers, "search_page", db, query, offset, entry_limit(limit), filters)
        return dated(db, stale, answer)

    @list_tool
    async def trace_fan(
        function_name: TracedName,
        db_path: DbPath = None,
        direction: Direction = "both",
        depth: Depth = 3,
        edges: Edges = None,
        min_confidence: MinConfidence = 0.0,
        limit: Limit = None,
        offset: Offset = 0,
        raw: Raw = False,
    ) -> str:
        """List the nodes within depth edges of one node, breadth first, along calls, routes, test links and
        co-changes by default (similar-name links and containment are counted, not followed: edges=["all"] follows
        them). Example: trace_fan(function_name="User.save", direction="outbound", depth=1) gives save and the
        functions it calls. raw=true gives the module's unfiltered trace of a qualified name."""
        db = root.indexed_database(db_path)
        stale = await freshness.before_query(db)
        if raw:
            refuse_paging(offset, limit)
            return await call_in_worker(workers, "trace_fan", db, function_name, direction=direction, depth=depth)
        answer = await call_in_worker(workers, "trace_page", db, function_name, offset, entry_limit(limit), direction,
                                      depth, None, False, edges, min_confidence)
        return dated(db, stale, answer)

    @list_tool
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
        raw: Raw = False,
    ) -> str:
        """Like trace_fan, and can attach each node's source: the quickest way to read a function together with its
        callees or callers. Bodies make entries long, so fewer fit a page.
        Example: trace_fan_with_body(function_name="register", direction="outbound", depth=1, include_body=true)."""
        db, repo = root.indexed_database(db_path, repo_path), root.path(repo_path)
        stale = await freshness.before_query(db)
        if raw:
            refuse_paging(offset, limit)
            return await call_in_worker(workers, "trace_fan_with_body", db, function_name, repo,
                                        direction=direction, depth=depth, include_body=include_body)
        answer = await call_in_worker(workers, "trace_page", db, function_name, offset, entry_limit(limit), direction,
                                      depth, repo, include_body, edges, min_confidence)
        return dated(db, stale, answer)

    @list_tool
    async def trace_path(
        from_qn: TracedName,
        to_qn: TracedName,
        db_path: DbPath = None,
        max_depth: Annotated[UInt32 | None, Field(description="Longest path looked for, in edges (default 5).")] = None,
        edges: Edges = None,
        min_confidence: MinConfidence = 0.0,
        limit: Limit = None,
        offset: Offset = 0,
        raw: Raw = False,
    ) -> str:
        """Find a shortest chain of outgoing edges (calls, routes, test links and co-changes by default) from one
        node to another, to answer "how does A reach B?"; an empty list means there is none. Example: trace_path(from_qn="shop::app/service.py::register",
        to_qn="shop::app/models.py::validate")."""
        db = root.indexed_database(db_path)
        stale = await freshness.before_query(db)
        if raw:
            refuse_paging(offset, limit)
            return await call_in_worker(workers, "trace_path", db, from_qn, to_qn, max_depth=max_depth)
        answer = await call_in_worker(workers, "path_page", db, from_qn, to_qn, offset, entry_limit(limit), max_depth,
                                      edges, min_confidence)
        return dated(db, stale, answer)

    @document_tool
    async def get_snippet(
        qualified_name: QualifiedName,
        db_path: DbPathOfRepo = None,
        repo_path: RepoPath = None,
        context_lines: Annotated[
            UInt32 | None, Field(description="Lines of context before and after (default 3).")
        ] = None,
        raw: Raw = False,
    ) -> str:
        """Read the source of one definition from disk, with a few lines around it; null when the name is not in the
        index. Example: get_snippet(qualified_name="shop::app/models.py::validate", context_lines=0)."""
        db, repo = root.indexed_database(db_path, repo_path), root.path(repo_path)
        stale = await freshness.before_query(db)
        if raw:
            return await call_module(mivora_py.get_snippet, db, qualified_name, repo, context_lines=context_lines)
        answer = await call_module(answers.snippet_capped, db, qualified_name, repo, context_lines)
        return dated(db, stale, answer)

    @document_tool
    async def get_architecture(
        db_path: DbPath = None,
        project: Annotated[str | None, Field(description="Name echoed in the answer; default: the project's.")] = None,
        raw: Raw = False,
    ) -> str:
        """Overview of an indexed repository: its languages, directories, first files and graph size; a good first
        call in an unknown code base. Example: get_architecture()."""
        db = root.indexed_database(db_path)
        stale = await freshness.before_query(db)
        if project is None:
            project = project_name(root.repo) if db_path is None else os.path.basename(db).removesuffix(".gstore")
        answer = await call_in_worker(workers, "get_architecture" if raw else "architecture_capped", db, project)
        return dated(db, stale, answer, raw=raw)

    @list_tool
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

    @tool
    async def index_status(db_path: DbPath = None) -> str:
        """Whether a project is indexed, and its node and edge counts; nothing is created. Example: index_status()
        answers {"indexed":false,...} before the first index_repository."""
        return await call_module(mivora_py.index_status, root.database(db_path))

    @tool
    async def get_graph_schema(db_path: DbPath = None) -> str:
        """The node labels and edge types that occur in an indexed project, with its counts: the values that the
        label and relationship filters of search_nodes can find. Example: get_graph_schema()."""
        db = root.indexed_database(db_path)
        await freshness.before_query(db)
        return await call_module(mivora_py.get_graph_schema, db)

    @list_tool
    async def list_projects(
        cache_dir: Annotated[str, Field(description="Directory of project databases.")] = CACHE_DIR,
        limit: Limit = None,
        offset: Offset = 0,
        raw: Raw = False,
    ) -> str:
        """List the indexed projects (their names, database paths and sizes), to find the db_path of another
        repository. Example: list_projects()."""
        directory = root.cache_directory(cache_dir)
        if raw:
            refuse_paging(offset, limit)
            return await call_module(mivora_py.list_projects, directory)
        return await call_module(answers.projects_page, directory, offset, entry_limit(limit))

    @list_tool
    async def search_all_projects(
        query: Annotated[str, Field(description="Text contained in the name or qualified name, any case; may be empty.")],
        cache_dir: Annotated[
            str, Field(description="Directory of project databases, such as an index-many output.")
        ] = CACHE_DIR,
        label: Annotated[NodeLabel | None, Field(description="Only nodes of this label.")] = None,
        limit: Limit = None,
        offset: Offset = 0,
        name_pattern: NamePattern = None,
        max_degree: MaxDegree = None,
        exclude_entry_points: ExcludeEntryPoints = None,
        relationship: Relationship = None,
        raw: Annotated[
            bool,
            Field(description='Answer {"results": [...], "failures": [...]} whole and uncapped, at most limit '
                              "results (default 50); offset does not apply."),
        ] = False,
    ) -> str:
        """Search every indexed project at once, as search_nodes searches one: to find which repositories define or
        use a name. Each result is {"project", "db_path", "node"}, in qualified-name order (so grouped by project);
        pass its db_path to the other tools. Databases that could not be searched are listed under not_searched.
        Example: search_all_projects(query="save", label="Method")."""
        directory = root.cache_directory(cache_dir)
        filters = {"label": label, "name_pattern": name_pattern, "max_degree": max_degree,
                   "exclude_entry_points": bool(exclude_entry_points), "relationship": relationship}
        if raw:
            refuse_paging(offset)
            return await call_module(answers.projects_search_whole, directory, query, limit, filters)
        return await call_module(answers.projects_search_page, directory, query, offset, entry_limit(limit), filters)

    if allow_delete:

        @tool
        async def delete_project(db_path: DbPath = None) -> str:
            """Delete a project's database file; answers true when one was deleted, false when there was none.
            Example: delete_project() removes the index of the server's repository."""
            return await call_module(mivora_py.delete_project, root.database(db_path))

    return server


def serve(repo: str, allow_delete: bool, any_path: bool = False, refresh: str = "auto") -> int:
    """Serves MCP over standard input and output until the client closes them."""
    if not os.path.isdir(repo):
        print(f"mivora mcp: not a directory: {repo}", file=sys.stderr)
        return 2
    build_server(repo, allow_delete, any_path, refresh).run("stdio")
    return 0


REFRESH_HELP = (
    "when the repository changed since its index, a query first re-indexes it (auto, the default), "
    "answers at once naming the changed files under stale (mark), or neither (off)"
)
ANY_PATH_HELP = (
    "let tools open any database file and any repository; by default only the cache directory's "
    f"{CACHE_DIR}/<name>.gstore files and the root and what lies beneath it"
)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="mivora mcp", description="MCP server over standard input and output.")
    parser.add_argument("--repo", default=".", help="project root (default: the current directory)")
    parser.add_argument("--allow-delete", action="store_true", help="offer the delete_project tool")
    parser.add_argument(ANY_PATH_FLAG, dest="any_path", action="store_true", help=ANY_PATH_HELP)
    parser.add_argument("--refresh", choices=REFRESH_MODES, default="auto", help=REFRESH_HELP)
    args = parser.parse_args(argv)
    return serve(args.repo, args.allow_delete, args.any_path, args.refresh)


if __name__ == "__main__":
    sys.exit(main())

"""The explorer's web application (Starlette): its routes, behind the guard
of guard.py, and how its pages reach the index without holding up the event
loop.

mivora_py holds the interpreter lock for the whole of a call, so its calls
(search, the architecture summary, change detection) run in the query
processes the MCP server uses too (mivora._mcp_workers); mivora._graph
releases the lock while it reads, so its calls, the page rendering, Pygments
and Graphviz run in threads. An index run goes to an index process of its
own (kept for its extraction cache), into the package's database of the
repository, admitted by the indexer's one-builder rule, as every other run."""

from __future__ import annotations

import json
import os
import sys
import time
import traceback
from contextlib import asynccontextmanager
from datetime import datetime
from typing import Any, AsyncIterator, Callable, TypeVar

import anyio
import anyio.from_thread
import anyio.to_thread
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import HTMLResponse, RedirectResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp

from .._mcp_workers import QueryError, QueryWorkers
from ..arch import StoreUnreadable
from ..graph_names import NODE_LABELS
from ..project import database_path, repository_root
from ..retry import BUSY_PREFIX, while_locked
from . import facts as F
from . import pages
from .guard import LOCAL_HOSTS, LocalOnly
from .html import Html, escape, name, render, url
from .source import style_sheet

T = TypeVar("T")

# Query processes for the module's calls: as many run at once, more wait.
QUERY_WORKERS = 2
STATIC_DIR = os.path.join(os.path.dirname(__file__), "static")


class ServerCalls:
    """Calls of a page running in a worker thread: the module's in a query
    process (through the event loop), mivora._graph's right here."""

    def __init__(self, workers: QueryWorkers) -> None:
        self.workers = workers

    def module(self, function: str, *args: Any, **kwargs: Any) -> str:
        async def ask() -> str:
            try:
                return await self.workers.call(function, *args, **kwargs)
            except QueryError as error:
                raise RuntimeError(str(error)) from None

        return anyio.from_thread.run(ask)

    def graph(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return while_locked(function, *args, **kwargs)


class DirectCalls:
    """Every call in the calling thread: for a benchmark's baseline, and for
    whoever needs a page's facts without a server."""

    def module(self, function: str, *args: Any, **kwargs: Any) -> str:
        import mivora_py

        return str(while_locked(getattr(mivora_py, function), *args, **kwargs))

    def graph(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return while_locked(function, *args, **kwargs)


class Explorer:
    """The state of one server: the repository, its query processes, the
    project facts of the current index, the index run."""

    def __init__(self, root: str, cache_dir: str | None = None) -> None:
        self.place = F.Place(root, database_path(root, cache_dir))
        self.workers = QueryWorkers(QUERY_WORKERS, root)
        # One process for index runs, kept between them for its extraction
        # cache: a re-index after an edit parses only the changed files.
        self.index_worker = QueryWorkers(1, root)
        self.calls = ServerCalls(self.workers)
        self.project_cache = F.IndexVersionCache()
        self.index_lock = anyio.Lock()
        self.last_run: F.IndexRun | None = None

    async def page(self, build: Callable[[], Html], status: int = 200) -> Response:
        """A page built in a worker thread; the module's and the graph's
        failures as pages of their own."""
        try:
            body = await anyio.to_thread.run_sync(build)
        except F.NotIndexed as problem:
            body, status = pages.message_page(self.place.project, "Not indexed", f"{problem}: index it to explore it.",
                                              index_button=True), 503
        except F.NoSuchNode as problem:
            body, status = pages.not_found_page(self.place.project, str(problem), problem.nearest), 404
        except F.AmbiguousNode as problem:
            body = pages.ambiguous_page(self.place.project, problem)
        except (RuntimeError, OSError, StoreUnreadable) as problem:
            body, status = pages.message_page(self.place.project, "Cannot read the index", str(problem)), 503
        return HTMLResponse(body, status_code=status)

    def project_facts(self) -> F.ProjectFacts:
        self.place.require_index()
        return self.project_cache.get(self.place.db, lambda: F.project_facts(self.calls, self.place))

    async def warm_up(self) -> None:
        """Starts the query processes and gathers the project facts, so that
        the first pages come back at once."""
        try:
            await anyio.to_thread.run_sync(self.project_facts)
        except (F.NotIndexed, RuntimeError, OSError, StoreUnreadable):
            pass

    async def index(self) -> F.IndexRun:
        """Indexes the repository into its database in the index process (the
        indexer admits one run of a project at a time, whoever starts it):
        how it went, and the files it skipped."""
        started = time.monotonic()
        try:
            stats = json.loads(await self.index_worker.call("index_repository", self.place.root, "full",
                                                            self.place.db))
        except QueryError as problem:
            error = str(problem)
            if error.startswith(BUSY_PREFIX):
                error = "another index run of this repository is in progress; try again when it ends"
            return F.IndexRun(f"{datetime.now():%H:%M:%S}  not indexed: {error}")
        elapsed = round((time.monotonic() - started) * 1000)
        return F.IndexRun(f"{datetime.now():%H:%M:%S}  indexed {stats['node_count']:,} nodes and "
                          f"{stats['edge_count']:,} edges in {elapsed:,} ms",
                          list(stats.get("skipped", [])), int(stats.get("more_skipped", 0)))


def create_app(root: str, hosts: frozenset[str] = LOCAL_HOSTS, cache_dir: str | None = None) -> ASGIApp:
    """The explorer of the repository at root (its database in the package's
    cache directory, cache_dir when given), answering requests for hosts."""
    explorer = Explorer(repository_root(root), cache_dir)
    project = explorer.place.project

    async def project_page(request: Request) -> Response:
        return await explorer.page(lambda: pages.project_page(explorer.project_facts()))

    async def search(request: Request) -> Response:
        query = request.query_params.get("q", "").strip()
        label = request.query_params.get("label") or None
        pattern = request.query_params.get("pattern") or None
        partial = request.query_params.get("partial") == "1"
        if label is not None and label not in NODE_LABELS:
            label = None

        def build() -> Html:
            if not query and not pattern and not label:
                explorer.place.require_index()
                found = F.SearchFacts(project, "", label, pattern, [], False)
                return Html("") if partial else pages.search_page(found)
            found = F.search_facts(explorer.calls, explorer.place, query, label, pattern)
            return pages.search_results(found) if partial else pages.search_page(found)

        return await explorer.page(build)

    async def node(request: Request) -> Response:
        wanted = request.query_params.get("qn") or request.query_params.get("name")
        all_lines = request.query_params.get("lines") == "all"
        if not wanted:
            return HTMLResponse(pages.not_found_page(project, "Which node? Give its name: /node?name=..."), 404)
        return await explorer.page(
            lambda: pages.node_page(F.node_facts(explorer.calls, explorer.place, wanted), all_lines))

    async def path(request: Request) -> Response:
        source = request.query_params.get("from", "").strip()
        target = request.query_params.get("to", "").strip()
        if not source or not target:
            return HTMLResponse(pages.path_page(project, source, target))

        def build() -> Html:
            try:
                found = F.path_facts(explorer.calls, explorer.place, source, target)
            except F.AmbiguousNode as problem:
                choices = Html("").join(
                    render('<li><a class="node" href="{href}">{text}</a></li>',
                           href=url("/path", **{"from": c["qualified_name"] if problem.name == source else source,
                                                "to": c["qualified_name"] if problem.name == target else target}),
                           text=name(c["qualified_name"])) for c in problem.candidates)
                note = render('<p class="error">{name} names {count} nodes; pick one:</p><ul>{choices}</ul>',
                              name=name(problem.name), count=problem.total, choices=Html(choices))
                return pages.path_page(project, source, target, problem=note)
            return pages.path_page(project, source, target, found)

        return await explorer.page(build)

    async def changes(request: Request) -> Response:
        return await explorer.page(lambda: pages.changes_page(F.change_facts(explorer.calls, explorer.place),
                                                              explorer.last_run, explorer.index_lock.locked()))

    async def index(request: Request) -> Response:
        if explorer.index_lock.locked():
            explorer.last_run = F.IndexRun("an index run started here is in progress")
        else:
            async with explorer.index_lock:
                explorer.last_run = await explorer.index()
        return RedirectResponse("/changes", status_code=303)

    async def pygments_css(request: Request) -> Response:
        return Response(style_sheet(), media_type="text/css")

    async def not_found(request: Request, error: Exception) -> Response:
        status = error.status_code if isinstance(error, HTTPException) else 404
        message = "No such page." if status == 404 else getattr(error, "detail", "") or "Not allowed."
        return HTMLResponse(pages.not_found_page(project, message) if status == 404
                            else pages.message_page(project, str(status), message), status_code=status)

    async def server_error(request: Request, error: Exception) -> Response:
        traceback.print_exception(error, file=sys.stderr)
        return HTMLResponse(pages.message_page(project, "Error", f"Something failed while making this page: "
                                                                 f"{type(error).__name__}"), status_code=500)

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        async with explorer.workers, explorer.index_worker:
            await explorer.warm_up()
            yield

    app = Starlette(
        routes=[
            Route("/", project_page),
            Route("/search", search),
            Route("/node", node),
            Route("/path", path),
            Route("/changes", changes),
            Route("/index", index, methods=["POST"]),
            Route("/pygments.css", pygments_css),
            Mount("/static", StaticFiles(directory=STATIC_DIR), name="static"),
        ],
        exception_handlers={HTTPException: not_found, Exception: server_error},
        lifespan=lifespan,
    )
    app.state.explorer = explorer
    return LocalOnly(app, hosts)


__all__ = ["DirectCalls", "Explorer", "LocalOnly", "ServerCalls", "create_app", "escape"]

"""The MCP server's index runs of its own repository, and the freshness of
its answers.

Runs go to one index process, kept for the server's life for its
extraction cache, so that a run parses only the files that changed since
the last one. At start the server warms that cache with a run into a
database of its own (the project's database is left as it is); a client's
run meanwhile waits for it, then reads only what changed.

Before every query of the server's own database, its tree is compared with
the index (the module's change detection, in a query process: a walk and a
look at each file's stamp, milliseconds on most repositories). When files
changed, refresh mode "auto" re-indexes them before answering, "mark" names
them in the answer, "off" does neither.
"""

from __future__ import annotations

import json
import os
import sys
import time
from typing import Any

import anyio
from mcp.server.mcpserver import Context
from mcp.server.mcpserver.exceptions import ToolError

from mivora._mcp_workers import QueryError, QueryWorkers

BUSY_MESSAGE = "Pipeline busy — another index is running"
PROGRESS_INTERVAL_S = 1.0
# What a query does when the server's own tree changed since its index:
# re-index first, answer with the changed files marked, or neither.
REFRESH_MODES = ("auto", "mark", "off")
STALE_HINT = "call index_repository to refresh"


async def call_in_worker(workers: QueryWorkers, function: str, *args: Any, **kwargs: Any) -> str:
    """Runs one module function that may take long in a query process; its
    failure, or the loss of the process, becomes a tool error."""
    try:
        return await workers.call(function, *args, **kwargs)
    except QueryError as exc:
        raise ToolError(str(exc)) from None


async def index_in_worker(workers: QueryWorkers, repo: str, mode: str, db: str, ctx: Context | None) -> str:
    """Runs an index in the index process, so that the server keeps answering
    while it runs. Reports elapsed seconds as progress (to the call that
    asked for the run, when there is one)."""
    started = time.monotonic()
    answer: list[str] = []
    failure: list[ToolError] = []

    async def run(scope: anyio.CancelScope) -> None:
        # Its failure is kept, not raised: a task group would wrap it in an exception group.
        try:
            answer.append(await call_in_worker(workers, "index_repository", repo, mode, db))
        except ToolError as exc:
            failure.append(exc)
        finally:
            scope.cancel()  # the progress reports end with the run

    async with anyio.create_task_group() as group:
        group.start_soon(run, group.cancel_scope)
        while ctx is not None:
            await anyio.sleep(PROGRESS_INTERVAL_S)
            elapsed = time.monotonic() - started
            await ctx.report_progress(round(elapsed, 1), message=f"indexing {repo}: {elapsed:.0f} s")
        await anyio.sleep_forever()
    if failure:
        raise failure[0]
    return answer[0]


class IndexRuns:
    """The index runs of the server's repository (repo, into its database
    db): one at a time, in the index process; and the check before each
    query that keeps answers from being silently stale."""

    def __init__(self, repo: str, db: str, refresh: str, query_workers: QueryWorkers,
                 index_worker: QueryWorkers) -> None:
        self.repo = repo
        self.db = db
        self.refresh_mode = refresh
        self.query_workers = query_workers
        self.index_worker = index_worker
        self.lock = anyio.Lock()  # one index run at a time, as inside the module
        self.index_mode = "full"  # that of the client's last run
        self.warm_up = "not started"
        self.last_run: dict[str, Any] | None = None  # the statistics of the server's last run

    async def warm(self) -> None:
        """The start's run that fills the index process's extraction cache."""
        async with self.lock:
            self.warm_up = "running"
            try:
                found = json.loads(await call_in_worker(self.index_worker, "warm_cache", self.repo, self.index_mode))
                self.warm_up = f"done: {found['files_parsed']:,} files read"
            except ToolError as exc:
                # Only the first run's speed depends on it: the server serves on.
                self.warm_up = f"failed: {exc}"
                print(f"mivora mcp: warming the extraction cache failed: {exc}", file=sys.stderr)

    async def index(self, mode: str, ctx: Context | None) -> str:
        """A client's run: refused while another client's run goes on; after
        the warm-up when that is still running."""
        if self.lock.locked() and self.warm_up != "running":
            raise ToolError(BUSY_MESSAGE)
        async with self.lock:
            self.index_mode = mode  # later refreshes index as the client chose
            return self._record(await index_in_worker(self.index_worker, self.repo, mode, self.db, ctx))

    def _record(self, answer: str) -> str:
        self.last_run = json.loads(answer)
        return answer

    def status(self) -> dict[str, Any]:
        """What index_status adds for the server's own database."""
        fields: dict[str, Any] = {"warm_up": self.warm_up, "refresh": self.refresh_mode}
        if self.last_run is not None:
            fields["last_run"] = {key: value for key, value in self.last_run.items()
                                  if key not in ("project_name", "node_count", "edge_count")}
        return fields

    def own(self, db: str) -> bool:
        return os.path.realpath(db) == os.path.realpath(self.db)

    async def changes(self) -> list[str]:
        """The files changed on disk since the index."""
        return list(json.loads(await call_in_worker(self.query_workers, "mcp_changed_paths", self.db, self.repo)))

    async def before_query(self, db: str) -> list[str]:
        """Brings db up to date when it is the server's own and the mode says
        so; the changed files the answer must name (none when it is fresh)."""
        if self.refresh_mode == "off" or not self.own(db) or not os.path.isfile(db):
            return []
        changed = await self.changes()
        if not changed or self.refresh_mode == "mark":
            return changed
        try:
            await self._refresh()
        except ToolError:
            # Not refreshed (another process is indexing the project, say): the answer says so instead.
            return await self.changes()
        return []

    async def _refresh(self) -> None:
        async with self.lock:
            # A run that ended while this one waited may have refreshed the index already.
            if await self.changes():
                self._record(await index_in_worker(self.index_worker, self.repo, self.index_mode, self.db, None))

"""mivora watch: keeps a repository's index fresh while its files change.

Its runs go through one mivora._graph.IndexCache for the whole watch, so that
a refresh parses only the files that changed since the last run."""

from __future__ import annotations

import json
import os
import time
from datetime import datetime
from typing import TYPE_CHECKING, Any, Callable

from .retry import BUSY_PREFIX, while_locked

if TYPE_CHECKING:
    from . import _graph

# watchfiles groups events until this long passes without one (ms), so that a
# branch switch touching thousands of files is one re-index...
QUIET_MS = 300
# ...but no group lasts longer than this (ms): edits that never pause still
# get indexed now and then.
LONGEST_BURST_MS = 30_000
# Quiet intervals (ms) after which the watcher yields nothing: the first one
# tells that it is in place.
READY_TIMEOUT_MS = 500
# How often an index run waits for another process's run of the same project.
BUSY_RETRY_S = 0.5

MISSING_DEPENDENCY = 'mivora watch needs the optional dependency watchfiles: pip install ".[watch]"'


class WatchUnavailable(Exception):
    """watchfiles is not installed."""


def changed_files(module: Any, db: str, root: str) -> int | None:
    """How many source files were added, modified or deleted since the index,
    by the indexer's own walk (so skipped and ignored files never count);
    None when there is no index yet."""
    if not os.path.isfile(db):
        return None
    return len(json.loads(while_locked(module.detect_changes, db, root)))


def index_when_free(index: Callable[[str, str], _graph.IndexStats], root: str, mode: str) -> _graph.IndexStats:
    """Indexes root, waiting while another process is building the same
    project (the indexer refuses a second run at once instead of queueing it)."""
    while True:
        try:
            return while_locked(index, root, mode)
        except RuntimeError as error:
            if not str(error).startswith(BUSY_PREFIX):
                raise
        time.sleep(BUSY_RETRY_S)


def refresh_line(changed: int | None, elapsed_ms: int, stats: _graph.IndexStats | None = None) -> str:
    if changed is None:
        what = "no index yet"
    else:
        what = "1 file changed" if changed == 1 else f"{changed} files changed"
    line = f"{datetime.now():%H:%M:%S}  {what}  indexed in {elapsed_ms} ms"
    if stats is not None:
        parsed = stats["files_parsed"]
        line += f" ({parsed} of {parsed + stats['files_reused']} files parsed)"
    return line


def refresh(module: Any, cache: _graph.IndexCache, db: str, root: str, mode: str, report: Callable[[str], None],
            warn: Callable[[str], None]) -> bool:
    """Re-indexes root when its index is missing or behind the tree, and
    reports the run; whether it ran. A failed run is reported and the watch
    goes on: a file caught half-written fails it, and its next save fixes it."""
    try:
        changed = changed_files(module, db, root)
        if changed == 0:
            return False
        started = time.monotonic()
        stats = index_when_free(cache.index, root, mode)
    except RuntimeError as error:
        warn(f"{datetime.now():%H:%M:%S}  not indexed: {error}")
        return False
    report(refresh_line(changed, round((time.monotonic() - started) * 1000), stats))
    return True


def watch(module: Any, db: str, root: str, mode: str, report: Callable[[str], None],
          announce: Callable[[str], None]) -> None:
    """Indexes root when needed, then again after every burst of changes
    below it, until interrupted (KeyboardInterrupt reaches the caller).
    report takes the line of each refresh, announce the other notes."""
    try:
        import watchfiles
    except ImportError:
        raise WatchUnavailable(MISSING_DEPENDENCY) from None
    from . import _graph

    cache = _graph.IndexCache()
    refresh(module, cache, db, root, mode, report, announce)
    watching = False
    # The default filter already drops .git, node_modules and editor files;
    # what is left is judged by detect_changes, which walks as the indexer does.
    for batch in watchfiles.watch(root, step=QUIET_MS, debounce=LONGEST_BURST_MS, raise_interrupt=True,
                                  rust_timeout=READY_TIMEOUT_MS, yield_on_timeout=True):
        if watching and not batch:
            continue  # a quiet interval
        if not watching:
            # The first yield means the watcher is in place: what changed while
            # it was being set up (or during the first index) is looked at now.
            watching = True
            refresh(module, cache, db, root, mode, report, announce)
            announce(f"watching {root} (Ctrl-C stops)")
            continue
        refresh(module, cache, db, root, mode, report, announce)

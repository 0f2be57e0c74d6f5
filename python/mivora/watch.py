"""mivora watch: keeps a repository's index fresh while its files change."""

from __future__ import annotations

import json
import os
import time
from datetime import datetime
from typing import Any, Callable

from .retry import BUSY_PREFIX, while_locked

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


def index_when_free(module: Any, root: str, mode: str) -> None:
    """Indexes root, waiting while another process is building the same
    project (the module refuses a second run at once instead of queueing it)."""
    while True:
        try:
            while_locked(module.index_repository, root, mode)
            return
        except RuntimeError as error:
            if not str(error).startswith(BUSY_PREFIX):
                raise
        time.sleep(BUSY_RETRY_S)


def refresh_line(changed: int | None, elapsed_ms: int) -> str:
    if changed is None:
        what = "no index yet"
    else:
        what = "1 file changed" if changed == 1 else f"{changed} files changed"
    return f"{datetime.now():%H:%M:%S}  {what}  indexed in {elapsed_ms} ms"


def refresh(module: Any, db: str, root: str, mode: str, report: Callable[[str], None],
            warn: Callable[[str], None]) -> bool:
    """Re-indexes root when its index is missing or behind the tree, and
    reports the run; whether it ran. A failed run is reported and the watch
    goes on: a file caught half-written fails it, and its next save fixes it."""
    try:
        changed = changed_files(module, db, root)
        if changed == 0:
            return False
        started = time.monotonic()
        index_when_free(module, root, mode)
    except RuntimeError as error:
        warn(f"{datetime.now():%H:%M:%S}  not indexed: {error}")
        return False
    report(refresh_line(changed, round((time.monotonic() - started) * 1000)))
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
    refresh(module, db, root, mode, report, announce)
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
            refresh(module, db, root, mode, report, announce)
            announce(f"watching {root} (Ctrl-C stops)")
            continue
        refresh(module, db, root, mode, report, announce)

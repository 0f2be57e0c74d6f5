"""mivora watch: keeps a repository's index fresh while its files change.

Its runs go through one mivora._graph.IndexCache for the whole watch, so that
a refresh parses only the files that changed since the last run. The watch
follows the path it was given: when the directory there is deleted and made
again, or replaced (by a symbolic link, by a move), it watches the directory
now at that path and re-indexes it; when nothing comes back, it stops."""

from __future__ import annotations

import json
import os
import stat
import time
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Any, Callable, Iterator

from . import project
from .retry import BUSY_PREFIX, while_locked
from .text_output import shown

if TYPE_CHECKING:
    from . import _graph

# watchfiles groups events until this long passes without one (ms), so that a
# branch switch touching thousands of files is one re-index...
QUIET_MS = 300
# ...but no group lasts longer than this (ms): edits that never pause still
# get indexed now and then.
LONGEST_BURST_MS = 30_000
# Quiet intervals (ms) after which the watcher yields nothing: the first one
# tells that it is in place, and each one is a chance to see that the
# watched directory was removed or replaced.
READY_TIMEOUT_MS = 500
# How often an index run waits for another process's run of the same project.
BUSY_RETRY_S = 0.5
# How long a removed repository directory is waited for before the watch
# stops, and how often its path is looked at meanwhile.
ROOT_RETURN_WAIT_S = 60.0
ROOT_POLL_S = 0.5
# Changed and skipped files named in a refresh line; the rest are counted.
FILES_NAMED = 3

MISSING_DEPENDENCY = 'mivora watch needs the optional dependency watchfiles: pip install ".[watch]"'

Identity = tuple[int, int]
Report = Callable[[str], None]


class WatchStopped(Exception):
    """The watch cannot start or cannot go on; the message says why."""


class WatchUnavailable(WatchStopped):
    """watchfiles is not installed."""


@dataclass
class Watched:
    """The repository a watch keeps indexed, and how."""

    root: str  # the path as given (absolute): what is watched, whatever lies there now
    fast: bool
    cache_dir: str | None
    cache: _graph.IndexCache

    @property
    def db(self) -> str:
        # Named after the real path: a root replaced by a link to another
        # directory has the database of that directory.
        return project.database_path(self.root, self.cache_dir)


def now() -> str:
    return f"{datetime.now():%H:%M:%S}"


def root_identity(root: str) -> Identity | None:
    """(device, inode) of the directory at root, following a symbolic link;
    None when there is no directory there."""
    try:
        info = os.stat(root)
    except OSError:
        return None
    return (info.st_dev, info.st_ino) if stat.S_ISDIR(info.st_mode) else None


def changed_paths(db: str, root: str) -> list[str] | None:
    """The source files added, modified or deleted since the index, by the
    indexer's own walk (so skipped and ignored files never count); None when
    there is no index yet."""
    import mivora_py

    if not os.path.isfile(db):
        return None
    return [change["path"] for change in json.loads(while_locked(mivora_py.detect_changes, db, root))]


def index_when_free(watched: Watched) -> Any:
    """Indexes the root, waiting while another process is building the same
    project (the indexer refuses a second run at once instead of queueing it)."""
    while True:
        try:
            return while_locked(project.index, watched.root, fast=watched.fast, db_path=watched.db,
                                cache=watched.cache)
        except RuntimeError as error:
            if not str(error).startswith(BUSY_PREFIX):
                raise
        time.sleep(BUSY_RETRY_S)


def named(items: list[str], shown_at_most: int = FILES_NAMED) -> str:
    """a, b, c and 4 more."""
    text = ", ".join(items[:shown_at_most])
    rest = len(items) - shown_at_most
    return f"{text} and {rest} more" if rest > 0 else text


def files(count: int) -> str:
    return "1 file" if count == 1 else f"{count} files"


def refresh_line(changed: list[str] | None, elapsed_ms: int, stats: Any = None) -> str:
    """HH:MM:SS  2 files changed: a.py, b.py  indexed in 12 ms (2 of 9 files
    parsed; skipped 1 file: c.py (why))."""
    if changed is None:
        what = "no index yet"
    else:
        what = f"{files(len(changed))} changed: {named([shown(path) for path in changed])}"
    line = f"{now()}  {what}  indexed in {elapsed_ms} ms"
    if stats is None:
        return line
    parsed = stats["files_parsed"]
    counts = f"{parsed} of {parsed + stats['files_reused']} files parsed"
    skipped = stats.get("skipped") or []
    if skipped:
        reasons = [f"{shown(file['path'])} ({file['reason']})" for file in skipped]
        counts += f"; skipped {files(len(skipped))}: {named(reasons)}"
    return f"{line} ({counts})"


def refresh(watched: Watched, report: Report, warn: Report) -> bool:
    """Re-indexes the root when its index is missing or behind the tree, and
    reports the run; whether it ran. A failed run is reported and the watch
    goes on: its next change may mend it."""
    db = watched.db
    try:
        changed = changed_paths(db, watched.root)
        if changed == []:
            return False
        started = time.monotonic()
        stats = index_when_free(watched)
    except RuntimeError as error:
        warn(f"{now()}  not indexed: {error}")
        return False
    report(refresh_line(changed, round((time.monotonic() - started) * 1000), stats))
    return True


def batches(watchfiles: Any, root: str) -> Iterator[set[Any]]:
    """The bursts of changes below root, and an empty set after each quiet
    interval; nothing more once root is gone before its watch is in place."""
    # The default filter already drops .git, node_modules and editor files;
    # what is left is judged by detect_changes, which walks as the indexer does.
    try:
        yield from watchfiles.watch(root, step=QUIET_MS, debounce=LONGEST_BURST_MS, raise_interrupt=True,
                                    rust_timeout=READY_TIMEOUT_MS, yield_on_timeout=True)
    except FileNotFoundError:
        return


def watch_directory(watchfiles: Any, watched: Watched, identity: Identity, report: Report,
                    announce: Report) -> None:
    """Refreshes after every burst of changes below the directory at the root
    while that directory (identity) is the one there; returns once it is
    removed or replaced: its watch hears nothing of a new one."""
    watching = False
    for batch in batches(watchfiles, watched.root):
        if root_identity(watched.root) != identity or root_deleted(watchfiles, batch, watched.root):
            return
        if watching and not batch:
            continue  # a quiet interval
        refresh(watched, report, announce)
        if not watching:
            # The first yield means the watcher is in place: what changed while
            # it was being set up (or during the first index) is looked at above.
            watching = True
            announce(f"watching {watched.root} (Ctrl-C stops)")


def root_deleted(watchfiles: Any, batch: set[Any], root: str) -> bool:
    """Whether the batch tells that the directory at root itself was deleted:
    one made there at once may have its inode number, and so look the same."""
    return any(change == watchfiles.Change.deleted and os.path.normpath(path) == root for change, path in batch)


def wait_for_root(root: str) -> Identity | None:
    """The identity of the directory at root once there is one again, or
    None when none comes within ROOT_RETURN_WAIT_S."""
    deadline = time.monotonic() + ROOT_RETURN_WAIT_S
    while (identity := root_identity(root)) is None:
        if time.monotonic() >= deadline:
            return None
        time.sleep(ROOT_POLL_S)
    return identity


def watch(root: str, *, fast: bool, report: Report, announce: Report, cache_dir: str | None = None) -> None:
    """Indexes root when needed, then again after every burst of changes
    below it, until interrupted (KeyboardInterrupt reaches the caller).
    report takes the line of each refresh, announce the other notes.
    WatchStopped when watchfiles is missing, or when the directory at root
    is gone and none comes back."""
    try:
        import watchfiles
    except ImportError:
        raise WatchUnavailable(MISSING_DEPENDENCY) from None
    from . import _graph

    watched = Watched(project.repository_root(root), fast, cache_dir, _graph.IndexCache())
    identity = root_identity(watched.root)
    if identity is not None:
        refresh(watched, report, announce)
    while True:
        if identity is None:
            announce(f"{now()}  {watched.root} is gone; waiting {ROOT_RETURN_WAIT_S:g} s for it to come back")
            identity = wait_for_root(watched.root)
            if identity is None:
                raise WatchStopped(f"{watched.root} is gone: stopped watching it")
        watch_directory(watchfiles, watched, identity, report, announce)
        # Another tree may lie at the root now: nothing of the old one's
        # extractions is taken for it.
        watched.cache.clear()
        identity = root_identity(watched.root)
        if identity is not None:
            announce(f"{now()}  {watched.root} was replaced: watching the directory there now")

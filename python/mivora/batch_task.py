"""One repository of a batch, as a Dask worker runs it: index it into the
worker's cache directory, then move the finished database into the batch's
output directory whole, and say what happened as a plain record.

Imported on the workers by name, so it needs nothing but the installed
package (no Dask import at module level).
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import shutil
import threading
from dataclasses import dataclass

from . import _graph
from .project import database_path, project_name
from .retry import while_locked

# The statuses of an outcome. Only FAILED makes the batch fail.
INDEXED = "indexed"
UNCHANGED = "unchanged"  # --skip-unchanged, and detect_changes found nothing moved
EMPTY = "empty"  # no source file: no database written, an older one left as it was
FAILED = "failed"
CANCELLED = "cancelled"

# The indexer admits one run per process; threads of one worker process
# (a cluster of threads) take turns here instead of failing as busy.
ONE_RUN_PER_PROCESS = threading.Lock()


@dataclass
class Outcome:
    """What became of one repository."""

    repository: str
    project: str
    status: str
    database: str = ""  # where its database now lies (INDEXED, UNCHANGED)
    nodes: int = 0
    edges: int = 0
    elapsed_ms: int = 0
    error: str = ""  # FAILED: why; CANCELLED: empty


def unfinished_name(target: str, batch: str) -> str:
    """The name a database is copied under beside target until it is whole:
    it ends in ".tmp", so no listing of projects names it, and it carries
    the batch's token, so that a cancelled batch finds its own."""
    return f"{target}.{batch}.tmp"


def sync_directory(directory: str) -> None:
    """Makes a rename in directory durable."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def umask() -> int:
    """The process's file-creation mask, read without changing it (os.umask
    would set it for every thread for a moment)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def publish(source: str, target: str, batch: str) -> None:
    """Moves the finished database source to target so that a reader of
    target sees the old file or the new one, never part of one. Within one
    file system that is a rename; across two (a worker's local disk and a
    shared one), the file is copied beside target under a temporary name,
    synced, and renamed over target, and only then is source removed.
    Either way the file gets the mode of a file made here (the cache
    directory's are private to its user; the output directory is the
    operator's to share)."""
    directory = os.path.dirname(target) or "."
    os.chmod(source, 0o666 & ~umask())
    try:
        os.rename(source, target)
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
    else:
        sync_directory(directory)
        return
    unfinished = unfinished_name(target, batch)
    try:
        with open(source, "rb") as reader, open(unfinished, "xb") as writer:
            shutil.copyfileobj(reader, writer, 1 << 20)
            writer.flush()
            os.fsync(writer.fileno())
        os.replace(unfinished, target)
    except BaseException:
        try:
            os.unlink(unfinished)
        except FileNotFoundError:
            pass
        raise
    sync_directory(directory)
    with contextlib.suppress(OSError):  # published: a copy left in the cache harms nothing
        os.unlink(source)


def unchanged_since(database: str, repository: str) -> bool:
    """Whether database holds an index of repository that no source file has
    moved away from since (detect_changes: added, modified or deleted)."""
    import mivora_py

    if not os.path.isfile(database):
        return False
    try:
        changes: list[object] = json.loads(while_locked(mivora_py.detect_changes, database, repository))
    except (RuntimeError, ValueError):
        return False  # damaged or unreadable: indexing it again is the way out
    return not changes


def index_threads() -> int:
    """Parsing threads for one run on this worker: the processors it may use,
    shared among the runs its threads make at once."""
    from .batch_cluster import processors

    cores = processors()
    try:
        from distributed import get_worker

        runs = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        runs = 1
    return max(1, cores // max(1, runs))


def index_repository(repository: str, output_dir: str | None, batch: str, fast: bool = False,
                     threads: int | None = None, skip_unchanged: bool = False) -> Outcome:
    """Indexes repository (an absolute path) into the cache directory and
    moves its database into output_dir (None: left in the cache directory).
    threads: parsing threads of the run (None: index_threads()). Every
    failure comes back as a FAILED outcome with its message."""
    project = project_name(repository)
    cached = database_path(repository)
    target = cached if output_dir is None else os.path.join(output_dir, os.path.basename(cached))
    outcome = Outcome(repository, project, FAILED)
    if not os.path.isdir(repository):
        outcome.error = f"repository not found on the worker at {os.uname().nodename}"
        return outcome
    try:
        if skip_unchanged and unchanged_since(target, repository):
            outcome.status, outcome.database = UNCHANGED, target
            return outcome
        with ONE_RUN_PER_PROCESS:
            stats = _graph.index_with_workers(repository, fast=fast, workers=threads or index_threads())
        outcome.nodes, outcome.edges = stats["node_count"], stats["edge_count"]
        outcome.elapsed_ms = stats["elapsed_ms"]
        if stats["node_count"] == 0:
            outcome.status = EMPTY
            return outcome
        if target != cached:
            publish(cached, target, batch)
        outcome.status, outcome.database = INDEXED, target
    except (RuntimeError, OSError) as error:
        outcome.error = str(error) or type(error).__name__
    return outcome

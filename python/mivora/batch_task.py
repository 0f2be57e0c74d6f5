"""One repository of a batch, as a Dask worker runs it: index it straight
into its database in the batch's output directory (the indexer builds
beside it and replaces it whole, by a rename), and say what happened as a
plain record.

Imported on the workers by name, so it needs nothing but the installed
package (no Dask import at module level).
"""

from __future__ import annotations

import json
import os
import threading
from dataclasses import dataclass, field

from . import project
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
    # Files the run left out, [{"path", "reason"}]: unreadable or not UTF-8.
    skipped: list[dict[str, str]] = field(default_factory=list)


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


def index_repository(repository: str, database: str, fast: bool = False, threads: int | None = None,
                     skip_unchanged: bool = False, shared: bool = False) -> Outcome:
    """Indexes repository (an absolute path) into database, nothing else
    written but the indexer's build file beside it and the record of the
    repository. threads: parsing threads of the run (None:
    index_threads()). shared: the database is made readable as the umask
    says (an operator's output directory), not private to its user as in
    the cache directory. Every failure comes back as a FAILED outcome with
    its message."""
    outcome = Outcome(repository, project.project_name(repository), FAILED)
    if not os.path.isdir(repository):
        outcome.error = f"repository not found on the worker at {os.uname().nodename}"
        return outcome
    try:
        if skip_unchanged and unchanged_since(database, repository):
            outcome.status, outcome.database = UNCHANGED, database
            return outcome
        with ONE_RUN_PER_PROCESS:
            stats = project.index(repository, fast=fast, db_path=database, workers=threads or index_threads())
        outcome.nodes, outcome.edges = stats["node_count"], stats["edge_count"]
        outcome.elapsed_ms = stats["elapsed_ms"]
        outcome.skipped = [dict(file) for file in stats.get("skipped", [])]
        if stats["node_count"] == 0:
            outcome.status = EMPTY
            return outcome
        if shared:
            os.chmod(database, 0o666 & ~umask())
        outcome.status, outcome.database = INDEXED, database
    except (RuntimeError, OSError) as error:
        outcome.error = str(error) or type(error).__name__
    return outcome

"""A batch of repositories indexed on a Dask cluster, each one task: the list
of repositories and their databases, the output directory's checks, the
tasks and their outcomes, and what a cancelled batch leaves behind.

Each task writes one database of the output directory (by default the
package's cache directory), the one named after its repository, and
nothing else there: a batch never removes or replaces a database it was
not asked to write.

Needs the optional dependency distributed (pip install ".[cluster]").
"""

from __future__ import annotations

import json
import os
import signal
import stat
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import _graph
from .batch_cluster import ClusterMissing, Connection, cluster_client, distributed, local_threads
from .batch_task import CANCELLED, FAILED, INDEXED, Outcome, index_repository
from .project import cache_directory, database_path, project_name, repository_root

# How often the progress is redrawn while no task ends (s).
PROGRESS_INTERVAL_S = 0.5
# The mode a missing output directory is made with: the user's alone.
PRIVATE_DIRECTORY_MODE = 0o700

Progress = Callable[[list[Outcome], int, int], None]

__all__ = ["BatchOptions", "Cancelled", "ClusterMissing", "OutputRefused", "output_directory", "run_batch"]


@dataclass
class BatchOptions:
    output_dir: str | None = None  # None: the package's cache directory
    cache_dir: str | None = None  # the cache directory, as --cache-dir gives it
    scheduler: str | None = None  # None: a local cluster of `workers` processes
    workers: int | None = None  # local cluster only; None: one per processor
    fast: bool = False
    skip_unchanged: bool = False


@dataclass
class Batch:
    """The repositories to run, each with its database, and those set aside
    before any task (missing), in the order given."""

    runnable: list[str] = field(default_factory=list)
    databases: dict[str, str] = field(default_factory=dict)  # repository -> its database
    set_aside: list[Outcome] = field(default_factory=list)


class OutputRefused(ValueError):
    """The output directory cannot be made, or is not safe to write into."""


class Cancelled(Exception):
    """Ctrl-C ended the batch; outcomes holds every repository's."""

    def __init__(self, outcomes: list[Outcome], remote_running: int) -> None:
        super().__init__("cancelled")
        self.outcomes = outcomes
        self.remote_running = remote_running


def listed_repositories(list_file: str) -> list[str]:
    """The paths of a file with one repository per line; blank lines and
    lines starting with # are skipped. Relative paths are taken from the
    current directory, as on the command line."""
    with open(list_file, encoding="utf-8") as lines:
        return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def child_repositories(parent: str) -> list[str]:
    """The subdirectories of parent, by name, hidden ones left out."""
    with os.scandir(parent) as entries:
        return sorted(os.path.join(parent, e.name) for e in entries
                      if not e.name.startswith(".") and e.is_dir(follow_symlinks=True))


def output_directory(options: BatchOptions) -> str:
    """Where the batch's databases go, absolute: --output, else the cache
    directory."""
    if options.output_dir is not None:
        return os.path.abspath(options.output_dir)
    return cache_directory(options.cache_dir)


def is_cache_directory(directory: str, options: BatchOptions) -> bool:
    return os.path.realpath(directory) == os.path.realpath(cache_directory(options.cache_dir))


def unsafe_reason(directory: str) -> str | None:
    """Why the indexer would refuse to write into directory (the checks of
    the cache directory), or None when it is safe."""
    try:
        found = os.lstat(directory)
    except OSError as error:
        return error.strerror or str(error)
    if stat.S_ISLNK(found.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(found.st_mode):
        return "it is not a directory"
    if found.st_uid != os.geteuid():
        return f"it is owned by another user (uid {found.st_uid})"
    if found.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "other users may write to it (chmod 700 makes it private)"
    return None


def prepare_output(directory: str) -> None:
    """Makes directory (private) when it is missing and refuses it, raising
    OutputRefused, when the indexer would: before any task runs, rather than
    once per repository."""
    if not os.path.lexists(directory):
        try:
            os.makedirs(directory, mode=PRIVATE_DIRECTORY_MODE, exist_ok=True)
        except OSError as error:
            raise OutputRefused(f"cannot make {directory}: {error.strerror or error}") from None
    reason = unsafe_reason(directory)
    if reason is not None:
        raise OutputRefused(f"refusing to write into {directory}: {reason}")


def plan_batch(paths: Sequence[str], output_dir: str, here: bool = True) -> Batch:
    """The batch of paths, each repository once (a path given twice, or
    two paths of one directory, run once), its database in output_dir named
    as the package names it (name and a hash of the real path: two
    repositories of one name never share one). A missing repository is set
    aside as failed when here (the repositories are read on this machine; a
    remote cluster's task reports its own)."""
    batch = Batch()
    seen: set[str] = set()
    for given in paths:
        root = repository_root(given)
        database = os.path.join(output_dir, os.path.basename(database_path(root)))
        if database in seen:
            continue
        seen.add(database)
        if here and not os.path.isdir(root):
            batch.set_aside.append(Outcome(root, project_name(root), FAILED, error="repository not found"))
            continue
        batch.databases[root] = database
        batch.runnable.append(root)
    return batch


FileIdentity = tuple[int, int, int, int]


def identity(path: str) -> FileIdentity | None:
    """What tells a file at path from the one there before (a publication
    is a rename: a new inode), or None when there is none."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino, found.st_mtime_ns, found.st_size


def published_meanwhile(root: str, database: str, before: FileIdentity | None) -> Outcome | None:
    """The outcome of a run whose database was published but whose report
    never came (the batch was cancelled in between): INDEXED with the
    database's counts, or None when database is the one there before."""
    now = identity(database)
    if now is None or now == before:
        return None
    outcome = Outcome(root, project_name(root), INDEXED, database=database)
    try:
        import mivora_py

        status = json.loads(mivora_py.index_status(database))
        outcome.nodes, outcome.edges = status["node_count"], status["edge_count"]
    except (RuntimeError, ValueError, KeyError):
        pass  # held by a reader just now: the counts are what is missing
    return outcome


def outcome_of(future: Any, root: str) -> Outcome:
    """The task's own outcome, or a failure naming what ended it (a worker
    that died, say)."""
    try:
        result = future.result()
    except Exception as error:  # whatever the cluster raised in the task's place
        return Outcome(root, project_name(root), FAILED, error=f"{type(error).__name__}: {error}".rstrip(": "))
    return result if isinstance(result, Outcome) else Outcome(root, project_name(root), FAILED,
                                                              error=f"unexpected result {result!r}")


@dataclass
class BatchRun:
    """A batch under way: its plan, the outcomes known so far, and the
    identity each database had before the batch."""

    batch: Batch
    order: list[str]
    before: dict[str, FileIdentity | None]
    outcomes: dict[str, Outcome] = field(default_factory=dict)

    def ordered(self) -> list[Outcome]:
        """The outcomes known, in the order the repositories were given."""
        seen: set[str] = set()
        result = []
        for root in self.order:
            if root in self.outcomes and root not in seen:
                seen.add(root)
                result.append(self.outcomes[root])
        return result

    def total(self) -> int:
        return len(self.batch.runnable) + len(self.batch.set_aside)


def run_tasks(run: BatchRun, connection: Connection, options: BatchOptions, shared: bool,
              progress: Progress) -> None:
    """Submits one task per repository and collects the outcomes as they
    end; KeyboardInterrupt (Ctrl-C) cancels what is left (cancel)."""
    wait = distributed().wait
    client = connection.client
    threads = local_threads(options) if connection.cluster is not None else None
    futures: dict[Any, str] = {}
    pending: set[Any] = set()
    slots = 0
    token = uuid.uuid4().hex[:12]  # task keys of this batch alone, on a cluster others use too
    try:
        if connection.interrupted:
            raise KeyboardInterrupt
        for i, root in enumerate(run.batch.runnable):
            future = client.submit(index_repository, root, run.batch.databases[root], options.fast, threads,
                                   options.skip_unchanged, shared, key=f"mivora-index-{token}-{i}", pure=False)
            futures[future] = root
            pending.add(future)
        slots = sum(client.nthreads().values())
        progress(run.ordered(), min(len(pending), slots), run.total())
        while pending:
            try:
                finished, pending = wait(pending, timeout=PROGRESS_INTERVAL_S, return_when="FIRST_COMPLETED")
            except TimeoutError:
                finished = set()
            else:
                pending = set(pending)
            for future in finished:
                run.outcomes[futures[future]] = outcome_of(future, futures[future])
            if not finished:
                slots = sum(client.nthreads().values())
            progress(run.ordered(), min(len(pending), slots), run.total())
    except KeyboardInterrupt:
        cancel(run, connection, futures, min(len(pending), slots))


def cancel(run: BatchRun, connection: Connection, futures: dict[Any, str], running: int) -> None:
    """Cancels every task not finished and raises Cancelled with each
    repository's outcome as the disk has it: a database a run published
    before the cancel reached it counts as indexed. On a local cluster the
    workers are ended and their build files removed; on a remote one, tasks
    already running end on their own and publish whole or not at all."""
    # A second Ctrl-C must not cut the clean-up short.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        for future, root in futures.items():
            if future.status == "finished":  # ended before the cancel, not yet collected
                run.outcomes[root] = outcome_of(future, root)
        unfinished = [root for root in run.batch.runnable if root not in run.outcomes]
        connection.client.cancel(list(futures), force=True)
        if connection.cluster is not None:
            connection.client.close()
            connection.cluster.close()  # ends the workers and any run they were in
            for root in unfinished:
                remove_abandoned_build(run.batch.databases[root])
        for root in unfinished:
            database = run.batch.databases[root]
            run.outcomes[root] = (published_meanwhile(root, database, run.before[root])
                                  or Outcome(root, project_name(root), CANCELLED))
    finally:
        signal.signal(signal.SIGINT, previous)
    raise Cancelled(run.ordered(), 0 if connection.cluster is not None else running)


def remove_abandoned_build(database: str) -> None:
    """Removes the build file an ended run left beside database; one a live
    run holds (a run started meanwhile) stays."""
    try:
        _graph.remove_abandoned_build(database)
    except RuntimeError:
        pass


def run_batch(paths: Sequence[str], options: BatchOptions, progress: Progress = lambda done, running, total: None
              ) -> list[Outcome]:
    """Indexes every repository of paths, one task each, into the output
    directory, and answers their outcomes in the order given.
    progress(outcomes so far, tasks running, total) is called as tasks end
    and every PROGRESS_INTERVAL_S. Raises OutputRefused before any work
    when the output directory is unsafe; Ctrl-C (even while the cluster
    starts) cancels every task not yet finished and raises Cancelled."""
    distributed()  # ClusterMissing before anything else
    output_dir = output_directory(options)
    prepare_output(output_dir)
    batch = plan_batch(paths, output_dir, here=options.scheduler is None)
    run = BatchRun(batch, [repository_root(p) for p in paths],
                   {root: identity(batch.databases[root]) for root in batch.runnable},
                   {o.repository: o for o in batch.set_aside})
    if not batch.runnable:
        return run.ordered()
    shared = not is_cache_directory(output_dir, options)
    try:
        with cluster_client(options) as connection:
            run_tasks(run, connection, options, shared, progress)
    except KeyboardInterrupt:  # while connecting to a scheduler: nothing ran
        for root in batch.runnable:
            run.outcomes.setdefault(root, Outcome(root, project_name(root), CANCELLED))
        raise Cancelled(run.ordered(), 0) from None
    return run.ordered()

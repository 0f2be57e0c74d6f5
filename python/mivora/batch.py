"""A batch of repositories indexed on a Dask cluster, each one task: the list
of repositories, the names their databases would clash on, the tasks and
their outcomes, and what a cancelled batch leaves behind.

Needs the optional dependency distributed (pip install ".[cluster]").
"""

from __future__ import annotations

import os
import signal
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import _graph
from .batch_cluster import ClusterMissing, cluster_client, distributed, local_threads
from .batch_task import CANCELLED, FAILED, Outcome, index_repository, unfinished_name
from .project import CACHE_DIR, database_path, project_name, repository_root

# How often the progress is redrawn while no task ends (s).
PROGRESS_INTERVAL_S = 0.5


__all__ = ["BatchOptions", "Cancelled", "ClusterMissing", "run_batch"]


@dataclass
class BatchOptions:
    output_dir: str | None = None  # None: the cache directory
    scheduler: str | None = None  # None: a local cluster of `workers` processes
    workers: int | None = None  # local cluster only; None: one per processor
    fast: bool = False
    skip_unchanged: bool = False


@dataclass
class Batch:
    """The repositories to run and those set aside before any task (missing,
    or whose database name an earlier one takes), in the order given."""

    runnable: list[str] = field(default_factory=list)
    set_aside: list[Outcome] = field(default_factory=list)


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


def plan_batch(paths: Sequence[str], here: bool = True) -> Batch:
    """The batch of paths: each repository once (a path given twice runs
    once), a missing one set aside as failed (here: the repositories are
    read on this machine; a remote cluster's task reports its own), and one
    whose database file name (the project name) an earlier one already has
    set aside as failed, so that neither database overwrites the other."""
    batch = Batch()
    claimed: dict[str, str] = {}  # database file name -> repository
    seen: set[str] = set()
    for given in paths:
        root = repository_root(given)
        if os.path.realpath(root) in seen:
            continue
        seen.add(os.path.realpath(root))
        if here and not os.path.isdir(root):
            batch.set_aside.append(Outcome(root, project_name(root), FAILED, error="repository not found"))
            continue
        name = os.path.basename(database_path(root))
        if name in claimed:
            batch.set_aside.append(Outcome(
                root, project_name(root), FAILED,
                error=f"project name {project_name(root)!r} is also that of {claimed[name]}, listed earlier: "
                      "its database would overwrite that one's (rename one directory, or index it with "
                      "another --output)"))
            continue
        claimed[name] = root
        batch.runnable.append(root)
    return batch


def publish_dir(output_dir: str | None) -> str | None:
    """The directory the tasks move databases into: None when it is the
    cache directory, where the indexer leaves them."""
    if output_dir is None:
        return None
    absolute = os.path.abspath(output_dir)
    if os.path.realpath(absolute) == os.path.realpath(CACHE_DIR):
        return None
    return absolute


def sweep(repositories: Sequence[str], output_dir: str | None, batch: str) -> None:
    """Removes what unfinished tasks of a batch on this machine left: the
    indexer's build files in the cache directory and this batch's unfinished
    copies in the output directory. Finished databases stay."""
    for root in repositories:
        cached = database_path(root)
        try:
            # Under the lock a live run holds: a run started meanwhile keeps its file.
            _graph.remove_abandoned_build(cached)
        except RuntimeError:
            pass
        if output_dir is not None:
            unfinished = unfinished_name(os.path.join(output_dir, os.path.basename(cached)), batch)
            try:
                os.unlink(unfinished)
            except OSError:
                pass


class Cancelled(Exception):
    """Ctrl-C ended the batch; outcomes holds every repository's."""

    def __init__(self, outcomes: list[Outcome], remote_running: int) -> None:
        super().__init__("cancelled")
        self.outcomes = outcomes
        self.remote_running = remote_running


def outcome_of(future: Any, root: str) -> Outcome:
    """The task's own outcome, or a failure naming what ended it (a worker
    that died, say)."""
    try:
        result = future.result()
    except Exception as error:  # whatever the cluster raised in the task's place
        return Outcome(root, project_name(root), FAILED, error=f"{type(error).__name__}: {error}".rstrip(": "))
    return result if isinstance(result, Outcome) else Outcome(root, project_name(root), FAILED,
                                                              error=f"unexpected result {result!r}")


def run_batch(paths: Sequence[str], options: BatchOptions,
              progress: Callable[[list[Outcome], int, int], None] = lambda done, running, total: None
              ) -> list[Outcome]:
    """Indexes every repository of paths, one task each, and answers their
    outcomes in the order given. progress(outcomes so far, tasks running,
    total) is called as tasks end and every PROGRESS_INTERVAL_S. Ctrl-C
    cancels every task not yet finished and raises Cancelled once what they
    left behind is removed (on a local cluster; on a remote one, tasks
    already running end on their own and publish whole or not at all)."""
    wait = distributed().wait
    batch = plan_batch(paths, here=options.scheduler is None)
    output_dir = publish_dir(options.output_dir)
    if output_dir is not None:
        os.makedirs(output_dir, exist_ok=True)
    token = uuid.uuid4().hex[:12]
    total = len(batch.runnable) + len(batch.set_aside)
    outcomes: dict[str, Outcome] = {o.repository: o for o in batch.set_aside}
    order = [repository_root(p) for p in paths]

    def ordered() -> list[Outcome]:
        seen, result = set(), []
        for root in order:
            if root in outcomes and root not in seen:
                seen.add(root)
                result.append(outcomes[root])
        return result

    if not batch.runnable:
        return ordered()
    with cluster_client(options) as (client, cluster):
        threads = local_threads(options) if cluster is not None else None
        futures: dict[Any, str] = {}
        pending: set[Any] = set()
        slots = 0
        try:
            for i, root in enumerate(batch.runnable):
                future = client.submit(index_repository, root, output_dir, token, options.fast, threads,
                                       options.skip_unchanged, key=f"mivora-index-{token}-{i}", pure=False)
                futures[future] = root
                pending.add(future)
            slots = sum(client.nthreads().values())
            progress(ordered(), min(len(pending), slots), total)
            while pending:
                try:
                    finished, pending = wait(pending, timeout=PROGRESS_INTERVAL_S, return_when="FIRST_COMPLETED")
                except TimeoutError:
                    finished = set()
                else:
                    pending = set(pending)
                for future in finished:
                    outcomes[futures[future]] = outcome_of(future, futures[future])
                if not finished:
                    slots = sum(client.nthreads().values())
                progress(ordered(), min(len(pending), slots), total)
        except KeyboardInterrupt:
            # A second Ctrl-C must not cut the clean-up short.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                for future in pending:
                    if future.status == "finished":  # ended before the cancel, not yet collected
                        outcomes[futures[future]] = outcome_of(future, futures[future])
                unfinished = [root for root in batch.runnable if root not in outcomes]
                running = min(len(pending), slots)
                client.cancel(list(futures), force=True)
                if cluster is not None:
                    client.close()
                    cluster.close()  # ends the workers and any run they were in
                    sweep(unfinished, output_dir, token)
                for root in unfinished:
                    outcomes[root] = Outcome(root, project_name(root), CANCELLED)
            finally:
                signal.signal(signal.SIGINT, previous)
            raise Cancelled(ordered(), 0 if cluster is not None else running) from None
    return ordered()

"""The cluster a batch runs on: a local Dask cluster of one single-threaded
worker process per processor, or an existing one by its scheduler's
address; the parsing threads each index run of it gets; and Ctrl-C held
back while the local cluster starts.

Needs the optional dependency distributed (pip install ".[cluster]").
"""

from __future__ import annotations

import logging
import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .batch import BatchOptions

# How long a scheduler given by address may take to answer (s).
CONNECT_TIMEOUT_S = 30
# The local scheduler's HTTP server (health and metrics; no dashboard) on a
# free port of this machine alone: its usual port 8787 is often another
# cluster's, which would cost a warning.
SCHEDULER_HTTP = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}


class ClusterMissing(ImportError):
    """The optional dependency distributed is not installed."""


@dataclass
class Connection:
    client: Any
    cluster: Any  # the local cluster; None for one given by its scheduler
    interrupted: bool = False  # Ctrl-C came while the local cluster started


def distributed() -> Any:
    """The module distributed (Dask's cluster side), untyped."""
    import importlib

    try:
        return importlib.import_module("distributed")
    except ImportError as error:
        raise ClusterMissing(str(error)) from None


@dataclass
class Deferred:
    came: bool = False


@contextmanager
def deferred_interrupt() -> Iterator[Deferred]:
    """Holds Ctrl-C back while the body runs and says afterwards whether one
    came. SIGINT is blocked meanwhile, which every thread and process started
    in the body inherits: the worker processes then never see the terminal's
    Ctrl-C (it is the batch's to handle), and the cluster's own threads
    leave it to this one. A signal that came stays pending and is taken
    here, never lost, once the body ends."""
    deferred = Deferred()

    def remember(signum: int, frame: object) -> None:
        deferred.came = True

    previous_handler = signal.signal(signal.SIGINT, remember)
    previous_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield deferred
    finally:
        # Unblocking delivers a pending SIGINT to remember() at once.
        signal.pthread_sigmask(signal.SIG_SETMASK, previous_mask)
        signal.signal(signal.SIGINT, previous_handler)


@contextmanager
def cluster_client(options: BatchOptions) -> Iterator[Connection]:
    """A client connected to the scheduler at options.scheduler, or to a new
    local cluster of one single-threaded worker process per processor
    (options.workers to choose), closed at the end. A Ctrl-C while the local
    cluster starts is held until it has started (a cluster cut short half
    way would leave processes behind) and then reported as interrupted."""
    dask = distributed()
    Client, LocalCluster = dask.Client, dask.LocalCluster
    if options.scheduler is not None:
        client = Client(options.scheduler, timeout=CONNECT_TIMEOUT_S)
        try:
            yield Connection(client, None)
        finally:
            client.close()
        return
    # Each worker runs one index at a time; the run's parsing threads are
    # set from the same count (local_threads).
    with deferred_interrupt() as deferred:
        cluster = LocalCluster(n_workers=local_workers(options), threads_per_worker=1, processes=True,
                               memory_limit=0, dashboard_address=None, silence_logs=logging.ERROR,
                               scheduler_kwargs=SCHEDULER_HTTP)
        try:
            client = Client(cluster)
        except BaseException:
            cluster.close()
            raise
    try:
        try:
            yield Connection(client, cluster, interrupted=deferred.came)
        finally:
            client.close()
    finally:
        cluster.close()


def processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def local_workers(options: BatchOptions) -> int:
    return options.workers or processors()


def local_threads(options: BatchOptions) -> int:
    """Parsing threads per run on the local cluster: the processors shared
    among the runs made at once."""
    return max(1, processors() // local_workers(options))

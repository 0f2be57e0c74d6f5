"""The cluster a batch runs on: a local Dask cluster of one single-threaded
worker process per processor, or an existing one by its scheduler's
address; and the parsing threads each index run of it gets.

Needs the optional dependency distributed (pip install ".[cluster]").
"""

from __future__ import annotations

import logging
import os
import signal
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .batch import BatchOptions

# How long a scheduler given by address may take to answer (s).
CONNECT_TIMEOUT_S = 30


class ClusterMissing(ImportError):
    """The optional dependency distributed is not installed."""


def distributed() -> Any:
    """The module distributed (Dask's cluster side), untyped."""
    import importlib

    try:
        return importlib.import_module("distributed")
    except ImportError as error:
        raise ClusterMissing(str(error)) from None


@contextmanager
def cluster_client(options: BatchOptions) -> Iterator[tuple[Any, Any]]:
    """(client, local cluster or None): connected to the scheduler at
    options.scheduler, or to a new local cluster of one single-threaded
    worker process per processor (options.workers to choose), closed at the
    end. The worker processes ignore Ctrl-C: it is the batch's to handle."""
    dask = distributed()
    Client, LocalCluster = dask.Client, dask.LocalCluster
    if options.scheduler is not None:
        client = Client(options.scheduler, timeout=CONNECT_TIMEOUT_S)
        try:
            yield client, None
        finally:
            client.close()
        return
    # Each worker runs one index at a time; the run's parsing threads are
    # set from the same count (local_threads).
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)  # inherited by the worker processes
    try:
        cluster = LocalCluster(n_workers=local_workers(options), threads_per_worker=1, processes=True,
                               memory_limit=0, dashboard_address=None, silence_logs=logging.ERROR)
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
        client = Client(cluster)
        try:
            yield client, cluster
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

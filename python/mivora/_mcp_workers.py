"""The MCP server's pool of query processes (mivora._mcp_query_worker).

Long module calls run there, so that the server's own interpreter, which a
module call would hold for its whole length, stays free to answer. A call
takes an idle process (starting one when none is idle, at most `size` at a
time) and gives it back when the answer is in. A process whose call was
cancelled, or that died or broke off an answer, is killed and replaced by a
fresh one on a later call: a module call cannot be interrupted, and nothing
else ends it.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from types import TracebackType
from typing import Any

import anyio
from anyio.abc import Process
from anyio.streams.buffered import BufferedByteReceiveStream

from mivora._mcp_query_worker import ERROR, LENGTH

# How long a process that broke off an answer gets to report its exit status.
EXIT_STATUS_WAIT_S = 1.0


class QueryError(Exception):
    """A query that did not answer: the module's failure, or a lost process."""


def exit_description(returncode: int | None) -> str:
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


class Worker:
    """One query process and its framed pipes."""

    def __init__(self, process: Process) -> None:
        assert process.stdin is not None and process.stdout is not None
        self.process = process
        self.requests = process.stdin
        self.answers = BufferedByteReceiveStream(process.stdout)

    @classmethod
    async def start(cls, root: str, role: str) -> Worker:
        command = [sys.executable, "-m", "mivora._mcp_query_worker", str(os.getpid()), root, role]
        try:
            # Standard input and output of the server are the MCP stream: the
            # worker gets pipes of its own, and the server's standard error.
            process = await anyio.open_process(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        except OSError as exc:
            raise QueryError(f"cannot start a query process: {exc}") from None
        return cls(process)

    @property
    def alive(self) -> bool:
        return self.process.returncode is None

    async def ask(self, request: bytes) -> tuple[bytes, str]:
        """(kind, text) of the answer to one request; QueryError when the
        process ends or breaks off before answering."""
        try:
            await self.requests.send(LENGTH.pack(len(request)) + request)
            (size,) = LENGTH.unpack(await self.answers.receive_exactly(LENGTH.size))
            body = await self.answers.receive_exactly(size)
        except (anyio.EndOfStream, anyio.IncompleteRead, anyio.BrokenResourceError, anyio.ClosedResourceError,
                OSError):
            with anyio.move_on_after(EXIT_STATUS_WAIT_S):
                await self.process.wait()
            raise QueryError(
                f"the query process ended before answering ({exit_description(self.process.returncode)})"
            ) from None
        return body[:1], body[1:].decode("utf-8", "surrogateescape")

    async def stop(self) -> None:
        """Kills the process (whatever call it is in) and waits for it."""
        with anyio.CancelScope(shield=True):
            if self.alive:
                self.process.kill()
            await self.process.wait()
            await self.process.aclose()


class QueryWorkers:
    """At most size query processes; an async context manager that kills
    them all on exit. root and role (what the pool is for) name its
    processes in process listings."""

    def __init__(self, size: int, root: str, role: str = "query") -> None:
        self.size = size
        self.root = root
        self.role = role
        self.idle: list[Worker] = []
        self.live: set[Worker] = set()
        self._slots: anyio.Semaphore | None = None

    async def __aenter__(self) -> QueryWorkers:
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        trace: TracebackType | None) -> None:
        await self.close()

    async def close(self) -> None:
        with anyio.CancelScope(shield=True):
            while self.live:
                await self._discard(next(iter(self.live)))

    @property
    def process_ids(self) -> list[int]:
        return [worker.process.pid for worker in self.live]

    async def call(self, function: str, *args: Any, **kwargs: Any) -> str:
        """The module's document that function(*args, **kwargs) answers in a
        query process; its failure, or the loss of the process, as QueryError."""
        request = json.dumps({"function": function, "args": args, "kwargs": kwargs}).encode()
        if self._slots is None:
            self._slots = anyio.Semaphore(self.size)
        async with self._slots:
            worker = await self._idle_worker()
            answered = False
            try:
                kind, text = await worker.ask(request)
                answered = True
            finally:
                if answered:
                    self.idle.append(worker)
                else:  # cancelled or lost: the process may be mid-call
                    await self._discard(worker)
        if kind == ERROR:
            raise QueryError(text)
        return text

    async def _idle_worker(self) -> Worker:
        while self.idle:
            worker = self.idle.pop()
            if worker.alive:
                return worker
            await self._discard(worker)  # died while idle
        with anyio.CancelScope(shield=True):  # a process started is always recorded, to be stopped
            worker = await Worker.start(self.root, self.role)
            self.live.add(worker)
        return worker

    async def _discard(self, worker: Worker) -> None:
        self.live.discard(worker)
        if worker in self.idle:
            self.idle.remove(worker)
        await worker.stop()

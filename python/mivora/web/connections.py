"""Bounds on the explorer's connections, so that slow or idle clients cannot
use up the server's descriptors.

Uvicorn's HTTP/1.1 protocol closes a connection left idle after a response
(timeout_keep_alive), but it waits without end for a client that opened a
connection and sends nothing, or trickles its headers or its body; and its
limit_concurrency refuses requests, not connections. BoundedH11Protocol adds
the two missing bounds: the whole of each request must arrive within
REQUEST_READ_TIMEOUT_S, and at most MAX_CONNECTIONS are open, a new one
beyond that closing the one that has waited longest without a request being
answered."""

from __future__ import annotations

import asyncio
from typing import Any

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

# The whole of a request (its head, and any body) must arrive within this
# many seconds of the connection opening or of the previous response; a
# browser sends it at once.
REQUEST_READ_TIMEOUT_S = 10.0
# An idle connection is closed this many seconds after its last response.
KEEP_ALIVE_S = 5
# Connections open at once; a browser opens at most six to one server.
MAX_CONNECTIONS = 100
# The largest request head (bytes): a longer one is refused with 400.
MAX_HEAD_BYTES = 16 * 1024
# Client states in which the request is wholly received (or never will be).
REQUEST_IN = (h11.DONE, h11.MUST_CLOSE, h11.CLOSED, h11.ERROR)


class BoundedH11Protocol(H11Protocol):
    """Uvicorn's h11 protocol with a deadline for reading each request and a
    bound on the connections open at once."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.read_deadline: asyncio.TimerHandle | None = None
        # Since when the connection waits for a request of its client.
        self.waiting_since = self.loop.time()

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._await_request()
        make_room(self.connections)

    def connection_lost(self, exc: Exception | None) -> None:
        self._request_in()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        super().data_received(data)
        self._settle()

    def on_response_complete(self) -> None:
        self._await_request()
        super().on_response_complete()  # starts on a request the client sent already
        self._settle()
        # Connections opened while every other one was answered may have
        # gone past the bound: one of them can be closed now.
        make_room(self.connections)

    @property
    def answering(self) -> bool:
        """Whether a request of this connection is being answered."""
        return self.cycle is not None and not self.cycle.response_complete

    def _await_request(self) -> None:
        self._request_in()
        self.waiting_since = self.loop.time()
        self.read_deadline = self.loop.call_later(REQUEST_READ_TIMEOUT_S, self._too_slow)

    def _request_in(self) -> None:
        if self.read_deadline is not None:
            self.read_deadline.cancel()
            self.read_deadline = None

    def _settle(self) -> None:
        if self.conn.their_state in REQUEST_IN:
            self._request_in()

    def _too_slow(self) -> None:
        self.read_deadline = None
        if not self.transport.is_closing():
            self.transport.close()


def make_room(connections: set[Any]) -> None:
    """While more than MAX_CONNECTIONS are open, closes those that have waited
    longest for their client's request; never one whose request is being
    answered (a new connection, waiting least, is closed when every other
    one is answering)."""
    open_now = [c for c in connections if not c.transport.is_closing()]
    waiting = sorted((c for c in open_now if isinstance(c, BoundedH11Protocol) and not c.answering),
                     key=lambda c: c.waiting_since)
    for connection in waiting[:max(0, len(open_now) - MAX_CONNECTIONS)]:
        connection.transport.close()

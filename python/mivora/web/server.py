"""mivora serve: the explorer on 127.0.0.1, served by Uvicorn until Ctrl-C."""

from __future__ import annotations

import errno
import socket
from typing import Any, Callable

DEFAULT_PORT = 8765
HOST = "127.0.0.1"
# How long Ctrl-C waits for the requests being answered before it ends them.
SHUTDOWN_WAIT_S = 5


class PortTaken(Exception):
    """The port is in use on 127.0.0.1."""


def listening_socket(port: int) -> socket.socket:
    """A socket listening on 127.0.0.1:port (0: a free port); PortTaken when
    another process holds it. Listening before the server starts means a
    browser opened at the printed address waits for it instead of failing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # not a listening one: only old connections
        sock.bind((HOST, port))
        sock.listen(128)
    except OSError as error:
        sock.close()
        if error.errno == errno.EADDRINUSE:
            raise PortTaken(f"port {port} on {HOST} is in use; choose another with --port N") from None
        raise
    return sock


def server_config(app: Any) -> Any:
    """Uvicorn's settings for the explorer: its own bounded HTTP/1.1 protocol
    (connections.py), no WebSocket, quiet logs."""
    import uvicorn

    from .connections import KEEP_ALIVE_S, MAX_HEAD_BYTES, BoundedH11Protocol

    return uvicorn.Config(app, http=BoundedH11Protocol, ws="none", lifespan="on", log_level="warning",
                          access_log=False, timeout_keep_alive=KEEP_ALIVE_S, h11_max_incomplete_event_size=MAX_HEAD_BYTES,
                          timeout_graceful_shutdown=SHUTDOWN_WAIT_S)


def serve(root: str, port: int, announce: Callable[[str], None], cache_dir: str | None = None) -> None:
    """Serves the explorer of the repository at root (its database in the
    package's cache directory, cache_dir when given) until interrupted;
    announce takes the line that gives its address."""
    import uvicorn

    from .app import create_app

    sock = listening_socket(port)
    address = f"http://{HOST}:{sock.getsockname()[1]}/"
    server = uvicorn.Server(server_config(create_app(root, cache_dir=cache_dir)))
    announce(f"serving {root} at {address} (Ctrl-C stops)")
    server.run(sockets=[sock])

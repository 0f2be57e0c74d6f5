"""mivora serve: the explorer on 127.0.0.1, served by Uvicorn until Ctrl-C."""

from __future__ import annotations

import errno
import socket
from typing import Callable

DEFAULT_PORT = 8765
HOST = "127.0.0.1"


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


def serve(root: str, port: int, announce: Callable[[str], None]) -> None:
    """Serves the explorer of the repository at root until interrupted;
    announce takes the line that gives its address."""
    import uvicorn

    from .app import create_app

    sock = listening_socket(port)
    address = f"http://{HOST}:{sock.getsockname()[1]}/"
    server = uvicorn.Server(uvicorn.Config(create_app(root), log_level="warning", access_log=False,
                                           lifespan="on"))
    announce(f"serving {root} at {address} (Ctrl-C stops)")
    server.run(sockets=[sock])

"""The explorer's guard: it answers only requests addressed to this machine
by name and port, changes state only for requests from its own pages, and
adds the headers that keep its pages from running outside scripts or being
framed."""

from __future__ import annotations

import re
from typing import Any

from starlette.responses import PlainTextResponse
from starlette.types import ASGIApp, Receive, Scope, Send

# The names a request may address the server by (compared in lower case).
LOCAL_HOSTS = frozenset({"127.0.0.1", "localhost"})
# A Host header: a name or an address in brackets, then an optional port of
# ASCII digits; nothing else (no user part, fragment, path or space).
HOST_HEADER = re.compile(r"(?P<name>\[[0-9A-Fa-f:.]+\]|[^\s\[\]:/?#@]+)(?::(?P<port>[0-9]+))?")
# The port a Host header without one means.
HTTP_PORT = 80
SECURITY_HEADERS = [
    (b"content-security-policy",
     b"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     b"form-action 'self'; base-uri 'none'; frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"same-origin"),
    (b"x-frame-options", b"DENY"),
]
WRONG_HOST = "this server answers requests for 127.0.0.1 only"
CROSS_SITE = "this request did not come from the explorer's own pages"


def addressed_here(host: str, names: frozenset[str], port: int | None) -> bool:
    """Whether a Host header names this server: one of names, and the port it
    serves on (written as it is, without leading zeros; none stands for 80).
    port None: any port is this server's."""
    match = HOST_HEADER.fullmatch(host)
    if match is None or match["name"].lower() not in names:
        return False
    if port is None:
        return True
    given = match["port"]
    return given == str(port) if given is not None else port == HTTP_PORT


def same_origin(headers: dict[str, str], host: str) -> bool:
    """Whether a state-changing request comes from a page of this server:
    its Origin (or, without one, its Referer) is this very host."""
    if headers.get("sec-fetch-site", "same-origin") not in ("same-origin", "none"):
        return False
    origin = headers.get("origin")
    if origin is not None:
        return origin == f"http://{host}"
    referer = headers.get("referer")
    return referer is not None and referer.startswith(f"http://{host}/")


def served_port(scope: Scope) -> int | None:
    server = scope.get("server")
    return int(server[1]) if server and server[1] is not None else None


def refusal(scope: Scope, names: frozenset[str]) -> str | None:
    """Why the request is refused, or None."""
    hosts = [value.decode("latin-1") for key, value in scope["headers"] if key == b"host"]
    # A request with no Host, or two, names no one server.
    if len(hosts) != 1 or not addressed_here(hosts[0], names, served_port(scope)):
        return WRONG_HOST
    if scope["method"] in ("GET", "HEAD"):
        return None
    headers = {key.decode("latin-1"): value.decode("latin-1") for key, value in scope["headers"]}
    return None if same_origin(headers, hosts[0]) else CROSS_SITE


class LocalOnly:
    """Answers only requests addressed to this machine by name (a page of
    another site that rebinds its own name to 127.0.0.1 sends its own name as
    Host) and port, and changes state only for requests from the explorer's
    own pages (a form of another site posts with its own Origin). Adds the
    headers that keep its pages from running outside scripts or being framed."""

    def __init__(self, app: ASGIApp, hosts: frozenset[str] = LOCAL_HOSTS) -> None:
        self.app = app
        self.hosts = frozenset(host.lower() for host in hosts)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        problem = refusal(scope, self.hosts)
        if problem is not None:
            await PlainTextResponse(problem, status_code=403)(scope, receive, send)
            return

        async def send_with_headers(message: Any) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = list(message.get("headers", [])) + SECURITY_HEADERS
            await send(message)

        await self.app(scope, receive, send_with_headers)

"""A long-lived process that answers the MCP server's graph queries.

The extension module holds the interpreter lock for the whole of a call, so a
long query inside the server would stop it from answering anything else
until the query ends. The server keeps a few of these processes and hands
each long query to an idle one:

    python -m mivora._mcp_query_worker SERVER_PID ROOT ROLE

Requests and answers are frames on standard input and output: an 8-byte
big-endian length, then that many bytes. A request is the JSON object
{"function": NAME, "args": [...], "kwargs": {...}}, NAME one of the module's
long queries or of the shaped queries of mivora.answers and
mivora._mcp_answers (which cut the module's document to an agent-sized
answer), or "index_repository" or "warm_cache" (see below); an answer is one kind byte,
R (the document) or E (the failure's message), then UTF-8 text.
The process ends when its input closes or the server process is gone.
ROOT (the server's repository) and ROLE (query or index) only name the
process in process listings.
"""

from __future__ import annotations

import json
import os
import signal
import struct
import sys
from typing import Any, BinaryIO, Callable, cast

from mivora.retry import while_locked

LENGTH = struct.Struct(">Q")
RESULT, ERROR = b"R", b"E"
# The module functions a server hands over: those that can take long on a large graph.
MODULE_QUERIES = frozenset({
    "search_nodes", "trace_fan", "trace_fan_with_body", "trace_path", "get_architecture", "detect_changes",
})


def end_with_parent(server_pid: int) -> None:
    """Asks the kernel to kill this process when the server dies, even in the
    middle of a module call that no signal handler could interrupt."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_pdeathsig = 1
        libc.prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # not Linux: the closed input still ends the process between calls
    if os.getppid() != server_pid:  # the server was gone before the request above
        os._exit(0)


def read_frame(stream: BinaryIO) -> bytes | None:
    header = stream.read(LENGTH.size)
    if len(header) < LENGTH.size:
        return None
    (size,) = LENGTH.unpack(header)
    body = stream.read(size)
    return body if len(body) == size else None


def write_frame(stream: BinaryIO, kind: bytes, text: str) -> None:
    body = kind + text.encode("utf-8", "surrogateescape")
    stream.write(LENGTH.pack(len(body)) + body)
    stream.flush()


# The extractions of the last project this process indexed: a later run of it
# parses only what changed since.
_index_cache: Any = None
# Of the files a run skipped (unreadable, not UTF-8), how many an answer names.
SKIPPED_SHOWN = 20


def _cache() -> Any:
    global _index_cache
    from mivora import _graph

    if _index_cache is None:
        _index_cache = _graph.IndexCache()
    return _index_cache


def index_repository(path: str, mode: str, db_path: str) -> str:
    """An index run of the repository at path into db_path, through this
    process's extraction cache: the module's statistics document, with how
    many files were parsed and how many taken from the cache, and the files
    the run skipped (the first SKIPPED_SHOWN, and how many more)."""
    from mivora import project

    stats = project.index(path, fast=mode == "fast", db_path=db_path, cache=_cache())
    document = {key: stats[key] for key in ("project_name", "node_count", "edge_count", "elapsed_ms",
                                            "files_parsed", "files_reused")}
    skipped = list(stats.get("skipped", []))
    document["skipped"] = skipped[:SKIPPED_SHOWN]
    if len(skipped) > SKIPPED_SHOWN:
        document["more_skipped"] = len(skipped) - SKIPPED_SHOWN
    return json.dumps(document, ensure_ascii=False, separators=(",", ":"))


def warm_cache(path: str, mode: str) -> str:
    """Fills this process's extraction cache with the repository at path
    (IndexCache.warm: parsed, no graph built or written), so that the next
    run of it parses only what changed since; the project's database is left
    as it is. Answers the number of files parsed and reused."""
    return json.dumps(dict(_cache().warm(path, mode)))


def query_function(name: str) -> Callable[..., Any] | None:
    import mivora_py

    from mivora._mcp_answers import QUERIES as MCP_QUERIES
    from mivora.answers import QUERIES

    if name == "index_repository":
        return index_repository
    if name == "warm_cache":
        return warm_cache
    if name in MODULE_QUERIES:
        return cast(Callable[..., Any], getattr(mivora_py, name))
    return MCP_QUERIES.get(name) or QUERIES.get(name)


def answer(request: bytes) -> tuple[bytes, str]:
    try:
        call = json.loads(request)
        name = call["function"]
        function = query_function(name)
        if function is None:
            return ERROR, f"not a query function: {name}"
        result = while_locked(function, *call["args"], **call["kwargs"])
    except BaseException as exc:  # the module's internal fault derives from BaseException
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        return ERROR, str(exc) or type(exc).__name__
    return RESULT, result if isinstance(result, str) else json.dumps(result)


def main(argv: list[str]) -> int:
    end_with_parent(int(argv[0]))
    # The server decides when its workers end; a Ctrl-C at its terminal is its own.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Frames go out on a private copy of standard output; anything else that
    # writes to descriptor 1 lands on standard error instead of in a frame.
    channel = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    requests = sys.stdin.buffer
    while (request := read_frame(requests)) is not None:
        write_frame(channel, *answer(request))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

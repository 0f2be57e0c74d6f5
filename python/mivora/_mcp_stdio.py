"""The MCP server's standard input and output: one JSON-RPC message a line,
and an answer to every line a client sends.

A line that is not JSON gets a parse error (-32700, id null); JSON that is no
JSON-RPC message (a wrong "jsonrpc" version, no method) an invalid-request
error (-32600, addressed to its id when it has one). A line longer than
MAX_LINE_BYTES or nested deeper than MAX_DEPTH is refused without being
read whole: the refusal goes to the id read from the line's start, as a tool
error when the line is a tools/call. An answer that UTF-8 cannot carry (a
text with a lone surrogate) goes out with that character escaped. Standard
input and output are taken over for the run: descriptors 0 and 1 point at
/dev/null and standard error meanwhile, so that nothing else in the process
reads the requests or writes into the answers.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any

import anyio
import mcp_types as types
from anyio.abc import ObjectReceiveStream, ObjectSendStream
from mcp.shared.message import SessionMessage
from pydantic import ValidationError
from pydantic_core import PydanticSerializationError

# A request longer than this is refused unread (a tool's arguments are a few KB).
MAX_LINE_BYTES = 4 * 1024 * 1024
# Arrays and objects within arrays and objects: a tool call needs five or so.
MAX_DEPTH = 32
# Of a refused line, how much is searched for its id and method.
SCAN_BYTES = 64 * 1024
READ_CHUNK_BYTES = 64 * 1024
# How much of what a client sent an error message quotes.
QUOTE_CHARS = 200

TOOLS_CALL = "tools/call"
INVALID_ID = 'Invalid request: "id" must be a string or an integer'


@dataclass(frozen=True)
class Line:
    """One line of input: whole, or its first SCAN_BYTES when it was longer
    than the limit (size says how long it was)."""

    data: bytes
    size: int

    @property
    def oversized(self) -> bool:
        return self.size > len(self.data)


class LineSplitter:
    """Cuts a byte stream into lines, keeping at most limit bytes of one."""

    def __init__(self, limit: int = MAX_LINE_BYTES, kept_of_long: int = SCAN_BYTES) -> None:
        self.limit = limit
        self.kept_of_long = kept_of_long
        self.pending = bytearray()
        self.size = 0

    def feed(self, chunk: bytes) -> list[Line]:
        lines = []
        start = 0
        while (end := chunk.find(b"\n", start)) >= 0:
            self._add(chunk[start:end])
            lines.append(self._take())
            start = end + 1
        self._add(chunk[start:])
        return lines

    def end(self) -> Line | None:
        """The last line, when the input ended without a newline."""
        return self._take() if self.size else None

    def _add(self, part: bytes) -> None:
        within = self.size <= self.limit
        self.size += len(part)
        if within:
            self.pending += part
            if self.size > self.limit:
                del self.pending[self.kept_of_long:]

    def _take(self) -> Line:
        line = Line(bytes(self.pending.rstrip(b"\r")) if self.size <= self.limit else bytes(self.pending), self.size)
        self.pending.clear()
        self.size = 0
        return line


def quoted(text: str, limit: int = QUOTE_CHARS) -> str:
    """text for an error message: at most limit characters of it, and how many more there were."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}… ({len(text) - limit:,} more characters)"


# ---------------------------------------------------------------------------
# What a line holds: a message for the server, or the error that answers it

# A string (escapes included), a run of openings or closings, or a scalar after a key.
_TOKEN = re.compile(rb'"(?:[^"\\]|\\.)*"|[\[{]+|[\]}]+')
_SCALAR_AFTER_KEY = re.compile(rb'\s*:\s*(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?|"(?:[^"\\]|\\.)*")')


def leading_fields(data: bytes) -> dict[str, Any]:
    """The scalar fields of the outermost object that data (the start of a
    line, possibly cut) holds: enough to learn a request's id and method
    without reading the whole of it."""
    fields: dict[str, Any] = {}
    depth = 0
    for token in _TOKEN.finditer(data[:SCAN_BYTES]):
        text = token.group()
        if text[:1] in b"[{":
            depth += len(text)
        elif text[:1] in b"]}":
            depth -= len(text)
            if depth <= 0:
                break
        elif depth == 1 and (value := _SCALAR_AFTER_KEY.match(data, token.end())) is not None:
            try:
                fields.setdefault(json.loads(text), json.loads(value.group(1)))
            except ValueError:
                continue
    return fields


def request_id(fields: Any) -> int | str | None:
    """The id a reply goes to: a message's own when it is a valid one."""
    if not isinstance(fields, dict):
        return None
    value = fields.get("id")
    return value if isinstance(value, (int, str)) and not isinstance(value, bool) else None


def too_deep(document: Any, limit: int = MAX_DEPTH) -> bool:
    """Whether arrays and objects nest more than limit levels in document."""
    stack = [(document, 1)]
    while stack:
        value, depth = stack.pop()
        children = value.values() if isinstance(value, dict) else value if isinstance(value, list) else None
        if children is None:
            continue
        if depth > limit:
            return True
        stack.extend((child, depth + 1) for child in children)
    return False


def error_reply(message_id: int | str | None, code: int, message: str) -> types.JSONRPCError:
    return types.JSONRPCError(jsonrpc="2.0", id=message_id, error=types.ErrorData(code=code, message=message))


def refusal(fields: dict[str, Any], code: int, reason: str) -> types.JSONRPCMessage:
    """The answer to a line the server will not read: a tool error when it is
    a tool call whose id is known (the agent reads the reason), else a
    JSON-RPC error."""
    message_id = request_id(fields)
    if message_id is None:
        return error_reply(None, types.INVALID_REQUEST, reason)
    if fields.get("method") == TOOLS_CALL:
        result = types.CallToolResult(content=[types.TextContent(type="text", text=reason)], is_error=True)
        return types.JSONRPCResponse(jsonrpc="2.0", id=message_id,
                                     result=result.model_dump(by_alias=True, exclude_unset=True))
    return error_reply(message_id, code, reason)


def _reject_constant(name: str) -> None:
    raise ValueError(f"{name} is not a JSON value")


def invalid_request_reason(document: Any, error: ValidationError) -> str:
    if not isinstance(document, dict):
        return "Invalid request: a message is one JSON object (batches are not accepted)"
    if document.get("jsonrpc") != "2.0":
        return f'Invalid request: "jsonrpc" must be "2.0", not {quoted(json.dumps(document.get("jsonrpc")))}'
    if "method" in document and not isinstance(document["method"], str):
        return 'Invalid request: "method" must be a string'
    first = error.errors()[0]
    place = ".".join(str(part) for part in first["loc"][1:]) or "message"
    return f"Invalid request: {place}: {quoted(first['msg'])}"


def read_line(line: Line) -> SessionMessage | types.JSONRPCMessage:
    """The message a line carries for the server, or the reply that answers it instead."""
    if line.oversized:
        return refusal(leading_fields(line.data), types.INVALID_REQUEST,
                       f"request refused: it is {line.size:,} bytes long; a request may take at most "
                       f"{MAX_LINE_BYTES:,} (arguments of a few KB)")
    deep_refusal = f"request refused: arrays and objects nest more than {MAX_DEPTH} levels deep in it"
    try:
        document = json.loads(line.data, parse_constant=_reject_constant)
    except RecursionError:
        return refusal(leading_fields(line.data), types.INVALID_PARAMS, deep_refusal)
    except ValueError as error:  # not JSON, or not UTF-8
        return error_reply(None, types.PARSE_ERROR, f"Parse error: {quoted(str(error))}")
    if too_deep(document):
        return refusal(document if isinstance(document, dict) else {}, types.INVALID_PARAMS, deep_refusal)
    if isinstance(document, dict) and "id" in document and request_id(document) is None:
        # Not to be taken for a notification, which would get no answer.
        return error_reply(None, types.INVALID_REQUEST, INVALID_ID)
    try:
        message = types.jsonrpc_message_adapter.validate_python(document, by_name=False)
    except ValidationError as error:
        return error_reply(request_id(document), types.INVALID_REQUEST, invalid_request_reason(document, error))
    return SessionMessage(message)


def _short_error(message: types.JSONRPCError) -> types.JSONRPCError:
    """An error whose texts quote at most a few hundred characters: the SDK's
    own errors repeat what the client sent (a method's name, a URI) whole."""
    error = message.error
    update: dict[str, Any] = {}
    if len(error.message) > QUOTE_CHARS * 2:
        update["message"] = quoted(error.message, QUOTE_CHARS * 2)
    if isinstance(error.data, str) and len(error.data) > QUOTE_CHARS:
        update["data"] = quoted(error.data)
    if not update:
        return message
    return message.model_copy(update={"error": error.model_copy(update=update)})


def encoded(message: types.JSONRPCMessage) -> bytes:
    """One line of output. A text that UTF-8 cannot carry (a lone surrogate,
    from a file name or the client's own request) goes out escaped; an error
    message is kept short."""
    if isinstance(message, types.JSONRPCError):
        message = _short_error(message)
    try:
        text = message.model_dump_json(by_alias=True, exclude_unset=True)
    except PydanticSerializationError:
        text = json.dumps(message.model_dump(mode="json", by_alias=True, exclude_unset=True),
                          ensure_ascii=True, separators=(",", ":"))
    return text.encode("utf-8") + b"\n"


# ---------------------------------------------------------------------------
# The streams


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _claim_standard_streams() -> tuple[int, int, Callable[[], None]]:
    """Private copies of descriptors 0 and 1, which point at /dev/null and
    standard error until the returned function puts them back."""
    wire_in = fcntl.fcntl(0, fcntl.F_DUPFD_CLOEXEC, 3)
    wire_out = fcntl.fcntl(1, fcntl.F_DUPFD_CLOEXEC, 3)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)

    def restore() -> None:
        os.dup2(wire_in, 0)
        os.dup2(wire_out, 1)
        # The reading thread may still wait on wire_in: it stays open for the process's life.
        os.close(wire_out)

    return wire_in, wire_out, restore


async def _read_lines(fd: int) -> AsyncIterator[Line]:
    splitter = LineSplitter()
    while True:
        # A read left waiting when the server ends returns with the process.
        chunk = await anyio.to_thread.run_sync(os.read, fd, READ_CHUNK_BYTES, abandon_on_cancel=True)
        if not chunk:
            break
        for line in splitter.feed(chunk):
            yield line
    last = splitter.end()
    if last is not None:
        yield last


@asynccontextmanager
async def stdio_streams() -> AsyncIterator[
        tuple[ObjectReceiveStream[SessionMessage | Exception], ObjectSendStream[SessionMessage]]]:
    """(messages read, messages to write) over standard input and output, as
    the SDK's stdio transport gives them; each line the server cannot read
    is answered here."""
    wire_in, wire_out, restore = _claim_standard_streams()
    to_server, from_client = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    to_client, outgoing = anyio.create_memory_object_stream[SessionMessage](0)
    # The replies of this reader and the server's messages go out through one
    # writer, so that two lines never interleave.
    replies = to_client.clone()

    async def reader() -> None:
        async with to_server, replies:
            async for line in _read_lines(wire_in):
                if not line.data.strip() and not line.oversized:
                    continue  # a blank line carries nothing to answer
                read = read_line(line)
                if isinstance(read, SessionMessage):
                    await to_server.send(read)
                else:
                    await replies.send(SessionMessage(read))

    async def writer() -> None:
        async with outgoing:
            async for session_message in outgoing:
                await anyio.to_thread.run_sync(_write_all, wire_out, encoded(session_message.message))

    try:
        async with anyio.create_task_group() as group:
            group.start_soon(reader)
            group.start_soon(writer)
            yield from_client, to_client
            group.cancel_scope.cancel()
    finally:
        restore()

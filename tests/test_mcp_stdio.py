"""The MCP server's standard input as a careless or hostile client meets it:
raw lines written to a running server, each of which must get its answer
(a JSON-RPC error or a short tool error), and the server serving on."""
import json
import os
import queue
import subprocess
import threading

import pytest

from mivora import project
from support import MIVORA

# How long a reply may take before the test calls it lost: generous, not a timing claim.
REPLY_WAIT_S = 60
# The longest error text a refusal may carry: "a few hundred characters" of what the client sent, and the reason.
SHORT = 600
INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "1"}}}
SOURCE = {"app/models.py": "class User:\n    def save(self):\n        return validate(self)\n\n\n"
                           "def validate(user):\n    return True\n"}


class RawServer:
    """A running mivora mcp whose standard input takes bytes as they are
    and whose replies are read one line at a time."""

    def __init__(self, root):
        self.process = subprocess.Popen([MIVORA, "mcp", "--repo", str(root)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.replies: queue.Queue[bytes] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.replies.put(line)
        self.replies.put(b"")

    def send(self, line: bytes):
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def reply(self):
        try:
            line = self.replies.get(timeout=REPLY_WAIT_S)
        except queue.Empty:
            raise AssertionError(f"no reply within {REPLY_WAIT_S} s") from None
        assert line, "the server closed its output"
        return json.loads(line)

    def ask(self, line: bytes):
        self.send(line)
        return self.reply()

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("stdio") / "rawshop"
    for rel, text in SOURCE.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    project.index(str(root))
    running = RawServer(root)
    assert running.ask(json.dumps(INITIALIZE).encode())["id"] == 0
    running.send(b'{"jsonrpc":"2.0","method":"notifications/initialized"}')
    yield running
    assert running.close() == 0
    os.unlink(project.database_path(root))


def tool_call(request_id, name, arguments_text: bytes) -> bytes:
    return (b'{"jsonrpc":"2.0","id":' + str(request_id).encode() + b',"method":"tools/call","params":{"name":"'
            + name.encode() + b'","arguments":' + arguments_text + b"}}")


DEEP = b"[" * 100_000 + b"]" * 100_000
FIVE_MB_NAME = b'"' + b"a" * 5_000_000 + b'"'


@pytest.mark.parametrize("line, request_id, code, words", [
    pytest.param(b"{not json", None, -32700, "Parse error", id="not JSON"),
    pytest.param(b'{"jsonrpc":"2.0","id":1,"method":"ping"', None, -32700, "Parse error", id="cut short"),
    pytest.param(b'"\xff\xfe"', None, -32700, "Parse error", id="not UTF-8"),
    pytest.param(b'{"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":NaN}}', None, -32700, "NaN",
                 id="NaN"),
    pytest.param(b'{"jsonrpc":"1.0","id":3,"method":"ping"}', 3, -32600, '"jsonrpc" must be "2.0"',
                 id="wrong version"),
    pytest.param(b'{"id":4,"method":"ping"}', 4, -32600, '"jsonrpc" must be "2.0"', id="no version"),
    pytest.param(b'{"jsonrpc":"2.0","id":5}', 5, -32600, "Invalid request", id="no method"),
    pytest.param(b'{"jsonrpc":"2.0","id":true,"method":"ping"}', None, -32600, '"id" must be', id="id a boolean"),
    pytest.param(b'[{"jsonrpc":"2.0","id":6,"method":"ping"}]', None, -32600, "batches", id="a batch"),
    pytest.param(b"42", None, -32600, "one JSON object", id="a number"),
    pytest.param(DEEP, None, -32600, "nest more than 32 levels", id="100,000-deep array"),
    pytest.param(b'{"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":' + DEEP + b"}}", 7, -32602,
                 "nest more than 32 levels", id="deep parameters"),
    pytest.param(b'{"jsonrpc":"2.0","method":"notifications/x","params":' + b"[" * 5_000_000 + b"}", None,
                 -32600, "bytes long; a request may take at most", id="oversized notification"),
    pytest.param(b'{"jsonrpc":"' + b"v" * 10_000 + b'","id":8,"method":"ping"}', 8, -32600,
                 "more characters", id="a long wrong version quoted briefly"),
    pytest.param(b'{"jsonrpc":"2.0","id":9,"method":"' + b"m" * 1_000_000 + b'"}', 9, -32601,
                 "Method not found", id="a long unknown method quoted briefly"),
])
def test_a_line_that_is_no_request_gets_its_error(server, line, request_id, code, words):
    reply = server.ask(line)
    assert reply["id"] == request_id and reply["error"]["code"] == code, reply
    assert words in reply["error"]["message"] and len(json.dumps(reply["error"])) < SHORT, reply
    # Still serving.
    assert server.ask(b'{"jsonrpc":"2.0","id":"after","method":"ping"}') == {
        "jsonrpc": "2.0", "id": "after", "result": {}}


@pytest.mark.parametrize("name, arguments, words", [
    pytest.param("search_nodes", b'{"query":"\\ud800"}', "argument query holds a lone surrogate (U+D800)",
                 id="lone surrogate"),
    pytest.param("trace_fan", b'{"function_name":"x","edges":["CALLS","\\udfff"]}', "argument edges[1] holds",
                 id="lone surrogate in a list"),
    pytest.param("trace_fan", b'{"function_name":' + FIVE_MB_NAME + b"}", "bytes long; a request may take at most",
                 id="5 MB name"),
    pytest.param("trace_fan", b'{"function_name":"' + b"a" * 5000 + b'"}',
                 "argument function_name is 5,000 characters long; at most 4,096", id="5 KB name"),
    pytest.param("search_nodes", b'{"query":"x","name_pattern":' + DEEP + b"}", "nest more than 32 levels",
                 id="100,000-deep argument"),
    pytest.param("trace_fan", b'{"function_name":"x","edges":' + json.dumps(["CALLS"] * 300).encode() + b"}",
                 "argument edges has 300 items; at most 256", id="long list"),
    pytest.param("trace_fan", b'{"function_name":"' + b"q" * 4000 + b'"}', "no node named 'qqq",
                 id="unknown long name quoted briefly"),
    pytest.param("\\ud800tool", b"{}", "Unknown tool: \ud800tool", id="lone surrogate echoed back"),
    pytest.param("t" * 100_000, b"{}", "more characters", id="a long unknown tool quoted briefly"),
])
def test_a_malformed_tool_call_gets_a_short_tool_error(server, name, arguments, words):
    reply = server.ask(tool_call(9, name, arguments))
    assert reply["id"] == 9 and reply["result"]["isError"] is True, reply
    text = reply["result"]["content"][0]["text"]
    assert words in text and len(text) < SHORT, text

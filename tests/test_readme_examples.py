"""The console examples of the README and the docs pages are what the
commands print on this checkout (scripts/readme_examples.py writes them),
and the script that keeps them so replaces exactly the marked blocks."""
import importlib
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "readme_examples.py")


def load_script():
    """The script as a module, imported from its folder."""
    scripts = os.path.dirname(SCRIPT)
    if scripts not in sys.path:
        sys.path.insert(0, scripts)
    return importlib.import_module("readme_examples")


class FakeRunner:
    """Answers commands from tables, as the session would run them."""

    def __init__(self, outputs=None, interrupted=None, answers=None):
        self.outputs = outputs or {}
        self.interrupted = interrupted or {}
        self.answers = answers or {}

    def run(self, command):
        return self.outputs[command]

    def interrupt(self, command):
        return self.interrupted[command]

    def converse(self, command, requests):
        return [self.answers[command].get(request) for request in requests]


def block(*lines, name="a"):
    return ["<!-- example: " + name + " -->", "```console", *lines, "```", "<!-- /example -->"]


def test_every_page_shows_what_its_commands_print():
    if shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")):
        pytest.skip("the examples are run on a copy of a git checkout")
    done = subprocess.run([sys.executable, SCRIPT, "--check"], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr


def test_render_replaces_marked_output_only():
    script = load_script()
    runner = FakeRunner({"mivora index": "project   demo\nnodes     7\n", "mivora schema": "nodes  7  \n"})
    text = "\n".join([
        "intro",
        "```console", "$ mivora index", "nodes     1", "```",  # not marked: left alone
        *block("$ mivora index", "project   demo", "nodes     1", "$ mivora schema"),
        "outro",
    ])
    assert script.render(text, runner) == "\n".join([
        "intro",
        "```console", "$ mivora index", "nodes     1", "```",
        *block("$ mivora index", "project   demo", "nodes     7", "$ mivora schema", "nodes  7"),
        "outro",
    ])


@pytest.mark.parametrize("shown, printed", [
    ("time      64 ms", "time      3 ms"),
    ("database  /home/ada/.cache/mivora/shop-0123456789.gstore",
     "database  /home/ada/.cache/mivora/shop-abcdef0123.gstore"),
    ("shop-0123456789  18     27     /home/ada/src/shop", "shop-abcdef0123  18     27     /home/ada/src/shop"),
    # A figure of another width moves the columns after it, in the heading too.
    ("indexed  shop     18     27     5 ms  /home/ada/src/shop",
     "indexed  shop     18     27     1250 ms  /home/ada/src/shop"),
    ("STATUS   PROJECT  NODES  EDGES  TIME  REPOSITORY", "STATUS   PROJECT  NODES  EDGES  TIME     REPOSITORY"),
    ("2 indexed in 1.3 s (91.2 repos/min); databases in /home/ada/nightly",
     "2 indexed in 12 s (10 repos/min); databases in /home/ada/nightly"),
    ("12:03:01  no index yet  indexed in 9 ms (5 of 5 files parsed)",
     "23:59:59  no index yet  indexed in 10 ms (5 of 5 files parsed)"),
    ("serving /home/ada/src/shop at http://127.0.0.1:40321/ (Ctrl-C stops)",
     "serving /home/ada/src/shop at http://127.0.0.1:8765/ (Ctrl-C stops)"),
    ('← {"text":"{\\"elapsed_ms\\":3,\\"indexed_at\\":\\"2026-01-01T00:00:00+00:00\\",\\"index_age_s\\":0}"}',
     '← {"text":"{\\"elapsed_ms\\":41,\\"indexed_at\\":\\"2026-03-09T10:11:12+00:00\\",\\"index_age_s\\":12}"}'),
])
def test_a_block_that_differs_only_in_what_varies_is_kept(shown, printed):
    script = load_script()
    text = "\n".join(block("$ mivora index", shown))
    assert script.render(text, FakeRunner({"mivora index": printed + "\n"})) == text


@pytest.mark.parametrize("shown, printed", [
    ("nodes     18", "nodes     19"),
    ("indexed  shop     18     27     5 ms  /home/ada/src/shop",
     "indexed  shop     18     28     5 ms  /home/ada/src/shop"),
    ("database  /home/ada/.cache/mivora/shop-0123456789.gstore",
     "database  /home/ada/.cache/mivora/shop.gstore"),
])
def test_a_block_whose_output_changed_is_rewritten(shown, printed):
    script = load_script()
    text = "\n".join(block("$ mivora index", shown))
    rendered = script.render(text, FakeRunner({"mivora index": printed + "\n"}))
    assert rendered == "\n".join(block("$ mivora index", printed))


def test_an_mcp_server_is_sent_each_message_and_its_answers_written_under_them():
    script = load_script()
    call = '{"jsonrpc":"2.0","id":2,"method":"tools/call"}'
    notification = '{"jsonrpc":"2.0","method":"notifications/cancelled"}'
    runner = FakeRunner(answers={"mivora mcp": {call: '{"jsonrpc":"2.0","id":2,"result":{}}'}})
    text = "\n".join(block("$ mivora mcp", f"→ {call}", "← stale answer", f"→ {notification}"))
    assert script.render(text, runner) == "\n".join(block(
        "$ mivora mcp", f"→ {call}", '← {"jsonrpc":"2.0","id":2,"result":{}}', f"→ {notification}"))


def test_a_command_that_runs_until_ctrl_c_shows_what_it_printed_before_and_after():
    script = load_script()
    runner = FakeRunner(interrupted={"mivora serve": ("serving at http://127.0.0.1:8765/ (Ctrl-C stops)\n",
                                                      "stopped\n")})
    text = "\n".join(block("$ mivora serve", "old line", "^C"))
    assert script.render(text, runner) == "\n".join(block(
        "$ mivora serve", "serving at http://127.0.0.1:8765/ (Ctrl-C stops)", "^C", "stopped"))


@pytest.mark.parametrize("lines, message", [
    (["<!-- example: a -->", "```console", "$ mivora schema", "```", "prose"], "its block must end"),
    (["<!-- example: a -->", "$ mivora schema"], "must follow its marker"),
    (block("output before any command", "$ mivora schema"), "before its first command"),
    (block(), "no command"),
])
def test_render_rejects_a_malformed_block(lines, message):
    script = load_script()
    with pytest.raises(script.ExampleError, match=message):
        script.render("\n".join(lines), FakeRunner({"mivora schema": ""}))

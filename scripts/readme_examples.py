"""Runs the `mivora` console examples of the README and of the pages under
docs/ and writes their output into them, or checks that the pages still
show what the commands print.

Each example is a console block between two markers:

    <!-- example: NAME -->
    ```console
    $ mivora ...
    output
    ```
    <!-- /example -->

The commands (the lines that begin with "$ ") are run in order, every block
of every page in one session, the pages in the order of PAGES, so that a
page may use the index an earlier one made. Output is standard output and
standard error as one stream, as a terminal shows them.

A command followed by lines that begin with "→ " is an MCP server: it is
started, greeted (initialize, then the initialized notification, neither
shown) and sent each "→ " line as one JSON-RPC message; what it answers to
a message with an id is written under it as a "← " line.

The session runs in a home directory of its own, a new temporary directory:

    ~/src/mivora   a copy of this checkout: the files git tracks (those `git
                   add` has added too), as they are in the working tree, so
                   that stray scratch files change nothing; and no `.git`,
                   so no co-change history: the output depends on the
                   tracked source alone. Its project name and every
                   qualified name are the ones a reader's checkout gives.
    ~/src/shop     small sample repositories (SAMPLES below) that the
    ~/src/billing  pages use to show routes, tests and more than one project
    ~/.cache/mivora  the package's cache directory ($MIVORA_CACHE_DIR), so
                   nothing is written into the user's own cache

`~` in a command is that home; in output it is shown as /home/ada, the
home of the pages' reader.

Some output varies from run to run: elapsed times and throughput, the
hash of a repository's path in its database's name (the home is new every
run), the time an MCP answer gives its index. Blocks are compared with
those normalised, and a block whose normalised text has not changed is left
as it is, so that running the script again changes nothing.

    python scripts/readme_examples.py           # rewrite the pages (PAGES)
    python scripts/readme_examples.py --check   # exit 1 and show a diff when one differs
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import queue
import random
import re
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Protocol

ROOT = Path(os.path.realpath(__file__)).parent.parent
# The pages whose examples run, in the order they run in.
PAGES = ["README.md", "docs/cli.md", "docs/graph.md", "docs/cluster.md", "docs/mcp.md", "docs/web.md"]
PROJECT = "mivora"
SHOWN_HOME = "/home/ada"
# The shortest random name of the session's home: short names are soon all taken.
HOME_NAME_MIN_LENGTH = 4
COMMAND_TIMEOUT_S = 120
ANSWER_TIMEOUT_S = 60
MCP_PROTOCOL_VERSION = "2025-06-18"

OPEN_MARK = re.compile(r"^<!-- example: ([\w-]+) -->$")
CLOSE_MARK = "<!-- /example -->"
FENCE_OPEN = "```console"
FENCE_CLOSE = "```"
PROMPT = "$ "
REQUEST = "→ "
ANSWER = "← "
CTRL_C = "^C"
# A command that runs until Ctrl-C says so in a line holding this.
STOP_HINT = "Ctrl-C"
LOCAL_ADDRESS = re.compile(r"http://127\.0\.0\.1:\d+/")
SERVER_POLL_S = 0.1

# Output that differs between runs of the same commands on the same source.
VARYING = [
    (re.compile(r"\b\d+ ms\b"), "N ms"),
    (re.compile(r"\b\d+(\.\d+)? s\b"), "N s"),
    (re.compile(r"\b\d+(\.\d+)? repos/min\b"), "N repos/min"),
    (re.compile(r"-[0-9a-f]{10}\b"), "-HASH"),
    (re.compile(r"^\d\d:\d\d:\d\d\b"), "HH:MM:SS"),
    (re.compile(r"(http://127\.0\.0\.1:)\d+"), r"\1PORT"),
    (re.compile(r'(elapsed_ms\\*":)\d+'), r"\1N"),
    (re.compile(r'(index_age_s\\*":)\d+'), r"\1N"),
    (re.compile(r'(indexed_at\\*":\\*")[^"\\]+'), r"\1T"),
]
# Columns shift when a varying figure changes width, headings too.
SPACES = re.compile(r"  +")

# Sample repositories beside the checkout: {name: {relative path: text or bytes}}.
SAMPLES: dict[str, dict[str, str | bytes]] = {
    "shop": {
        "app/models.py": (
            '"""Users and where they are kept."""\n'
            "\n"
            "\n"
            "class User:\n"
            "    def __init__(self, name):\n"
            "        self.name = name\n"
            "\n"
            "    def save(self):\n"
            "        validate(self.name)\n"
            "        return store(self)\n"
            "\n"
            "\n"
            "def validate(name):\n"
            "    if not name:\n"
            '        raise ValueError("empty name")\n'
            "\n"
            "\n"
            "def store(user):\n"
            "    return user.name\n"
        ),
        "app/service.py": (
            "from app.models import User\n"
            "\n"
            "\n"
            "def register(name):\n"
            "    user = User(name)\n"
            "    return user.save()\n"
        ),
        "app/routes.py": (
            "from flask import Flask\n"
            "\n"
            "from app.service import register\n"
            "\n"
            "app = Flask(__name__)\n"
            "\n"
            "\n"
            '@app.post("/users")\n'
            "def create_user():\n"
            '    return register("ada")\n'
        ),
        "tests/test_models.py": (
            "from app.models import User\n"
            "\n"
            "\n"
            "def test_save():\n"
            '    assert User("ada").save() == "ada"\n'
        ),
        "main.py": (
            "from app.service import register\n"
            "\n"
            "\n"
            "def main():\n"
            '    register("ada")\n'
        ),
    },
    "billing": {
        "app/invoice.py": (
            "class Invoice:\n"
            "    def __init__(self, total):\n"
            "        self.total = total\n"
            "\n"
            "    def save(self):\n"
            "        return round(self.total, 2)\n"
        ),
        # Latin-1, not UTF-8: the package's runs leave it out and say so.
        "app/legacy.py": b"# Factur\xe9 avant 2010\ndef old_total():\n    return 0\n",
    },
}


class ExampleError(Exception):
    """A page whose example markers or blocks are not well formed, or an
    example that cannot run."""


def normalise(line: str) -> str:
    for pattern, replacement in VARYING:
        line = pattern.sub(replacement, line)
    return SPACES.sub(" ", line)


@dataclass
class Command:
    """One "$ " line of a block, the MCP messages sent to it, if any, and
    whether it runs until Ctrl-C."""
    text: str
    requests: list[str] = field(default_factory=list)
    interrupted: bool = False


class Runner(Protocol):
    """What runs the commands of the examples."""

    def run(self, command: str) -> str:
        """The output of a command that ends by itself."""

    def interrupt(self, command: str) -> tuple[str, str]:
        """The output of a command that runs until Ctrl-C, before and
        after the Ctrl-C it is sent once it says how to stop it."""

    def converse(self, command: str, requests: list[str]) -> list[str | None]:
        """The answer of the MCP server that command starts to each request
        (None for a notification)."""


def block_commands(name: str, lines: list[str]) -> list[Command]:
    commands: list[Command] = []
    for entry in lines:
        if entry.startswith(PROMPT):
            commands.append(Command(entry[len(PROMPT):]))
        elif not commands:
            raise ExampleError(f"example {name}: a line before its first command ({PROMPT!r} line)")
        elif entry.startswith(REQUEST):
            commands[-1].requests.append(entry[len(REQUEST):])
        elif entry == CTRL_C:
            commands[-1].interrupted = True
    if not commands:
        raise ExampleError(f"example {name}: no command ({PROMPT!r} line) in its block")
    return commands


def printed(output: str) -> list[str]:
    # Trailing white space is dropped, as editors drop it from the pages.
    return [entry.rstrip() for entry in output.splitlines()]


def block_output(commands: list[Command], runner: Runner) -> list[str]:
    """The lines of a block as the commands print them."""
    new: list[str] = []
    for command in commands:
        new.append(PROMPT + command.text)
        if command.requests:
            for request, answer in zip(command.requests, runner.converse(command.text, command.requests)):
                new.append(REQUEST + request)
                if answer is not None:
                    new.append(ANSWER + answer)
        elif command.interrupted:
            before, after = runner.interrupt(command.text)
            new.extend(printed(before) + [CTRL_C] + printed(after))
        else:
            new.extend(printed(runner.run(command.text)))
    return new


def render(text: str, runner: Runner) -> str:
    """The page text with every example block's output replaced by what
    its commands print when runner runs them, in order."""
    lines = text.split("\n")
    out: list[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        i += 1
        opened = OPEN_MARK.match(line)
        if not opened:
            continue
        name = opened.group(1)
        if i >= len(lines) or lines[i] != FENCE_OPEN:
            raise ExampleError(f"example {name}: {FENCE_OPEN} must follow its marker")
        end = i + 1
        while end < len(lines) and lines[end] != FENCE_CLOSE:
            end += 1
        if end + 1 >= len(lines) or lines[end + 1] != CLOSE_MARK:
            raise ExampleError(f"example {name}: its block must end with {FENCE_CLOSE} and {CLOSE_MARK}")
        old = lines[i + 1:end]
        new = block_output(block_commands(name, old), runner)
        if [normalise(entry) for entry in new] == [normalise(entry) for entry in old]:
            new = old
        out.append(FENCE_OPEN)
        out.extend(new)
        out.append(FENCE_CLOSE)
        out.append(CLOSE_MARK)
        i = end + 2
    return "\n".join(out)


def checkout_files(root: Path) -> list[str]:
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached"],
                            check=True, capture_output=True).stdout
    return sorted({name.decode("utf-8", "surrogateescape") for name in listed.split(b"\0") if name})


def copy_checkout(root: Path, target: Path) -> None:
    for rel in checkout_files(root):
        source = root / rel
        if not source.is_file() and not source.is_symlink():
            continue  # deleted in the working tree
        destination = target / rel
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, destination, follow_symlinks=False)


def write_sample(target: Path, files: dict[str, str | bytes]) -> None:
    for rel, content in files.items():
        path = target / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")


def make_home(home: Path) -> None:
    """The session's home: the checkout's copy and the samples under ~/src."""
    source = home / "src"
    (source / PROJECT).mkdir(parents=True)
    copy_checkout(ROOT, source / PROJECT)
    for name, files in SAMPLES.items():
        write_sample(source / name, files)


class Session:
    """Runs the commands of the examples in the session's home, with the
    `mivora` of this Python environment first on the PATH."""

    def __init__(self, home: Path) -> None:
        self.home = home
        self.cwd = home
        self.env = dict(os.environ)
        self.env["HOME"] = str(home)
        self.env["MIVORA_CACHE_DIR"] = str(home / ".cache" / "mivora")
        self.env.pop("XDG_CACHE_HOME", None)
        self.env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + self.env.get("PATH", "")
        self.env["LC_ALL"] = "C.UTF-8"
        self.env["TZ"] = "UTC"
        self.env.pop("COLUMNS", None)

    def shown(self, text: str) -> str:
        return text.replace(str(self.home), SHOWN_HOME)

    def enter(self, place: str) -> None:
        if place == "~" or place.startswith("~/"):
            place = str(self.home) + place[1:]
        target = Path(os.path.normpath(self.cwd / place))
        if not target.is_dir() or not target.is_relative_to(self.home):
            raise ExampleError(f"cd {place}: no such directory in the session's home")
        self.cwd = target

    def run(self, command: str) -> str:
        if command.startswith("cd ") and not any(mark in command for mark in "&;|"):
            self.enter(command[3:].strip())
            return ""
        done = subprocess.run(["bash", "-c", command], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT_S)
        return self.shown(done.stdout.decode("utf-8", "replace"))

    def started(self, command: str, **streams: int) -> Started:
        return Started(command, self.cwd, self.env, **streams)

    def interrupt(self, command: str) -> tuple[str, str]:
        program = self.started(command, stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            before: list[str] = []
            while not before or STOP_HINT not in before[-1]:
                line = program.next_line(f"{command} to say how to stop it")
                if line is None:
                    raise ExampleError(f"{command} ended before it said how to stop it: {''.join(before)}")
                before.append(line)
            wait_until_answering(before[-1])
            program.process.send_signal(signal.SIGINT)
            after: list[str] = []
            while (line := program.next_line(f"{command} to end on Ctrl-C")) is not None:
                after.append(line)
            return self.shown("".join(before)), self.shown("".join(after))
        finally:
            program.end()

    def converse(self, command: str, requests: list[str]) -> list[str | None]:
        server = self.started(command, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            greeting = {"protocolVersion": MCP_PROTOCOL_VERSION, "capabilities": {},
                        "clientInfo": {"name": "readme_examples", "version": "1"}}
            exchange(server, json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": greeting}))
            exchange(server, json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}))
            answers = [exchange(server, request) for request in requests]
            return [None if answer is None else self.shown(answer) for answer in answers]
        finally:
            server.end()


def wait_until_answering(announcement: str) -> None:
    """When the line that says how to stop a command gives a local address,
    waits until a request there is answered: until then the server is
    still starting, and Ctrl-C would meet it where no user does."""
    address = LOCAL_ADDRESS.search(announcement)
    if address is None:
        return
    deadline = time.monotonic() + ANSWER_TIMEOUT_S
    while True:
        try:
            with urllib.request.urlopen(address.group(0), timeout=ANSWER_TIMEOUT_S):
                return
        except urllib.error.HTTPError:
            return  # answered, if not with a page
        except OSError:
            if time.monotonic() > deadline:
                raise ExampleError(f"nothing answered at {address.group(0)} within {ANSWER_TIMEOUT_S} s") from None
            time.sleep(SERVER_POLL_S)


class Started:
    """A command started in the background (a simple command: it is
    exec'd), its output read line by line on a thread."""

    def __init__(self, command: str, cwd: Path, env: dict[str, str], *, stdin: int, stderr: int) -> None:
        self.process = subprocess.Popen(["bash", "-c", f"exec {command}"], cwd=cwd, env=env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=stderr, text=True, encoding="utf-8",
                                        errors="replace")
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, waiting_for: str) -> str | None:
        """The next line printed (with its end), or None at the end of the output."""
        try:
            return self.lines.get(timeout=ANSWER_TIMEOUT_S)
        except queue.Empty:
            raise ExampleError(f"waited {ANSWER_TIMEOUT_S} s for {waiting_for}") from None

    def send(self, message: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(message + "\n")
        self.process.stdin.flush()

    def end(self) -> None:
        if self.process.stdin is not None:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=ANSWER_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def exchange(server: Started, message: str) -> str | None:
    """Sends message to an MCP server; its answer, when message is a request
    (a message with an id, or one so malformed that its answer has none)."""
    server.send(message)
    try:
        sent = json.loads(message)
    except ValueError:
        sent = None
    if isinstance(sent, dict) and "id" not in sent:
        return None  # a notification
    wanted = sent.get("id") if isinstance(sent, dict) else None
    while True:
        line = server.next_line(f"the answer to {message[:200]}")
        if line is None:
            raise ExampleError(f"the MCP server ended before it answered {message[:200]}")
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if isinstance(answer, dict) and "method" not in answer and answer.get("id") == wanted:
            return line.rstrip("\n")


def new_home() -> Path:
    """A new private directory whose path is as long as SHOWN_HOME where
    the temporary directory allows it, so that columns the commands size to
    the real paths stay aligned once the home is shown as SHOWN_HOME."""
    parent = os.path.realpath(tempfile.gettempdir())
    room = len(SHOWN_HOME) - len(parent) - 1
    if room < HOME_NAME_MIN_LENGTH:
        return Path(tempfile.mkdtemp(prefix="mivora-examples-", dir=parent))
    for _ in range(100):
        path = Path(parent, "".join(random.choices(string.ascii_lowercase + string.digits, k=room)))
        try:
            path.mkdir(mode=0o700)
        except FileExistsError:
            continue
        return path
    raise ExampleError(f"found no free name for the session's home in {parent}")


def examples_rendered(texts: dict[str, str]) -> dict[str, str]:
    """Every page's text with its examples run, all in one session."""
    home = new_home()
    try:
        make_home(home)
        session = Session(home)
        return {page: render(text, session) for page, text in texts.items()}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Run the mivora console examples of the README and the docs pages and write their output "
                    "into them.")
    parser.add_argument("--check", action="store_true",
                        help="change nothing; exit 1 with a diff when a page differs")
    args = parser.parse_args(argv)
    pages = [ROOT / page for page in PAGES]
    texts = {str(page): page.read_text(encoding="utf-8") for page in pages}
    try:
        rendered = examples_rendered(texts)
    except (ExampleError, subprocess.TimeoutExpired) as error:
        print(f"readme_examples: {error}", file=sys.stderr)
        return 2
    stale = [page for page in texts if rendered[page] != texts[page]]
    if args.check:
        for page in stale:
            shown = os.path.relpath(page, ROOT)
            sys.stdout.writelines(difflib.unified_diff(texts[page].splitlines(True), rendered[page].splitlines(True),
                                                       shown, f"{shown} (as the examples print it)"))
        if stale:
            print("readme_examples: the examples are stale; run python scripts/readme_examples.py", file=sys.stderr)
            return 1
        return 0
    for page in stale:
        Path(page).write_text(rendered[page], encoding="utf-8")
        print(f"rewrote the examples of {os.path.relpath(page, ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

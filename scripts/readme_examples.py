"""Runs the `mivora` console examples of the README and writes their output
into it, or checks that the README still shows what they print.

Each example is a console block between two markers:

    <!-- example: NAME -->
    ```console
    $ mivora ...
    output
    ```
    <!-- /example -->

The commands (the lines that begin with "$ ") are run in order, all blocks
in one session, against a copy of this checkout in a temporary directory
named `mivora`, so that the project name and every qualified name are the
ones a reader's checkout gives. The copy holds the files git tracks (those
`git add` has added too), as they are in the working tree, so that stray
scratch files change nothing; and no `.git`, so no co-change history: the
output depends on the tracked source alone. `cd ~/src/mivora` enters the copy. Output is standard output
and standard error as one stream, as a terminal shows them.

Some output varies from run to run: the elapsed time of `mivora index`.
Blocks are compared with it normalised, and a block whose normalised text
has not changed is left as it is, so that running the script again changes
nothing.

The index of the copy is `/tmp/mivora/mivora.gstore`, the database a
checkout named `mivora` has. The script holds a lock while it runs, puts a
database already there aside and back afterwards, and removes its own.

    python scripts/readme_examples.py           # rewrite the README
    python scripts/readme_examples.py --check   # exit 1 and show a diff when it differs
"""

from __future__ import annotations

import argparse
import contextlib
import difflib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path

ROOT = Path(os.path.realpath(__file__)).parent.parent
README = ROOT / "README.md"
PROJECT = "mivora"
CACHE_DIR = Path("/tmp/mivora")
CHECKOUT_DIR = "~/src/mivora"
LOCK_FILE = Path(tempfile.gettempdir()) / "mivora-readme-examples.lock"
COMMAND_TIMEOUT_S = 60

OPEN_MARK = re.compile(r"^<!-- example: ([\w-]+) -->$")
CLOSE_MARK = "<!-- /example -->"
FENCE_OPEN = "```console"
FENCE_CLOSE = "```"
PROMPT = "$ "

# Output that differs between runs of the same commands on the same source.
VARYING = [
    (re.compile(r"^(time\s+)\d+ ms$"), r"\1N ms"),
]


class ExampleError(Exception):
    """A README whose example markers or blocks are not well formed."""


def normalise(line: str) -> str:
    for pattern, replacement in VARYING:
        line = pattern.sub(replacement, line)
    return line


def render(text: str, run: Callable[[str], str]) -> str:
    """The README text with every example block's output replaced by what
    run(command) answers for its commands, taken in order."""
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
        commands = [entry[len(PROMPT):] for entry in old if entry.startswith(PROMPT)]
        if not commands:
            raise ExampleError(f"example {name}: no command ({PROMPT!r} line) in its block")
        new: list[str] = []
        for command in commands:
            new.append(PROMPT + command)
            # Trailing white space is dropped, as editors drop it from the README.
            new.extend(entry.rstrip() for entry in run(command).splitlines())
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


def database_files() -> list[Path]:
    base = CACHE_DIR / f"{PROJECT}.gstore"
    return [Path(str(base) + suffix) for suffix in ("", "-journal", "-wal", "-shm", ".tmp")]


@contextlib.contextmanager
def own_database() -> Iterator[None]:
    """The project's database to this script alone while it runs: others'
    runs of it wait, and a database already there is put aside and back."""
    with open(LOCK_FILE, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        aside = tempfile.mkdtemp(prefix="mivora-readme-examples-")
        kept = []
        try:
            for path in database_files():
                if path.exists():
                    shutil.move(str(path), os.path.join(aside, path.name))
                    kept.append(path)
            yield
        finally:
            for path in database_files():
                with contextlib.suppress(FileNotFoundError):
                    path.unlink()
            for path in kept:
                shutil.move(os.path.join(aside, path.name), str(path))
            shutil.rmtree(aside, ignore_errors=True)


class Session:
    """Runs the commands of the examples in a copy of the checkout, with the
    `mivora` of this Python environment first on the PATH."""

    def __init__(self, copy: Path) -> None:
        self.copy = copy
        self.cwd = copy
        self.env = dict(os.environ)
        self.env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + self.env.get("PATH", "")
        self.env["LC_ALL"] = "C.UTF-8"
        self.env.pop("COLUMNS", None)

    def run(self, command: str) -> str:
        if command.startswith("cd "):
            place = command[3:].strip()
            if place != CHECKOUT_DIR:
                raise ExampleError(f"only 'cd {CHECKOUT_DIR}' is known: {command}")
            self.cwd = self.copy
            return ""
        done = subprocess.run(["bash", "-c", command], cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT_S)
        return done.stdout.decode("utf-8", "replace").replace(str(self.copy), CHECKOUT_DIR)


def examples_rendered(text: str) -> str:
    with tempfile.TemporaryDirectory(prefix="mivora-readme-") as scratch:
        copy = Path(scratch) / PROJECT
        copy.mkdir()
        copy_checkout(ROOT, copy)
        with own_database():
            return render(text, Session(copy).run)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Run the README's mivora console examples and write their output into it.")
    parser.add_argument("--check", action="store_true",
                        help="change nothing; exit 1 with a diff when the README differs")
    parser.add_argument("--readme", type=Path, default=README, help="the README to rewrite or check")
    args = parser.parse_args(argv)
    text = args.readme.read_text(encoding="utf-8")
    try:
        rendered = examples_rendered(text)
    except ExampleError as error:
        print(f"readme_examples: {error}", file=sys.stderr)
        return 2
    if rendered == text:
        return 0
    if args.check:
        sys.stdout.writelines(difflib.unified_diff(text.splitlines(True), rendered.splitlines(True),
                                                   "README.md", "README.md (as the examples print it)"))
        print("readme_examples: the README's examples are stale; run python scripts/readme_examples.py",
              file=sys.stderr)
        return 1
    args.readme.write_text(rendered, encoding="utf-8")
    print(f"rewrote the examples of {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

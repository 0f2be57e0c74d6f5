"""mivora watch in a child process: one refresh per burst of changes, none for
files the indexer skips or ignores, and a clean end on Ctrl-C."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from mivora import _graph

pytest.importorskip("watchfiles")

MIVORA = os.path.join(os.path.dirname(sys.executable), "mivora")
# How long the watcher gets to notice a change and re-index: generous, not a timing claim.
REFRESH_WAIT_S = 30
# How long nothing must happen after a change that should give no refresh.
QUIET_WAIT_S = 3

SOURCE = {
    "app/models.py": "class User:\n    def save(self):\n        return validate(self)\n\n\ndef validate(user):\n    return True\n",
    "main.py": "from app.models import User\n\n\ndef main():\n    User().save()\n",
    ".gitignore": "generated/\n",
}


class Watcher:
    """A running mivora watch whose output lines are read as they come."""

    def __init__(self, root):
        self.process = subprocess.Popen([MIVORA, "watch", str(root)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str] = queue.Queue()
        self.errors: queue.Queue[str] = queue.Queue()
        for stream, into in ((self.process.stdout, self.lines), (self.process.stderr, self.errors)):
            threading.Thread(target=self._read, args=(stream, into), daemon=True).start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))

    def next_line(self, into, timeout):
        try:
            return into.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_until_watching(self):
        line = self.next_line(self.errors, REFRESH_WAIT_S)
        assert line is not None and line.startswith("watching "), line

    def refreshes_within(self, seconds):
        """The refresh lines printed within seconds."""
        found, deadline = [], time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            line = self.next_line(self.lines, left)
            if line is not None:
                found.append(line)
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=30)


@pytest.fixture
def watched(make_repo):
    root = make_repo(SOURCE)
    # .gitignore is honoured in a git work tree.
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    watcher = Watcher(root)
    try:
        first = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
        assert first is not None and "no index yet  indexed in" in first, first
        watcher.wait_until_watching()
        yield root, watcher
    finally:
        if watcher.process.poll() is None:
            watcher.process.kill()
            watcher.process.wait()


def test_an_edit_gives_one_refresh_line_and_sigint_ends_cleanly(watched):
    root, watcher = watched
    (root / "app" / "models.py").write_text(SOURCE["app/models.py"] + "\n\ndef added():\n    pass\n")
    first = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    # The watch keeps each file's extraction: only the edited file is parsed again.
    assert first is not None and first.endswith(" ms (1 of 2 files parsed)"), first
    assert "  1 file changed  indexed in " in first
    assert _graph.resolve_name(_graph.database_path(str(root)), "added")["label"] == "Function"
    assert watcher.refreshes_within(QUIET_WAIT_S) == []
    assert watcher.stop() == 0
    rest = "\n".join(iter(lambda: watcher.next_line(watcher.errors, 1), None))
    assert "Traceback" not in rest


def test_a_burst_of_a_thousand_writes_is_one_refresh(watched):
    root, watcher = watched
    burst = root / "burst"
    burst.mkdir()
    for number in range(1000):
        (burst / f"m{number}.py").write_text(f"def f{number}():\n    return {number}\n")
    refreshes = watcher.refreshes_within(REFRESH_WAIT_S)
    assert 1 <= len(refreshes) <= 2, refreshes
    assert sum(int(line.split()[1]) for line in refreshes) == 1000, refreshes
    assert watcher.stop() == 0


@pytest.mark.parametrize("ignored", ["generated/made.py", "node_modules/lib/index.js"])
def test_skipped_and_ignored_files_give_no_refresh(watched, ignored):
    root, watcher = watched
    path = root / ignored
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("def hidden():\n    pass\n")
    assert watcher.refreshes_within(QUIET_WAIT_S) == []
    # The watcher is still alive: a real edit after them is refreshed.
    (root / "main.py").write_text(SOURCE["main.py"] + "\n\ndef later():\n    pass\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "1 file changed" in line, line
    assert watcher.stop() == 0


def test_without_watchfiles_it_says_how_to_install_it(make_repo, tmp_path):
    root = make_repo(SOURCE)
    # A module named watchfiles that fails to import stands for a missing one.
    (tmp_path / "blocker").mkdir()
    (tmp_path / "blocker" / "watchfiles.py").write_text("raise ImportError('not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "blocker")}
    done = subprocess.run([MIVORA, "watch", str(root)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1
    assert 'mivora watch needs the optional dependency watchfiles: pip install ".[watch]"' in done.stderr


def test_a_failed_run_is_reported_and_the_watch_goes_on(watched):
    root, watcher = watched
    # Not UTF-8: the indexer refuses the whole run.
    (root / "broken.py").write_bytes(b"def broken():\n    return '\xff\xfe'\n")
    warning = watcher.next_line(watcher.errors, REFRESH_WAIT_S)
    assert warning is not None and "not indexed: " in warning, warning
    (root / "broken.py").write_text("def mended():\n    pass\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "1 file changed  indexed in" in line, line
    assert line.endswith("(1 of 3 files parsed)"), line
    assert watcher.stop() == 0

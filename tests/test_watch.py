"""mivora watch in a child process: one refresh per burst of changes, naming
the changed files, none for files the indexer skips or ignores, a clean end
on Ctrl-C, and a watch that follows its directory when it is deleted and
made again or replaced by a symbolic link."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from mivora import _graph, project
from support import MIVORA

pytest.importorskip("watchfiles")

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

    def __init__(self, root, command=(MIVORA,)):
        self.process = subprocess.Popen([*command, "watch", str(root)], stdout=subprocess.PIPE,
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

    def next_note(self, wanted):
        """The next note on standard error that holds wanted (those before it are passed over)."""
        deadline = time.monotonic() + REFRESH_WAIT_S
        while (left := deadline - time.monotonic()) > 0:
            line = self.next_line(self.errors, left)
            if line is not None and wanted in line:
                return line
        return None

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


def start_watcher(root, command=(MIVORA,)):
    """A watcher of root that has indexed it and is in place."""
    watcher = Watcher(root, command)
    try:
        first = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
        assert first is not None and "no index yet  indexed in" in first, first
        watcher.wait_until_watching()
    except BaseException:
        watcher.process.kill()
        watcher.process.wait()
        raise
    return watcher


@pytest.fixture
def watched(make_repo):
    root = make_repo(SOURCE)
    # .gitignore is honoured in a git work tree.
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    watcher = start_watcher(root)
    try:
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
    assert "  1 file changed: app/models.py  indexed in " in first
    assert _graph.resolve_name(project.database_path(root), "added")["label"] == "Function"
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
    counts = [int(line.split()[1]) for line in refreshes]
    assert sum(counts) == 1000, refreshes
    # A few files are named, the rest counted.
    for line, count in zip(refreshes, counts):
        named = line.split(" changed: ")[1].split("  indexed in ")[0]
        assert named.count("burst/m") == min(count, 3), line
        assert count <= 3 or named.endswith(f" and {count - 3} more"), line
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
    env = {**os.environ,
           "PYTHONPATH": os.pathsep.join(filter(None, [str(tmp_path / "blocker"), os.environ.get("PYTHONPATH")]))}
    done = subprocess.run([MIVORA, "watch", str(root)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1
    assert 'mivora watch needs the optional dependency watchfiles: pip install ".[watch]"' in done.stderr




def test_an_undecodable_file_is_skipped_named_and_indexed_once_mended(watched):
    root, watcher = watched
    (root / "broken.py").write_bytes(b"def broken():\n    return '\xff\xfe'\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "  1 file changed: broken.py  indexed in " in line, line
    assert line.endswith("; skipped 1 file: broken.py (IO error: stream did not contain valid UTF-8))"), line
    (root / "broken.py").write_text("def mended():\n    pass\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "  1 file changed: broken.py  indexed in " in line, line
    assert line.endswith("(1 of 3 files parsed)"), line
    assert _graph.resolve_name(project.database_path(root), "mended")["label"] == "Function"
    assert watcher.stop() == 0


def refresh_naming(watcher, path):
    """The first refresh line that names path among the changed files."""
    deadline = time.monotonic() + REFRESH_WAIT_S
    while (left := deadline - time.monotonic()) > 0:
        line = watcher.next_line(watcher.lines, left)
        if line is not None and path in line.split(" changed: ", 1)[-1].split("  indexed in ")[0]:
            return line
    return None


def assert_watching_the_new_tree(root, watcher, path):
    """The tree now at root was indexed (path in it) and an edit in it is heard."""
    assert refresh_naming(watcher, path) is not None
    (root / path).write_text("def fresh():\n    pass\n\n\ndef later():\n    pass\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and f"  1 file changed: {path}  indexed in " in line, line
    db = project.database_path(root)
    assert _graph.resolve_name(db, "later")["label"] == "Function"
    with pytest.raises(_graph.UnknownName):
        _graph.resolve_name(db, "User")  # the old tree's class is gone from the index
    assert watcher.stop() == 0


@pytest.mark.parametrize("seen_gone", [False, True], ids=["made-again-at-once", "made-again-after-a-pause"])
def test_a_directory_deleted_and_made_again_is_watched_again(watched, seen_gone):
    root, watcher = watched
    shutil.rmtree(root)
    if seen_gone:
        note = watcher.next_note(" is gone; waiting ")
        assert note is not None and str(root) in note
    # Made at once, the new directory often has the old one's inode number.
    root.mkdir()
    (root / "fresh.py").write_text("def fresh():\n    pass\n")
    assert_watching_the_new_tree(root, watcher, "fresh.py")


def test_a_directory_replaced_by_a_link_is_followed(watched, tmp_path):
    root, watcher = watched
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "fresh.py").write_text("def fresh():\n    pass\n")
    shutil.rmtree(root)
    root.symlink_to(elsewhere, target_is_directory=True)
    # The link's target has a database of its own (named by its real path).
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "  no index yet  indexed in " in line, line
    assert _graph.resolve_name(project.database_path(root), "fresh")["label"] == "Function"
    (elsewhere / "fresh.py").write_text("def fresh():\n    pass\n\n\ndef later():\n    pass\n")
    line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
    assert line is not None and "  1 file changed: fresh.py  indexed in " in line, line
    assert _graph.resolve_name(project.database_path(root), "later")["label"] == "Function"
    assert watcher.stop() == 0


def test_a_directory_gone_for_good_ends_the_watch_with_a_message(make_repo):
    root = make_repo(SOURCE)
    # The real command, with a shorter wait for the directory to come back.
    shortened = ("import sys; import mivora.watch as w; w.ROOT_RETURN_WAIT_S = 2; from mivora.cli import main; "
                 "sys.exit(main(sys.argv[1:]))")
    watcher = start_watcher(root, (sys.executable, "-c", shortened))
    try:
        shutil.rmtree(root)
        assert watcher.process.wait(timeout=REFRESH_WAIT_S) == 1
    finally:
        if watcher.process.poll() is None:
            watcher.process.kill()
    notes = "\n".join(iter(lambda: watcher.next_line(watcher.errors, 1), None))
    assert f"{root} is gone; waiting 2 s for it to come back" in notes
    assert notes.endswith(f"mivora: {root} is gone: stopped watching it"), notes
    assert "Traceback" not in notes


def test_watch_keeps_the_index_in_the_cache_directory_it_is_given(make_repo, tmp_path):
    root = make_repo(SOURCE)
    chosen = tmp_path / "chosen-cache"
    watcher = start_watcher(root, (MIVORA, "--cache-dir", str(chosen)))
    try:
        (root / "main.py").write_text(SOURCE["main.py"] + "\n\ndef later():\n    pass\n")
        line = watcher.next_line(watcher.lines, REFRESH_WAIT_S)
        assert line is not None and "  1 file changed: main.py  indexed in " in line, line
        assert _graph.resolve_name(project.database_path(root, chosen), "later")["label"] == "Function"
        assert not os.path.exists(project.database_path(root))
        assert watcher.stop() == 0
    finally:
        if watcher.process.poll() is None:
            watcher.process.kill()

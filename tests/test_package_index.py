"""The package's own index runs (mivora.project.index): a cache directory of
the user's own, one database per repository however many share a directory
name, and files that cannot be read left out and listed instead of failing
the run."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import mivora_py
import pytest

from mivora import _graph, project


@pytest.fixture
def cache(tmp_path, monkeypatch):
    directory = tmp_path / "cache"
    monkeypatch.setenv(project.CACHE_DIR_VARIABLE, str(directory))
    return directory


def node_names(db):
    return {node["qualified_name"] for node in _graph.iter_nodes(db)}


def test_two_repositories_of_one_name_keep_two_databases(tmp_path, cache, unique_name):
    first = tmp_path / "one" / unique_name
    second = tmp_path / "two" / unique_name
    for root, body in ((first, "def alpha(): pass\n"), (second, "def beta(): pass\n")):
        root.mkdir(parents=True)
        (root / "m.py").write_text(body)
        project.index(str(root))
    one, two = project.database_path(first), project.database_path(second)
    assert one != two and os.path.dirname(one) == os.path.dirname(two) == str(cache)
    assert os.path.basename(one).startswith(unique_name + "-") and one.endswith(".gstore")
    assert f"{unique_name}::m.py::alpha" in node_names(one) and f"{unique_name}::m.py::beta" not in node_names(one)
    assert f"{unique_name}::m.py::beta" in node_names(two)
    assert project.recorded_repository(one) == os.path.realpath(first)
    # The module's directory is left alone.
    assert not os.path.exists(os.path.join(project.MODULE_CACHE_DIR, unique_name + ".gstore"))
    # A symbolic link to a repository hashes as the repository.
    link = tmp_path / "link"
    link.symlink_to(first)
    assert project.path_hash(str(link)) == project.path_hash(str(first))


@pytest.mark.parametrize("given, environment, xdg, expected", [
    ("/given", "/from-env", "/xdg", "/given"),
    (None, "/from-env", "/xdg", "/from-env"),
    (None, None, "/xdg", "/xdg/mivora"),
    (None, None, "relative", "~/.cache/mivora"),  # a relative XDG_CACHE_HOME is ignored
    (None, None, None, "~/.cache/mivora"),
])
def test_where_the_cache_directory_is(monkeypatch, given, environment, xdg, expected):
    for name, value in ((project.CACHE_DIR_VARIABLE, environment), ("XDG_CACHE_HOME", xdg)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert project.cache_directory(given) == os.path.expanduser(expected)


def test_unsafe_cache_directories_are_refused(tmp_path, monkeypatch, make_repo):
    root = make_repo({"m.py": "def f(): pass\n"})
    real = tmp_path / "real"
    real.mkdir(mode=0o700)
    link = tmp_path / "link"
    link.symlink_to(real)
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    for directory, reason in ((link, "it is a symbolic link"), (shared, "other users may write to it")):
        monkeypatch.setenv(project.CACHE_DIR_VARIABLE, str(directory))
        with pytest.raises(RuntimeError, match=f"refusing to write into {directory}: .*{reason}"):
            project.index(str(root))
        assert os.listdir(directory) == []


def test_a_missing_cache_directory_is_created_private(tmp_path, monkeypatch, make_repo):
    root = make_repo({"m.py": "def f(): pass\n"})
    directory = tmp_path / "deep" / "cache"
    monkeypatch.setenv(project.CACHE_DIR_VARIABLE, str(directory))
    project.index(str(root))
    assert os.stat(directory).st_mode & 0o777 == 0o700
    assert os.path.exists(project.database_path(root))


def test_files_that_cannot_be_decoded_are_skipped_and_listed(cache, make_repo):
    root = make_repo({
        "good.py": "def good(): helper()\ndef helper(): pass\n",
        "latin.py": b"def latin():\n    return '\xe9'\n",
        "pkg/also_bad.ts": b"export const x = '\xff';\n",
    })
    stats = project.index(str(root))
    assert stats["skipped"] == [
        {"path": "latin.py", "reason": "IO error: stream did not contain valid UTF-8"},
        {"path": "pkg/also_bad.ts", "reason": "IO error: stream did not contain valid UTF-8"},
    ]
    db = project.database_path(root)
    names = node_names(db)
    assert any(name.endswith("good.py::good") for name in names)
    # A skipped file keeps its File node, and nothing of what it defines.
    skipped_names = {name.split("::", 1)[1] for name in names if "latin.py" in name or "also_bad" in name}
    assert skipped_names == {"latin.py::__file__", "pkg/also_bad.ts::__file__"}
    # Skipped files count as changed only once they change.
    assert json.loads(mivora_py.detect_changes(db, str(root))) == []
    (root / "latin.py").write_text("def latin():\n    return 'e, now longer'\n")
    assert [change["path"] for change in json.loads(mivora_py.detect_changes(db, str(root)))] == ["latin.py"]
    again = project.index(str(root))
    assert [file["path"] for file in again["skipped"]] == ["pkg/also_bad.ts"]
    assert any(name.endswith("latin.py::latin") for name in node_names(db))
    # The module's own run still fails on such a file.
    with pytest.raises(RuntimeError, match="valid UTF-8"):
        mivora_py.index_repository(str(root))


def test_a_refresh_through_a_cache_skips_as_a_full_run_does(cache, make_repo):
    root = make_repo({"a.py": "def a(): b()\ndef b(): pass\n", "bad.py": b"'\xff'\n"})
    kept = _graph.IndexCache()
    first = project.index(str(root), cache=kept)
    (root / "a.py").write_text("def a(): b()\ndef b(): pass\ndef c(): a()\n")
    refreshed = project.index(str(root), cache=kept)
    assert first["skipped"] == refreshed["skipped"] == [
        {"path": "bad.py", "reason": "IO error: stream did not contain valid UTF-8"}]
    with open(project.database_path(root), "rb") as db:
        refreshed_bytes = db.read()
    project.index(str(root))
    with open(project.database_path(root), "rb") as db:
        assert db.read() == refreshed_bytes


def test_unreadable_files_are_skipped_and_named(unique_name):
    # Sessions may run as root, which reads everything: the run happens in a
    # child that drops to an unprivileged user after importing the package.
    base = tempfile.mkdtemp(prefix="mivora-perm-")
    try:
        os.chmod(base, 0o755)
        root = os.path.join(base, unique_name)
        os.mkdir(root)
        for name, body in (("open.py", "def visible(): pass\n"), ("closed.py", "def hidden(): pass\n")):
            with open(os.path.join(root, name), "w") as out:
                out.write(body)
        os.chmod(os.path.join(root, "closed.py"), 0)
        cache = os.path.join(base, "cache")
        os.mkdir(cache, 0o700)
        os.chown(cache, 65534, 65534)
        code = textwrap.dedent(f"""
            import json, os
            from mivora import project
            os.setgid(65534)
            os.setuid(65534)
            print(json.dumps(project.index({root!r}, db_path={os.path.join(cache, "db.gstore")!r})))
        """)
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment)
        assert done.returncode == 0, done.stderr
        stats = json.loads(done.stdout)
        assert stats["skipped"] == [{"path": "closed.py", "reason": "IO error: Permission denied (os error 13)"}]
        assert stats["node_count"] == 4  # the project, the two files and visible
    finally:
        subprocess.run(["rm", "-rf", base], check=True)


def test_a_warmed_cache_parses_only_what_changed_and_writes_nothing(cache, make_repo):
    root = make_repo({"a.py": "def a(): b()\ndef b(): pass\n", "b.py": "def c(): pass\n", "bad.py": b"'\xff'\n"})
    kept = _graph.IndexCache()
    assert kept.warm(str(root)) == {"files_parsed": 2, "files_reused": 0}
    assert not os.path.exists(cache)  # no graph written, no directory made
    (root / "b.py").write_text("def c(): pass\ndef d(): c()\n")
    refreshed = project.index(str(root), cache=kept)
    assert (refreshed["files_parsed"], refreshed["files_reused"]) == (1, 1)
    assert [file["path"] for file in refreshed["skipped"]] == ["bad.py"]
    with open(project.database_path(root), "rb") as db:
        refreshed_bytes = db.read()
    project.index(str(root))
    with open(project.database_path(root), "rb") as db:
        assert db.read() == refreshed_bytes

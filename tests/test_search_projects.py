"""Search across projects: mivora._graph.search_projects against the module's
own search of each database, and mivora search --all-projects as a user runs
it on a directory of databases (one of them damaged), on the package's cache
directory, and on two repositories of one name."""

import json
import os
import sqlite3
import subprocess
import threading
import uuid

import pytest

import mivora_py
from mivora import _graph, project
from support import MIVORA



def project_files(tag):
    """A small repository whose names share "save" and "load" with the
    others and hold one name of its own (tag)."""
    return {
        "app/models.py": (f"class {tag.capitalize()}Model:\n    def save(self):\n        return load(self)\n\n\n"
                          f"def load(item):\n    return item\n\n\ndef only_{tag}():\n    return 1\n"),
        "app/service.py": "from app.models import load\n\n\ndef save_all(items):\n    return [load(i) for i in items]\n",
    }


@pytest.fixture(scope="module")
def databases(tmp_path_factory):
    """A directory holding the databases of three projects, named so that
    their order by name differs from the order they were made in, and a
    damaged one; and the projects' names, by tag."""
    place = tmp_path_factory.mktemp("projects")
    out = place / "databases"
    out.mkdir()
    suffix = uuid.uuid4().hex[:8]
    names = {}
    for tag in ("gamma", "alpha", "beta"):
        root = place / f"{tag}{suffix}"
        for rel, text in project_files(tag).items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        _graph.index_with_workers(str(root), workers=1, db_path=str(out / f"{root.name}.gstore"))
        names[tag] = root.name
    (out / "damaged.gstore").write_bytes(b"not a database at all" * 100)
    return out, names


PLACES = {"Project", "Folder", "File", "Route"}


def rank(node, query):
    """Best matches first: the name itself, in another letter case, a
    prefix, the rest; definitions before places; an empty query ranks
    nothing."""
    if not query:
        return 0
    name = node["name"]
    fit = (0 if name == query else 1 if name.lower() == query.lower()
           else 2 if name.lower().startswith(query.lower()) else 3)
    return fit * 2 + (node["label"] in PLACES)


def merged_module_search(paths, query, **filters):
    """What one ranked search over every project's nodes answers: each
    database searched whole by the module, all together by rank, then in
    qualified-name byte order."""
    whole = {**filters, "limit": 2**32 - 1}
    rows = []
    for path in paths:
        rows += [((rank(node, query), node["qualified_name"].encode()), node) for node in
                 json.loads(mivora_py.search_nodes(str(path), query, **whole))]
    return [node for _, node in sorted(rows, key=lambda row: row[0])]


@pytest.mark.parametrize("query, filters", [
    ("save", {}),
    ("", {"label": "Function"}),
    ("", {"limit": 4}),
    ("LOAD", {"relationship": "CALLS"}),
    ("", {"name_pattern": "^only_", "limit": 2}),
    ("", {"max_degree": 1, "exclude_entry_points": True}),
])
def test_search_projects_ranks_as_one_search_over_every_project(databases, query, filters):
    out, names = databases
    paths = [out / f"{name}.gstore" for name in names.values()]
    found = _graph.search_projects([str(p) for p in paths], query, **filters)
    expected = merged_module_search(paths, query, **filters)[:filters.get("limit", 50)]
    assert [row["node"] for row in found["results"]] == expected
    assert found["failures"] == []
    for row in found["results"]:
        qualified_name = row["node"]["qualified_name"]
        assert qualified_name == row["project"] or qualified_name.startswith(row["project"] + "::")
        assert row["db_path"] == str(out / f"{row['project']}.gstore")


def test_search_projects_sets_aside_databases_it_cannot_search(databases, tmp_path):
    out, names = databases
    held = str(out / f"{names['alpha']}.gstore")
    paths = [str(out / "damaged.gstore"), held, str(tmp_path / "missing.gstore"),
             str(out / f"{names['beta']}.gstore")]
    # Another reader holds one database (as the store does, with SQLite's
    # exclusive locking mode): it is a failure at once, not a wait.
    holding, release = threading.Event(), threading.Event()

    def hold():
        connection = sqlite3.connect(held, isolation_level=None, check_same_thread=False)
        connection.execute("PRAGMA locking_mode=EXCLUSIVE")
        connection.execute("BEGIN EXCLUSIVE")
        holding.set()
        release.wait(10)
        connection.close()

    thread = threading.Thread(target=hold)
    thread.start()
    try:
        holding.wait(10)
        found = _graph.search_projects(paths, "only_")
    finally:
        release.set()
        thread.join()
    assert [row["project"] for row in found["results"]] == [names["beta"]]
    failed = {f["db_path"]: f["error"] for f in found["failures"]}
    assert list(failed) == [paths[0], paths[1], paths[2]]
    assert failed[paths[2]] == f"no database at {paths[2]}"
    assert not os.path.exists(paths[2])  # never created
    assert failed[paths[0]].startswith("Store error")


@pytest.mark.parametrize("arguments, error", [
    (("/tmp/x.gstore",), TypeError),  # one path, not a list of them
    (([], "q"), None),
    (([],), None),
])
def test_search_projects_arguments(arguments, error):
    if error is None:
        assert _graph.search_projects(*arguments) == {"results": [], "failures": []}
    else:
        with pytest.raises(error):
            _graph.search_projects(*arguments)
    with pytest.raises(ValueError, match="unknown label"):
        _graph.search_projects([], label="function")
    with pytest.raises(ValueError, match="unknown edge type"):
        _graph.search_projects([], relationship="calls")


def mivora(*args, env=None):
    return subprocess.run([MIVORA, *args], capture_output=True, text=True, timeout=60, env=env)


def test_all_projects_search_marks_each_row_with_its_project(databases):
    out, names = databases
    done = mivora("search", "--all-projects", "--dir", str(out), "only_")
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.splitlines()]
    # One row per project, in name order; each name relative to its project.
    assert rows == [[names[tag], "Function", f"app/models.py::only_{tag}", "app/models.py:10"]
                    for tag in ("alpha", "beta", "gamma")]
    assert f"not searched: {out / 'damaged.gstore'}: Store error" in done.stderr

    done = mivora("search", "--all-projects", "--dir", str(out), "save", "--label", "Method", "--limit", "2")
    assert [line.split()[0] for line in done.stdout.splitlines()] == [names["alpha"], names["beta"]]
    assert "(the first 2 matches of 4 projects; --limit N shows more)" in done.stderr

    done = mivora("search", "--all-projects", "--dir", str(out), "only_", "--json")
    document = json.loads(done.stdout)
    assert [row["project"] for row in document["results"]] == [names[t] for t in ("alpha", "beta", "gamma")]
    assert [f["db_path"] for f in document["failures"]] == [str(out / "damaged.gstore")]


@pytest.mark.parametrize("args, status, message", [
    (["--pattern", "("], 1, "invalid regular expression for --pattern"),
    (["--repo", "."], 2, "--repo and --db name one"),
    (["--dir", "{missing}"], 1, "no such directory"),
    (["--dir", "{empty}"], 1, "no project databases in"),
])
def test_all_projects_search_errors(databases, tmp_path, args, status, message):
    out, _ = databases
    (tmp_path / "empty").mkdir()
    args = [a.format(missing=tmp_path / "missing", empty=tmp_path / "empty") for a in args]
    if "--dir" not in args:
        args += ["--dir", str(out)]
    done = mivora("search", "--all-projects", "x", *args)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert done.stdout == ""


def test_dir_belongs_to_all_projects(databases):
    out, _ = databases
    done = mivora("search", "x", "--dir", str(out))
    assert done.returncode == 2 and "--dir goes with --all-projects" in done.stderr


def write_project(root, tag):
    for rel, text in project_files(tag).items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


@pytest.mark.parametrize("chosen_by", ["environment", "option"])
def test_all_projects_search_reads_the_cache_directory_by_default(tmp_path, unique_name, chosen_by):
    """Without --dir, the databases the package's tools wrote (the cache
    directory, as $MIVORA_CACHE_DIR or --cache-dir names it) are searched."""
    cache = tmp_path / "cache"
    root = write_project(tmp_path / unique_name, "delta")
    project.index(str(root), db_path=project.database_path(root, cache_dir=str(cache)))
    if chosen_by == "environment":
        done = mivora("search", "--all-projects", "only_", env=dict(os.environ, MIVORA_CACHE_DIR=str(cache)))
    else:
        done = mivora("search", "--all-projects", "only_", "--cache-dir", str(cache))
    assert done.returncode == 0, done.stderr
    assert [line.split() for line in done.stdout.splitlines()] == [
        [unique_name, "Function", "app/models.py::only_delta", "app/models.py:10"]]


def test_all_projects_search_tells_apart_two_repositories_of_one_name(tmp_path, unique_name):
    """Each repository's rows are labelled by its path, and each row's code
    is that repository's own."""
    cache = tmp_path / "cache"
    roots = {tag: write_project(tmp_path / tag / unique_name, tag) for tag in ("east", "west")}
    for root in roots.values():
        project.index(str(root), db_path=project.database_path(root, cache_dir=str(cache)))
    done = mivora("search", "--all-projects", "--dir", str(cache), "only_")
    assert done.returncode == 0, done.stderr
    assert sorted(line.split()[:3] for line in done.stdout.splitlines()) == [
        [str(roots[tag]), "Function", f"app/models.py::only_{tag}"] for tag in ("east", "west")]
    document = json.loads(mivora("search", "--all-projects", "--dir", str(cache), "only_", "--json").stdout)
    assert sorted((row["repository"], row["node"]["name"]) for row in document["results"]) == [
        (str(roots[tag]), f"only_{tag}") for tag in ("east", "west")]

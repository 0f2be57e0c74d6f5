"""The mivora command-line tool, run as a user runs it: a subprocess on small
repositories, checking standard output, standard error and the exit status."""

import json
import os
import re
import subprocess
import sys
import time
import uuid

import pytest

import mivora_py
from mivora.project import database_path, project_name, repository_record, repository_root
from mivora.text_output import shown
from support import MIVORA, SHOP, remove_database, run, text, write_repo


def test_index_reports_counts_database_and_time(cli_shop):
    root, done = cli_shop
    db = database_path(root)
    lines = dict(line.split(None, 1) for line in text(done).splitlines())
    status = json.loads(mivora_py.index_status(db))
    assert lines["project"] == root.name
    assert lines["database"] == db and os.path.isfile(db)
    assert int(lines["nodes"]) == status["node_count"] > 0
    assert int(lines["edges"]) == status["edge_count"] > 0
    assert lines["time"].endswith(" ms")
    assert done.stderr == b""


@pytest.mark.parametrize("form", ["{root}", "{root}/", "{root}/.", "{root}/app/..", ".", "./"])
def test_project_name_rule_agrees_with_the_indexer(cli_shop, form):
    root, _ = cli_shop
    path = form.format(root=root)
    cwd = root if not form.startswith("{root}") else None
    previous = os.getcwd()
    os.chdir(cwd or previous)
    try:
        stats = json.loads(mivora_py.index_repository(repository_root(path)))
        assert stats["project_name"] == project_name(path) == root.name
        assert database_path(path) == database_path(root)
    finally:
        os.chdir(previous)
    done = run("index", path, cwd=cwd, check_status=0)
    assert f"database  {database_path(root)}" in text(done)


@pytest.mark.parametrize("args, expected", [
    (["search", "save"], ["Method  app/models.py::User.save  app/models.py:5"]),
    (["search", "--label", "Function", "--pattern", "^(validate|store)$"],
     ["Function  app/models.py::store     app/models.py:15",
      "Function  app/models.py::validate  app/models.py:10"]),
    (["search", "--relationship", "CALLS", "--no-entry-points", "--limit", "1"],
     ["Class  app/models.py::User  app/models.py:1\n"]),
    (["trace", "save", "--direction", "outbound", "--depth", "1"],
     ["*                Method    app/models.py::User.save  app/models.py:5",
      "  -> CALLS 0.90  Function  app/models.py::validate   app/models.py:10",
      "  -> CALLS 0.90  Function  app/models.py::store      app/models.py:15"]),
    (["trace", "app/models.py::validate", "--direction", "inbound", "--depth", "2", "--edges", "all"],
     ["  <- CONTAINS_FILE    File      app/models.py::__file__   app/models.py\n",
      "  <- CALLS 0.90       Method    app/models.py::User.save  app/models.py:5\n",
      "    <- CALLS 0.75     Function  app/service.py::register  app/service.py:4\n"]),
    # By default containment is left out, and counted on the last line.
    (["trace", "app/models.py::validate", "--direction", "inbound", "--depth", "2"],
     ["*                  Function  app/models.py::validate   app/models.py:10\n"
      "  <- CALLS 0.90    Method    app/models.py::User.save  app/models.py:5\n"
      "    <- CALLS 0.75  Function  app/service.py::register  app/service.py:4\n"
      "+2 CONTAINS_FILE not shown; --edges all to follow them\n"]),
    (["trace", "validate", "--direction", "outbound", "--depth", "0", "--body"],
     ["    | def validate(name):", "    |         raise ValueError(\"empty name\")"]),
    (["path", "register", "validate"],
     ["*                  Function  app/service.py::register  app/service.py:4\n",
      "  -> CALLS 0.75    Method    app/models.py::User.save  app/models.py:5\n",
      "    -> CALLS 0.90  Function  app/models.py::validate   app/models.py:10\n"]),
    # A path from a node to itself is the node.
    (["path", "validate", "validate"], ["*  Function  app/models.py::validate  app/models.py:10\n"]),
    (["search", "--label", "function", "--pattern", "^store$"], ["Function  app/models.py::store  app/models.py:15"]),
    (["search", "save", "--relationship", "calls"], ["Method  app/models.py::User.save  app/models.py:5"]),
    # A file by its path.
    (["trace", "app/service.py", "--edges", "contains_file", "--direction", "outbound", "--depth", "1"],
     ["*                   File      app/service.py::__file__  app/service.py\n",
      "  -> CONTAINS_FILE  Function  app/service.py::register  app/service.py:4\n"]),
    (["snippet", "User.save", "--context", "0"], ["app/models.py:5-7  app/models.py::User.save"]),
    (["snippet", "validate", "--context", "0"],
     ["app/models.py:10-12  app/models.py::validate", "10 | def validate(name):", "12 |         raise"]),
    (["arch"], ["languages     Python\n", "entry points  main.py::main\n",
                "  app            3            6      4       5\n",
                "  app/models.py              5      2       4\n", "  app/__init__.py            0      0       0\n"]),
    (["status"], ["indexed   yes"]),
    (["schema"], ["labels", "CALLS", "CONTAINS_FILE"]),
])
def test_query_commands_print_readable_lines(cli_shop, args, expected):
    root, _ = cli_shop
    out = text(run(*args, cwd=root, check_status=0))
    for piece in expected:
        assert piece in out, out


def test_json_is_the_modules_document(cli_shop):
    root, _ = cli_shop
    db = database_path(root)
    qn = f"{root.name}::app/models.py::User.save"
    cases = [
        (["search", "save"], mivora_py.search_nodes(db, "save")),
        (["trace", qn, "--depth", "2"], mivora_py.trace_fan(db, qn, "both", 2)),
        (["snippet", qn], mivora_py.get_snippet(db, qn, str(root))),
        (["arch"], mivora_py.get_architecture(db, root.name)),
        (["changes"], mivora_py.detect_changes(db, str(root))),
        (["status"], mivora_py.index_status(db)),
        (["schema"], mivora_py.get_graph_schema(db)),
    ]
    for args, document in cases:
        out = run(*args, "--json", "--repo", str(root), check_status=0)
        # properties objects have no fixed member order: compare parsed documents
        assert json.loads(out.stdout) == json.loads(document), args


def test_db_option_and_changes(cli_shop, tmp_path):
    root, _ = cli_shop
    db = database_path(root)
    out = text(run("search", "register", "--db", db, "--repo", str(root), cwd=tmp_path, check_status=0))
    assert "app/service.py::register" in out
    assert run("changes", cwd=root, check_status=0).stderr.decode() == "no changes since the index\n"
    extra = root / "app" / "extra.py"
    extra.write_text("def extra():\n    pass\n")
    try:
        assert "added  app/extra.py" in text(run("changes", "--repo", str(root), check_status=0))
    finally:
        extra.unlink()
    listed = text(run("projects", check_status=0))
    assert re.search(f"  {re.escape(str(root))} +{re.escape(db)}$", listed, re.M), listed


@pytest.mark.parametrize("args, status, message", [
    (["search", "x", "--repo", "{empty}"], 1, "no index for {empty}"),
    (["trace", "x", "--db", "{empty}/none.gstore"], 1, "no database at {empty}/none.gstore"),
    (["search", "--repo", "{empty}/missing"], 1, "repository not found: {empty}/missing"),
    (["index", "{empty}/missing"], 1, "repository not found: {empty}/missing"),
    (["index", "{empty}/afile.py"], 1, "not a directory: {empty}/afile.py"),
    (["--cache-dir", "{empty}/shared", "index"], 1, "refusing to write into {empty}/shared: other users may write"),
    (["trace", "no_such_function"], 1, "no node named 'no_such_function' in the graph"),
    (["snippet", "app/nowhere.py::f"], 1, "no node named 'app/nowhere.py::f'"),
    (["path", "validate", "register"], 1, "no path from app/models.py::validate to app/service.py::register"),
    (["search", "--pattern", "(unclosed"], 1, "invalid regular expression for --pattern"),
    (["snippet", "{project}"], 1, "has no source file to show"),
    (["search", "--label", "functoin"], 2, "unknown label 'functoin'; choose from Project, Folder"),
    (["search", "--relationship", "CALS"], 2, "unknown edge type 'CALS'"),
    (["trace", "save", "--depth", "-1"], 2, "must lie in 0 to 4294967295"),
    (["trace", "save", "--depth", "many"], 2, "not a whole number"),
    (["frobnicate"], 2, "invalid choice"),
    (["export", "--format", "csv"], 2, "invalid choice"),
    (["export", "--format", "jsonl", "--edges", "Calls,NOPE"], 2, "unknown edge type 'NOPE'"),
    (["export", "--format", "jsonl", "-o", "{empty}/missing/x.jsonl"], 1,
     "cannot write {empty}/missing/x.jsonl: No such file or directory"),
])
def test_bad_input_gives_one_line_and_the_exit_status(cli_shop, tmp_path, args, status, message):
    root, _ = cli_shop
    fill = {"empty": str(tmp_path), "project": root.name}
    (tmp_path / "afile.py").write_text("def f():\n    pass\n")
    (tmp_path / "shared").mkdir()
    (tmp_path / "shared").chmod(0o777)
    done = run(*[a.format(**fill) for a in args], cwd=root)
    err = done.stderr.decode()
    assert done.returncode == status, err
    assert message.format(**fill) in err
    assert "Traceback" not in err
    if status == 1:
        assert err.count("\n") == 1 and err.startswith("mivora: ")
    assert not os.path.exists(tmp_path / "none.gstore")
    assert sorted(os.listdir(tmp_path)) == ["afile.py", "shared"] and not os.listdir(tmp_path / "shared")


def test_store_error_is_the_modules_message(cli_shop, tmp_path):
    not_a_db = tmp_path / "junk.gstore"
    not_a_db.write_bytes(b"this is not a database file at all" * 100)
    done = run("schema", "--db", str(not_a_db))
    assert done.returncode == 1
    assert done.stderr.decode().startswith("mivora: Store error: ")


def test_every_command_has_help_with_an_example():
    commands = ["index", "search", "trace", "path", "snippet", "arch", "changes", "status",
                "schema", "projects", "delete", "export", "mcp"]
    assert "examples:" in text(run("--help", check_status=0))
    for command in commands:
        out = text(run(command, "--help", check_status=0))
        assert f"example:\n  mivora {command}" in out, command


def test_closed_pipe_ends_quietly(tmp_path):
    many = "".join(f"def function_number_{i}():\n    pass\n" for i in range(3000))
    root = write_repo(tmp_path / ("pipe" + uuid.uuid4().hex[:10]), {"many.py": many})
    try:
        run("index", str(root), check_status=0)
        process = subprocess.Popen([MIVORA, "search", "--limit", "100000", "--repo", str(root)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert process.stdout.readline()
        process.stdout.close()
        err = process.stderr.read().decode()
        assert process.wait(timeout=60) == 141
        assert err == ""
    finally:
        remove_database(database_path(root))


def test_non_utf8_names(tmp_path):
    base = os.fsencode(tmp_path)
    # a directory whose name is not UTF-8 is indexed, its project named lossily
    odd_root = os.path.join(base, b"caf\xe9")
    os.mkdir(odd_root)
    with open(os.path.join(odd_root, b"m.py"), "w") as file:
        file.write("def brew():\n    pass\n")
    try:
        done = subprocess.run([MIVORA, "index", odd_root], capture_output=True, timeout=60, check=True)
        assert text(done).startswith("project   caf\ufffd\n")
        found = subprocess.run([MIVORA, "search", "brew", "--repo", odd_root], capture_output=True, timeout=60)
        assert text(found) == "Function  m.py::brew  m.py:1\n"
    finally:
        remove_database(database_path(os.fsdecode(odd_root)))

    # a file with a non-UTF-8 name inside a repository is indexed under a lossy name
    root = tmp_path / ("odd" + uuid.uuid4().hex[:10])
    root.mkdir()
    with open(os.path.join(os.fsencode(root), b"na\xefve.py"), "w") as file:
        file.write("def naive():\n    pass\n")
    try:
        run("index", str(root), check_status=0)
        out = text(run("search", "naive", "--label", "Function", "--repo", str(root), check_status=0))
        assert "na\ufffdve.py::naive" in out
        done = run("snippet", "naive", "--repo", str(root))
        assert done.returncode == 1 and done.stderr.decode().startswith("mivora: IO error: ")
    finally:
        remove_database(database_path(root))


def test_delete(tmp_path):
    root = write_repo(tmp_path / ("gone" + uuid.uuid4().hex[:10]), {"a.py": "def a():\n    pass\n"})
    run("index", check_status=0, cwd=root)
    assert os.path.exists(repository_record(database_path(root)))
    assert text(run("delete", "--repo", str(root), check_status=0)) == f"deleted {database_path(root)}\n"
    assert not os.path.exists(database_path(root)) and not os.path.exists(repository_record(database_path(root)))
    assert "no database at" in run("delete", cwd=root, check_status=1).stderr.decode()
    assert text(run("status", cwd=root, check_status=0)).startswith("indexed   no")


def test_mcp_without_its_dependency_says_how_to_install_it(tmp_path):
    # A package "mcp" that fails to import stands in for the missing SDK.
    shadow = tmp_path / "shadow"
    (shadow / "mcp").mkdir(parents=True)
    (shadow / "mcp" / "__init__.py").write_text("raise ImportError('no mcp here')\n")
    env = dict(os.environ, PYTHONPATH=str(shadow))
    done = run("mcp", "--repo", str(tmp_path), env=env)
    assert done.returncode == 1
    assert done.stderr.decode().startswith("mivora mcp needs the optional dependency".join(["mivora: ", ""]))


def test_elapsed_line_on_a_terminal():
    import pty

    leader, follower = pty.openpty()
    code = "import time\nfrom mivora.progress import ElapsedLine\nwith ElapsedLine('working'):\n    time.sleep(0.6)\n"
    process = subprocess.Popen([sys.executable, "-c", code], stderr=follower)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    assert process.wait(timeout=30) == 0
    os.close(leader)
    assert b"working 0." in seen
    assert seen.endswith(b"\r\x1b[K")


# ---------------------------------------------------------------------------
# Another reader holding the database

READER = """
import os, sys
from mivora.cli import main
root, rounds, ready, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
commands = [["search", "save"], ["status"], ["trace", "save", "--depth", "1"], ["schema"]]
failed = 0
for i in range(rounds):
    if os.path.exists(stop):
        break
    failed += main([*commands[i % len(commands)], "--repo", root]) != 0
    if i == 0:
        open(ready, "w").close()
sys.exit(1 if failed else 0)
"""


def start_readers(root, count, rounds, tmp_path):
    """count processes that each run rounds CLI queries one after the other
    (or until the file tmp_path/stop appears), and the files they create
    once their first query is done."""
    readers, ready = [], []
    for n in range(count):
        ready.append(tmp_path / f"ready{n}")
        readers.append(subprocess.Popen(
            [sys.executable, "-c", READER, str(root), str(rounds), str(ready[-1]), str(tmp_path / "stop")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    return readers, ready


def finish(readers):
    """(exit status, standard error) of every reader."""
    return [(r.wait(timeout=120), r.stderr.read().decode(errors="replace")) for r in readers]


def test_parallel_readers_wait_for_each_other(cli_shop, tmp_path):
    root, _ = cli_shop
    readers, _ = start_readers(root, 8, 40, tmp_path)
    assert finish(readers) == [(0, "")] * 8


def test_index_waits_for_looping_readers(cli_shop, tmp_path):
    root, _ = cli_shop
    readers, ready = start_readers(root, 2, 100000, tmp_path)
    try:
        deadline = time.monotonic() + 60
        while not all(path.exists() for path in ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        done = run("index", str(root))
    finally:
        (tmp_path / "stop").touch()
    assert done.returncode == 0, done.stderr.decode()
    assert finish(readers) == [(0, "")] * 2


# ---------------------------------------------------------------------------
# Names a terminal would act on

ODD_FILE = "o\x1b[31m\tdd\nname.js"
ODD_METHOD = '"we\x1b[2J\tir\\\nd"'  # a JavaScript method named by a string, continued over a line
ODD_SOURCE = "class A {\n  " + ODD_METHOD + "() { return helper(); }\n}\nfunction helper() { return 1; }\n"
SHOWN_FILE = r"o\x1b[31m\tdd\nname.js"
SHOWN_METHOD = r'"we\x1b[2J\tir\\\nd"'


@pytest.mark.parametrize("args, expected", [
    (["search", "--label", "Method"], [f"Method  {SHOWN_FILE}::A.{SHOWN_METHOD}  {SHOWN_FILE}:2\n"]),
    (["trace", "helper", "--direction", "inbound", "--depth", "1"],
     [f"<- CALLS 0.90  Method    {SHOWN_FILE}::A.{SHOWN_METHOD}  {SHOWN_FILE}:2\n"]),
    # Source lines keep their tabs and backslashes; only the escape character is written out.
    (["trace", "helper", "--direction", "inbound", "--depth", "1", "--body"],
     ['      |   "we\\x1b[2J\tir\\\n', '      | d"() { return helper(); }\n']),
    (["snippet", "helper", "--context", "0"], [f"{SHOWN_FILE}:5-5  {SHOWN_FILE}::helper\n"]),
    (["arch"], [f"\n  {SHOWN_FILE}            3      1       1\n"]),
    (["projects"], ["{project}-"]),
    (["status"], ["database  {db}\n"]),
])
def test_control_characters_in_names_are_escaped(make_repo, unique_name, args, expected):
    root = make_repo({ODD_FILE: ODD_SOURCE}, name=unique_name + "\x1b[1m")
    indexed = run("index", str(root), check_status=0)
    shown_project = unique_name + r"\x1b[1m"
    assert text(indexed).splitlines()[0] == f"project   {shown_project}"
    out = text(run(*args, cwd=root, check_status=0))
    for piece in expected:
        piece = piece.replace("{project}", shown_project).replace("{db}", shown(database_path(root)))
        assert piece in out, out
    assert "\x1b" not in out


def test_control_characters_in_changes_errors_and_json(make_repo, unique_name):
    root = make_repo({ODD_FILE: ODD_SOURCE})
    run("index", str(root), check_status=0)
    (root / "new\x07\r.js").write_text("function added() {}\n")
    assert text(run("changes", cwd=root, check_status=0)) == r"added  new\a\r.js" + "\n"
    failed = run("trace", "no\x1b]0;title\x07such", cwd=root, check_status=1)
    assert failed.stderr.decode() == (
        rf"mivora: no node named 'no\x1b]0;title\asuch' in the graph of {unique_name}" + "\n")
    # --json stays the module's document, in which JSON escapes the names.
    found = json.loads(run("search", "--label", "Method", "--json", cwd=root, check_status=0).stdout)
    assert found[0]["file_path"] == ODD_FILE and found[0]["name"] == ODD_METHOD


# ---------------------------------------------------------------------------
# A damaged database


def test_a_damaged_database_is_replaced_by_rebuild(make_repo):
    root = make_repo({"a.py": "def a():\n    pass\n"})
    db = database_path(root)
    garbage = bytes(range(256)) * 40
    with open(db, "wb") as file:
        file.write(garbage)
    hint = "mivora: Store error: file is not a database; run 'mivora index --rebuild{}' to replace it\n"
    assert run("index", str(root), check_status=1).stderr.decode() == hint.format(f" {root}")
    assert run("index", cwd=root, check_status=1).stderr.decode() == hint.format("")
    with open(db, "rb") as file:
        assert file.read() == garbage

    rebuilt = text(run("index", "--rebuild", str(root), check_status=0))
    assert "nodes     3\n" in rebuilt
    assert text(run("status", cwd=root, check_status=0)).startswith("indexed   yes\nnodes     3\n")


# ---------------------------------------------------------------------------
# The overview ranks files by what they hold


def functions(prefix, count, calls=None):
    """count functions named prefix0.., each calling calls() when given."""
    body = f"    return {calls}()\n" if calls else "    return 0\n"
    return "".join(f"def {prefix}{i}():\n{body}\n" for i in range(count))


ARCH_REPO = {
    # The most definitions of all, but noise to a reader: set aside unless --all.
    "shop/migrations/0001_initial.py": functions("step", 40),
    "shop/locale/fr/formats.py": functions("fmt", 30),
    "shop/static/app.min.js": "".join(f"function m{i}() {{ return {i}; }}\n" for i in range(35)),
    "shop/core.py": "def helper():\n    return 1\n\n" + functions("core", 8, calls="helper"),
    "shop/views.py": "from shop.core import core0\n\n" + functions("view", 3, calls="core0"),
    "shop/util.py": functions("util", 2),
    "tools/cli.py": "def main():\n    return 0\n",
    "tools/__main__.py": "x = 1\n",
}


def arch_tables(output):
    """{heading word: [first cells of its rows]} of the overview's two tables."""
    tables, current = {}, None
    for line in output.splitlines():
        if line.startswith(("directories by", "files by")):
            current = tables.setdefault(line.split()[0], [])
        elif current is not None and line.startswith("  ") and not line.split()[0].isupper():
            current.append(line.split()[0])
        elif not line.strip():
            current = None
    return tables


@pytest.mark.parametrize("options, files, directories, footer", [
    ([], ["shop/core.py", "shop/views.py", "shop/util.py", "tools/cli.py", "tools/__main__.py"],
     ["shop", "tools"], "not shown: 1 generated, 1 locale, 1 migration files (--all shows them)"),
    (["--all"], ["shop/migrations/0001_initial.py", "shop/static/app.min.js", "shop/locale/fr/formats.py",
                 "shop/core.py", "shop/views.py", "shop/util.py", "tools/cli.py", "tools/__main__.py"],
     ["shop/migrations", "shop", "shop/static", "shop/locale/fr", "tools"], None),
    (["--top", "2"], ["shop/core.py", "shop/views.py"], ["shop", "tools"], "not shown: 1 generated"),
])
def test_arch_ranks_files_by_definitions_and_calls(make_repo, options, files, directories, footer):
    root = make_repo(ARCH_REPO)
    run("index", str(root), check_status=0)
    out = text(run("arch", *options, cwd=root, check_status=0))
    tables = arch_tables(out)
    assert tables["files"] == files, out
    assert tables["directories"] == directories, out
    assert ("not shown" in out) == (footer is not None) and (footer or "") in out
    # core.py: helper and 8 callers of it; 3 calls come in from views.py too
    assert re.search(r"^  shop/core\.py +9 +8 +11$", out, re.M), out
    assert "entry points  tools/__main__.py\n              tools/cli.py::main\n" in out
    assert "routes        0\n" in out and "languages     JavaScript, Python\n" in out


STALE_COMMANDS = [
    ["search", "register"],
    ["search", "register", "--json"],
    ["trace", "register", "--depth", "1"],
    ["snippet", "register"],
    ["status"],
    ["schema"],
]


@pytest.mark.parametrize("args", STALE_COMMANDS)
def test_query_says_on_stderr_when_the_index_is_behind(make_repo, args):
    root = make_repo(SHOP)
    run("index", str(root), check_status=0)
    fresh = run(*args, cwd=root, check_status=0)
    assert "behind" not in fresh.stderr.decode()
    # main.py, not the file snippet reads: the answers themselves stay the same.
    (root / "main.py").write_text(SHOP["main.py"] + "\n\ndef later():\n    pass\n")
    (root / "app" / "extra.py").write_text("def extra():\n    pass\n")
    behind = run(*args, cwd=root, check_status=0)
    assert behind.stdout == fresh.stdout
    assert "index is 2 files behind; mivora index to refresh\n" in behind.stderr.decode()
    (root / "app" / "extra.py").unlink()
    one = run(*args, "--repo", str(root), check_status=0)
    assert "index is 1 file behind; mivora index to refresh\n" in one.stderr.decode()


def test_no_stale_line_for_a_bare_db_or_for_commands_that_do_not_read_the_graph(make_repo, tmp_path):
    root = make_repo(SHOP)
    run("index", str(root), check_status=0)
    (root / "main.py").write_text(SHOP["main.py"] + "\n\ndef later():\n    pass\n")
    db = database_path(root)
    for args, cwd in [(["search", "register", "--db", db], tmp_path), (["changes"], root),
                      (["projects"], root), (["export", "--format", "jsonl"], root)]:
        assert "behind" not in run(*args, cwd=cwd, check_status=0).stderr.decode(), args
    with_repo = run("search", "register", "--db", db, "--repo", str(root), cwd=tmp_path, check_status=0)
    assert "index is 1 file behind" in with_repo.stderr.decode()


# ---------------------------------------------------------------------------
# Search order, the cache directory, skipped files


DJANGO_LIKE = {
    "django/shortcuts.py": "def get_object_or_404():\n    pass\n",
    "django/aio.py": "def aget_object_or_404():\n    pass\n",
    "django/more.py": "def get_object_or_404_json():\n    pass\n",
    "tests/get_object_or_404/tests.py": "def test_get():\n    pass\n",
}


def test_search_puts_the_exact_name_first(make_repo):
    root = make_repo(DJANGO_LIKE)
    run("index", str(root), check_status=0)
    # In qualified-name order the folder, aget_object_or_404 and the longer name come first.
    lines = text(run("search", "get_object_or_404", cwd=root, check_status=0)).splitlines()
    assert [line.split()[1] for line in lines] == [
        "django/shortcuts.py::get_object_or_404", "__folder__::tests/get_object_or_404",
        "django/more.py::get_object_or_404_json", "django/aio.py::aget_object_or_404",
        "tests/get_object_or_404/tests.py::test_get", "tests/get_object_or_404/tests.py::__file__"]
    # The limit comes after the order: the exact name is never cut off.
    one = run("search", "get_object_or_404", "--limit", "1", cwd=root, check_status=0)
    assert text(one) == "Function  django/shortcuts.py::get_object_or_404  django/shortcuts.py:1\n"
    assert one.stderr.decode() == "(the first 1 matches; --limit N shows more)\n"
    found = json.loads(run("search", "get_object_or_404", "--limit", "1", "--json", cwd=root, check_status=0).stdout)
    assert [node["name"] for node in found] == ["get_object_or_404"]


def test_cache_dir_option_and_variable_choose_where_databases_live(make_repo, tmp_path):
    root = make_repo(SHOP)
    chosen = tmp_path / "my cache"
    run("--cache-dir", str(chosen), "index", str(root), check_status=0)
    db = database_path(root, chosen)
    assert os.path.isfile(db) and not os.path.exists(database_path(root))
    # After the command too, and through the variable.
    found = run("search", "register", "--cache-dir", str(chosen), cwd=root, check_status=0)
    assert "app/service.py::register" in text(found)
    env = dict(os.environ, MIVORA_CACHE_DIR=str(chosen))
    assert f"database  {db}\n" in text(run("status", cwd=root, env=env, check_status=0))
    # The default directory holds no index of it.
    assert "no index for" in run("search", "register", cwd=root, check_status=1).stderr.decode()
    listed = text(run("projects", "--cache-dir", str(chosen), check_status=0)).splitlines()
    assert listed[0].split() == ["NAME", "NODES", "EDGES", "REPOSITORY", "DATABASE"]
    assert re.search(f"  {re.escape(str(root))} +{re.escape(db)}$", listed[1]) and len(listed) == 2
    as_json = json.loads(run("projects", "--json", "--cache-dir", str(chosen), check_status=0).stdout)
    assert [(p["db_path"], p["repository"]) for p in as_json] == [(db, str(root))]
    # The module's own directory is listed when named.
    assert "no project databases in" in run("projects", str(tmp_path), check_status=0).stderr.decode()


def test_two_repositories_of_one_name_keep_their_own_index(tmp_path):
    first = write_repo(tmp_path / "one" / "app", {"m.py": "def only_in_one():\n    pass\n"})
    second = write_repo(tmp_path / "two" / "app", {"m.py": "def only_in_two():\n    pass\n"})
    try:
        for root in (first, second):
            run("index", str(root), check_status=0)
        assert database_path(first) != database_path(second)
        assert "only_in_one" in text(run("search", "only", cwd=first, check_status=0))
        assert "only_in_two" not in text(run("search", "only", cwd=first, check_status=0))
        assert "only_in_two" in text(run("search", "only", cwd=second, check_status=0))
        listed = text(run("projects", check_status=0))
        for root in (first, second):
            assert re.search(f"  {re.escape(str(root))} +{re.escape(database_path(root))}$", listed, re.M)
    finally:
        for root in (first, second):
            remove_database(database_path(root))


def test_index_lists_the_files_it_skipped(make_repo):
    root = make_repo({"good.py": "def good():\n    pass\n", "latin.py": b"# caf\xe9\ndef latin():\n    pass\n",
                      "app/odd.js": b"function odd() {}\n\xff\n"})
    done = run("index", str(root), check_status=0)
    assert text(done).startswith(f"project   {root.name}\n")
    lines = done.stderr.decode().splitlines()
    assert lines[0] == "skipped 2 files that could not be read as text (the rest is indexed):"
    assert [line.split()[0] for line in lines[1:]] == ["app/odd.js", "latin.py"]
    assert all("UTF-8" in line for line in lines[1:])
    assert "good.py::good" in text(run("search", "good", cwd=root, check_status=0))
    stats = json.loads(run("index", "--json", str(root), check_status=0).stdout)
    assert sorted(f["path"] for f in stats["skipped"]) == ["app/odd.js", "latin.py"]

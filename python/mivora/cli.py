"""The mivora command-line tool: index a repository and query its code graph
from the shell. A thin layer over mivora_py and mivora._graph; the databases
live in the package's cache directory (mivora.project)."""

from __future__ import annotations

import argparse
import io
import json
import os
import shlex
import sys
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Callable, NoReturn, Sequence, TextIO

from . import _graph
from . import text_output as out
from .graph_names import DEFAULT_EDGES, NODE_LABELS, STORED_EDGE_NAMES
from .arch import TOP_FILES
from .dot import PICTURE_FORMATS, PICTURE_NODE_LIMIT, picture_format
from .project import (CACHE_DIR_VARIABLE, cache_directory, database_path, index as index_repository, project_name,
                      recorded_repository, repository_record, repository_root)
from .retry import BUSY_PREFIX, is_locked, while_locked
from .web.server import DEFAULT_PORT

U32_MAX = 2**32 - 1
TRACE_LIMIT = 200
# What a search answers at most unless --limit: the search's own default.
SEARCH_LIMIT = 50


class Failure(Exception):
    """One line for standard error (and the lines under it), and the exit status 1."""

    def __init__(self, message: str, details: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.details = list(details)


def fail(message: str, details: Sequence[str] = ()) -> NoReturn:
    raise Failure(message, details)


def module() -> Any:
    import mivora_py

    return mivora_py


def call(function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """A module function's result, waiting while another reader holds the
    database; its RuntimeError becomes a Failure with the module's message."""
    try:
        return while_locked(function, *args, **kwargs)
    except RuntimeError as error:
        fail(str(error))


def load(function: Callable[..., str], *args: Any, **kwargs: Any) -> tuple[Any, str]:
    """A module function's JSON document, parsed, and the text itself."""
    text: str = call(function, *args, **kwargs)
    return json.loads(text), text


# ---------------------------------------------------------------------------
# Where the database is


@dataclass
class Where:
    root: str  # repository root: bodies, snippets and changes are read below it
    db: str
    explicit_db: bool

    def require_database(self) -> None:
        """Query functions create an empty database where none exists; a
        missing index is reported instead."""
        if os.path.isfile(self.db):
            return
        if os.path.exists(self.db):
            fail(f"not a database file: {self.db}")
        if self.explicit_db:
            fail(f"no database at {self.db}")
        fail(f"no index for {self.root} (expected {self.db}); run: mivora index {self.root}")

    @cached_property
    def project(self) -> str:
        """The project name that prefixes qualified names: the Project node's,
        falling back to the indexer's rule for the repository root."""
        nodes, _ = load(module().search_nodes, self.db, "", label="Project", limit=1)
        return str(nodes[0]["qualified_name"]) if nodes else project_name(self.root)

    def resolve(self, name: str) -> str:
        """The qualified name of the node a user means by name."""
        return str(resolve_node(self.db, self.project, name)["qualified_name"])

    def relative(self, qualified_name: str) -> str:
        return out.relative_name(qualified_name, self.project)


def where(args: argparse.Namespace) -> Where:
    if args.repo is not None and not os.path.isdir(args.repo):
        fail(f"repository not found: {args.repo}")
    root = repository_root(args.repo)
    if args.db is not None:
        return Where(root, os.path.abspath(args.db), True)
    return Where(root, database_path(root, args.cache_dir), False)


def indexed(args: argparse.Namespace) -> Where:
    """Where the index is, for a command that needs an existing one."""
    place = where(args)
    place.require_database()
    return place


def resolve_node(db: str, project: str, name: str) -> dict[str, Any]:
    """The node a user means by name (mivora._graph.resolve_name): a qualified
    name, one relative to the project (app/models.py::User.save), a name
    within its class (User.save) or a short name; a name that several nodes
    match, or none, is a Failure that lists the candidates or the nearest
    names."""
    try:
        return dict(while_locked(_graph.resolve_name, db, name, project))
    except (_graph.AmbiguousName, _graph.UnknownName) as error:
        message, rows = out.name_problem(error, name, project)
        fail(message, ["  " + row for row in rows])
    except RuntimeError as error:
        fail(str(error))


# ---------------------------------------------------------------------------
# Output


def emit(lines: Sequence[str] | str) -> None:
    if isinstance(lines, str):
        lines = [lines]
    for line in lines:
        sys.stdout.write(line + "\n")


def show(args: argparse.Namespace, text: str, lines: Callable[[], Sequence[str]]) -> int:
    """The module's document with --json, else the readable lines."""
    emit(text if args.json else lines())
    return 0


def note(message: str) -> None:
    sys.stderr.write(out.shown_message(message) + "\n")


def emit_trace(args: argparse.Namespace, entries: list[dict[str, Any]], project: str, title: str,
               notes: Sequence[str] = ()) -> None:
    """A trace as DOT, a picture file (SVG, PNG, PDF) or indented lines, with
    notes under the lines (on standard error beside a picture, which they
    would spoil)."""
    from .dot import GraphvizFailed, GraphvizMissing, render, trace_dot

    dot_text = ""
    if args.svg or args.dot:
        # Nodes link to their source: absolute below a known repository, relative to it otherwise.
        root = None if args.db is not None and args.repo is None else where(args).root
        picture = trace_dot(entries, project, title, root, args.picture_limit)
        dot_text = picture.dot
        if picture.left_out:
            note(f"drew the {picture.drawn} nodes nearest the start; {picture.left_out} more not drawn "
                 "(--picture-limit N draws more)")
    if args.svg:
        try:
            render(dot_text, args.svg)
        except (GraphvizMissing, GraphvizFailed, OSError) as error:
            fail(str(error))
        note(f"wrote {args.svg}")
    if args.dot:
        sys.stdout.write(dot_text)
    elif not args.svg:
        for entry, line in zip(entries, out.trace_rows(entries, project)):
            emit(line)
            if "body" in entry:
                emit(out.body_lines(entry["body"], entry["depth"]))
        emit(notes)
        return
    for line in notes:
        note(line)


def stale_line(changed: int) -> str:
    """The warning a query prints when the tree changed since the index."""
    files = "1 file" if changed == 1 else f"{changed} files"
    return f"index is {files} behind; mivora index to refresh"


def warn_if_stale(args: argparse.Namespace) -> None:
    """Says on standard error (pipes stay clean) when files were added,
    modified or deleted since the index. Only for a known repository: a bare
    --db names no tree to compare. A check that cannot run says nothing,
    since the answer itself was given."""
    if args.db is not None and args.repo is None:
        return
    try:
        place = where(args)
        if not os.path.isfile(place.db):
            return
        changes = json.loads(while_locked(module().detect_changes, place.db, place.root))
    except (Failure, RuntimeError, ValueError):
        return
    if changes:
        note(stale_line(len(changes)))


def refuse_filters_with_json(args: argparse.Namespace, options: Sequence[str]) -> None:
    """--json prints the module's own document, which follows every edge type
    and has no limit: an option that would filter it is a usage error."""
    given = [o for o in options if getattr(args, o.lstrip("-").replace("-", "_")) is not None]
    if args.json and given:
        args.parser.error(f"{', '.join(given)} cannot be used with --json, which prints the module's document "
                          "(every edge type, no limit)")


# ---------------------------------------------------------------------------
# Commands


def damaged_database(db: str) -> bool:
    """Whether the database at db exists and the module cannot open it for a
    reason other than another reader holding it."""
    if not os.path.exists(db):
        return False
    try:
        while_locked(module().index_status, db)
    except RuntimeError as error:
        return str(error).startswith("Store error") and not is_locked(error)
    return False


def run_index(args: argparse.Namespace) -> int:
    from .progress import ElapsedLine

    if not os.path.exists(args.path):
        fail(f"repository not found: {args.path}")
    if not os.path.isdir(args.path):
        fail(f"not a directory: {args.path}; mivora index takes the root directory of a repository")
    root = repository_root(args.path)
    db = database_path(root, args.cache_dir)
    if args.rebuild:
        call(module().delete_project, db)
    with ElapsedLine(out.shown_message(f"indexing {root} ...")):
        try:
            stats = while_locked(index_repository, root, fast=args.fast, db_path=db)
        except RuntimeError as error:
            message = str(error)
            if not message.startswith(BUSY_PREFIX) and damaged_database(db):
                again = "mivora index --rebuild" + ("" if args.path == "." else " " + shlex.quote(args.path))
                message += f"; run '{again}' to replace it"
            fail(message)
    if args.json:
        emit(json.dumps(stats, ensure_ascii=False, separators=(",", ":")))
        return 0
    emit(out.columns([("project", stats["project_name"]),
                      ("nodes", str(stats["node_count"])),
                      ("edges", str(stats["edge_count"])),
                      ("database", db),
                      ("time", f"{stats['elapsed_ms']} ms")]))
    if stats["skipped"]:
        note(out.skipped_line(len(stats["skipped"])))
        for row in out.columns((f["path"], f["reason"]) for f in stats["skipped"]):
            note("  " + row)
    if stats["node_count"] == 0:
        left = "no database was written" if args.rebuild else "the database was left as it was"
        note(f"no source files found (Python, JavaScript, TypeScript); {left}")
    return 0


def run_search(args: argparse.Namespace) -> int:
    from .answers import ranked_nodes

    place = indexed(args)
    filters = {"label": args.label, "name_pattern": args.pattern, "max_degree": args.max_degree,
               "exclude_entry_points": args.no_entry_points, "relationship": args.relationship}
    try:
        nodes = while_locked(ranked_nodes, place.db, args.query, args.limit, filters, "--pattern")
    except (RuntimeError, ValueError) as error:
        fail(str(error))
    if args.json:
        emit(json.dumps(nodes, ensure_ascii=False, separators=(",", ":")))
        return 0
    emit(out.node_rows(nodes, place.project))
    limit = SEARCH_LIMIT if args.limit is None else args.limit
    if not nodes:
        note("no matching nodes")
    elif len(nodes) == limit:
        note(f"(the first {limit} matches; --limit N shows more)")
    return 0


def run_trace(args: argparse.Namespace) -> int:
    refuse_filters_with_json(args, ["--edges", "--min-confidence", "--limit"])
    place = indexed(args)
    start = place.resolve(args.name)
    title = f"trace {place.relative(start)}"
    if args.json:
        mivora_py = module()
        if args.body:
            text = call(mivora_py.trace_fan_with_body, place.db, start, place.root, args.direction, args.depth, True)
        else:
            text = call(mivora_py.trace_fan, place.db, start, args.direction, args.depth)
        emit(text)
        return 0
    limit = TRACE_LIMIT if args.limit is None else args.limit
    walked = call(_graph.traverse, place.db, start, direction=args.direction, depth=args.depth,
                  edges=args.edges, min_confidence=args.min_confidence or 0.0, limit=limit,
                  repo_path=place.root if args.body else None)
    notes = []
    if walked["more"]:
        notes.append(out.more_line(walked["more"], len(walked["entries"]) - 1))
    if walked["left_out"] or walked["below_confidence"]:
        notes.append(out.left_out_line(walked["left_out"], walked["below_confidence"], args.min_confidence))
    emit_trace(args, walked["entries"], place.project, title, notes)
    return 0


def run_path(args: argparse.Namespace) -> int:
    refuse_filters_with_json(args, ["--edges", "--min-confidence"])
    place = indexed(args)
    source, target = place.resolve(args.source), place.resolve(args.target)
    steps = 5 if args.max_depth is None else args.max_depth
    if args.json:
        text = call(module().trace_path, place.db, source, target, args.max_depth)
        emit(text)
        return 0
    found = call(_graph.shortest_path, place.db, source, target, max_depth=steps, edges=args.edges,
                 min_confidence=args.min_confidence or 0.0)
    if not found["entries"]:
        fail(f"no path from {place.relative(source)} to {place.relative(target)}"
             f" within {steps} steps ({out.path_scope(args.edges, args.min_confidence)})")
    emit_trace(args, found["entries"], place.project,
               f"path {place.relative(source)} -> {place.relative(target)}")
    return 0


def run_snippet(args: argparse.Namespace) -> int:
    place = indexed(args)
    name = place.resolve(args.name)
    snippet, text = load(module().get_snippet, place.db, name, place.root, args.context)
    if snippet is None:
        fail(f"{place.relative(name)} has no source file to show")
    return show(args, text, lambda: out.snippet_lines(snippet, place.relative(name)))


def run_arch(args: argparse.Namespace) -> int:
    from .arch import StoreUnreadable, overview_lines, read_overview

    place = indexed(args)
    summary, text = load(module().get_architecture, place.db, place.project)
    if args.json:
        emit(text)
        return 0

    def search(db: str, query: str, **filters: Any) -> list[dict[str, Any]]:
        return list(load(module().search_nodes, db, query, **filters)[0])

    try:
        overview = read_overview(place.db, summary, place.project, search, include_set_aside=args.all)
    except StoreUnreadable as error:
        fail(str(error))
    emit(overview_lines(overview, top_files=args.top))
    return 0


def run_changes(args: argparse.Namespace) -> int:
    place = indexed(args)
    changes, text = load(module().detect_changes, place.db, place.root)
    if args.json:
        emit(text)
    elif changes:
        emit(out.columns((c["change_type"], c["path"]) for c in changes))
    else:
        note("no changes since the index")
    return 0


def run_status(args: argparse.Namespace) -> int:
    place = where(args)
    status, text = load(module().index_status, place.db)
    return show(args, text, lambda: out.columns([("indexed", "yes" if status["indexed"] else "no"),
                                                 ("nodes", str(status["node_count"])),
                                                 ("edges", str(status["edge_count"])),
                                                 ("database", place.db)]))


def run_schema(args: argparse.Namespace) -> int:
    place = indexed(args)
    schema, text = load(module().get_graph_schema, place.db)
    return show(args, text, lambda: out.columns([("labels", ", ".join(schema["node_labels"]) or "-"),
                                                 ("edge types", ", ".join(schema["edge_types"]) or "-"),
                                                 ("nodes", str(schema["node_count"])),
                                                 ("edges", str(schema["edge_count"]))]))


def run_projects(args: argparse.Namespace) -> int:
    directory = args.directory if args.directory is not None else cache_directory(args.cache_dir)
    if not os.path.isdir(directory):
        if args.json:
            emit("[]")
        else:
            note(f"no project databases in {directory}")
        return 0
    # The module lists them in the directory's order, which changes from run to run.
    listed = sorted(load(module().list_projects, directory)[0], key=lambda p: (p["name"], p["db_path"]))
    projects = [{**p, "repository": recorded_repository(p["db_path"])} for p in listed]
    if args.json:
        emit(json.dumps(projects, ensure_ascii=False, separators=(",", ":")))
    elif projects:
        rows = [("NAME", "NODES", "EDGES", "REPOSITORY", "DATABASE")]
        rows += [(p["name"], str(p["node_count"]), str(p["edge_count"]), p["repository"] or "-", p["db_path"])
                 for p in projects]
        emit(out.columns(rows))
    else:
        note(f"no project databases in {directory}")
    return 0


def run_delete(args: argparse.Namespace) -> int:
    place = where(args)
    deleted = call(module().delete_project, place.db)
    if deleted:
        try:
            os.unlink(repository_record(place.db))  # the repository it named, for mivora projects
        except FileNotFoundError:
            pass
    if args.json:
        emit(json.dumps(deleted))
    if not deleted:
        fail(f"no database at {place.db}")
    if not args.json:
        emit("deleted " + out.shown(place.db))
    return 0


def open_output(path: str) -> tuple[TextIO, bool]:
    """path opened for writing without emptying it yet, so that an output
    that cannot be written fails before any work; and whether it was created."""
    existed = os.path.lexists(path)
    try:
        return open(path, "a", encoding="utf-8", newline="\n"), not existed
    except OSError as error:
        fail(f"cannot write {path}: {error.strerror or error}")


def run_export(args: argparse.Namespace) -> int:
    from .export import WRITERS, StoreUnreadable, read_graph

    place = indexed(args)
    to_file = args.output not in (None, "-")
    file, created = open_output(args.output) if to_file else (sys.stdout, False)
    try:
        nodes, edges = read_graph(place.db, None if args.edges in (None, "all") else args.edges)
    except StoreUnreadable as error:
        if to_file:
            file.close()
            if created:
                os.unlink(args.output)
        fail(str(error))
    if not to_file:
        WRITERS[args.format](nodes, edges, sys.stdout)
        return 0
    try:
        with file:
            if file.seekable():
                file.truncate(0)  # the old content, kept until the graph was read
            WRITERS[args.format](nodes, edges, file)
    except OSError as error:
        fail(f"cannot write {args.output}: {error.strerror or error}")
    note(f"wrote {len(nodes)} nodes and {len(edges)} edges to {args.output}")
    return 0


def run_watch(args: argparse.Namespace) -> int:
    from .watch import WatchStopped, watch

    if not os.path.isdir(args.path):
        fail(f"repository not found: {args.path}")

    def report(line: str) -> None:
        emit(line)
        sys.stdout.flush()  # one line per refresh, seen at once through a pipe

    try:
        watch(repository_root(args.path), fast=args.fast, report=report, announce=note, cache_dir=args.cache_dir)
    except (WatchStopped, RuntimeError) as error:
        fail(str(error))
    except KeyboardInterrupt:
        # Ctrl-C is how a watch ends: no traceback, success.
        pass
    return 0


def run_mcp(args: argparse.Namespace) -> int:
    if args.repo is not None and not os.path.isdir(args.repo):
        fail(f"repository not found: {args.repo}")
    root = repository_root(args.repo)
    try:
        from . import mcp_server  # type: ignore[attr-defined,unused-ignore]
    except ImportError:
        fail("mivora mcp needs the optional dependency: pip install 'mivora-py[mcp]' (or pip install '.[mcp]' in a checkout)")
    return int(mcp_server.serve(root, args.allow_delete, args.any_path,  # type: ignore[attr-defined,unused-ignore]
                                args.refresh, cache_dir=args.cache_dir))


def port_number(text: str) -> int:
    """An argparse type: a TCP port, 0 to 65535 (0: any free one)."""
    return whole_number(text, 0, 65535)


def run_serve(args: argparse.Namespace) -> int:
    if args.repo is not None and not os.path.isdir(args.repo):
        fail(f"repository not found: {args.repo}")
    root = repository_root(args.repo)
    try:
        from .web.server import PortTaken, serve
    except ImportError as error:
        fail(f'mivora serve needs the optional dependencies of the web extra: pip install ".[web]" ({error})')

    def announce(line: str) -> None:
        emit(out.shown_message(line))
        sys.stdout.flush()  # the address, seen at once through a pipe

    try:
        serve(root, args.port, announce, cache_dir=args.cache_dir)
    except PortTaken as error:
        fail(str(error))
    except KeyboardInterrupt:
        pass  # Ctrl-C is how serving ends
    return 0


# ---------------------------------------------------------------------------
# Arguments


def whole_number(text: str, low: int, high: int) -> int:
    """text as a whole number from low to high, or the argparse error saying why not."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must lie in {low} to {high}: {text}")
    return value


def count(text: str) -> int:
    """An argparse type: a whole number from 0 to 4294967295."""
    return whole_number(text, 0, U32_MAX)


def edge_types_option(text: str) -> str | list[str]:
    """An argparse type: "all", or edge type names separated by commas, in
    any letter case."""
    if text.strip().lower() == "all":
        return "all"
    names = [part.strip().upper() for part in text.split(",") if part.strip()]
    unknown = [name for name in names if name not in STORED_EDGE_NAMES]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"unknown edge type {unknown[0] if unknown else text!r}; "
                                         f"choose from all, {', '.join(STORED_EDGE_NAMES)}")
    return names


def relationship_option(text: str) -> str:
    """An argparse type: one edge type name in any letter case (calls)."""
    name = text.strip().upper()
    if name not in STORED_EDGE_NAMES:
        raise argparse.ArgumentTypeError(f"unknown edge type {text!r}; choose from {', '.join(STORED_EDGE_NAMES)}")
    return name


def label_option(text: str) -> str:
    """An argparse type: a node label in any letter case (function, FUNCTION)."""
    for label in NODE_LABELS:
        if label.lower() == text.strip().lower():
            return label
    raise argparse.ArgumentTypeError(f"unknown label {text!r}; choose from {', '.join(NODE_LABELS)}")


def confidence(text: str) -> float:
    """An argparse type: a number from 0 to 1."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in 0 to 1: {text}")
    return value


def positive_count(text: str) -> int:
    """An argparse type: a whole number from 1 to 4294967295."""
    value = count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def picture_file(path: str) -> str:
    """An argparse type: a file name whose extension names a picture format."""
    if picture_format(path) is None:
        raise argparse.ArgumentTypeError(
            f"cannot draw {path!r}: the file name must end in {', '.join(PICTURE_FORMATS)}")
    return path


CACHE_DIR_HELP = (f"directory of the databases (default: ${CACHE_DIR_VARIABLE}, else $XDG_CACHE_HOME/mivora, "
                  "else ~/.cache/mivora)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="mivora",
        description="Index a repository into a code graph and query it.",
        epilog="examples:\n  mivora index ~/src/shop\n  cd ~/src/shop && mivora search save\n"
               "  mivora trace register --direction outbound --depth 2\n\n"
               "'mivora COMMAND --help' describes each command.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"mivora {_version()}")
    parser.add_argument("--cache-dir", metavar="DIR", help=CACHE_DIR_HELP)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    # The same option after the command; SUPPRESS keeps a value given before it.
    cached = argparse.ArgumentParser(add_help=False)
    cached.add_argument("--cache-dir", metavar="DIR", default=argparse.SUPPRESS, help=CACHE_DIR_HELP)

    located = argparse.ArgumentParser(add_help=False)
    group = located.add_argument_group("where the index is")
    group.add_argument("--repo", metavar="PATH",
                       help="repository root (default: the current directory); its index is found by "
                            "the indexer's project-name rule, and bodies, snippets and changes are read below it")
    group.add_argument("--db", metavar="PATH", help="database file to query instead of the repository's index")
    as_json = argparse.ArgumentParser(add_help=False)
    as_json.add_argument("--json", action="store_true",
                         help="print JSON instead: the module's document as it is, but for search (best matches "
                              "first) and projects (each with its repository)")
    followed = argparse.ArgumentParser(add_help=False)
    group = followed.add_argument_group("which edges are followed")
    group.add_argument("--edges", type=edge_types_option, metavar="TYPE,...",
                       help=f"edge types to follow, or 'all' (default: {','.join(DEFAULT_EDGES)})")
    group.add_argument("--min-confidence", type=confidence, metavar="X",
                       help="leave out CALLS edges whose confidence is below X (default: 0, none left out)")
    picture = argparse.ArgumentParser(add_help=False)
    picture.add_argument("--dot", action="store_true", help="print the traced subgraph as Graphviz DOT")
    picture.add_argument("--svg", metavar="FILE", type=picture_file,
                         help="draw the traced subgraph into FILE with Graphviz's dot: SVG, PNG or PDF by the "
                              "extension (.svg, .png, .pdf)")
    picture.add_argument("--picture-limit", type=positive_count, default=PICTURE_NODE_LIMIT, metavar="N",
                         help=f"draw at most N nodes, the nearest to the start (default: {PICTURE_NODE_LIMIT})")

    def command(name: str, run: Callable[[argparse.Namespace], int], summary: str, example: str,
                parents: Sequence[argparse.ArgumentParser] = (located, as_json),
                reads_graph: bool = False) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary, parents=[*parents, cached],
                                  epilog="example:\n  " + example,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        # Commands that answer from the graph say when the tree moved on since.
        sub.set_defaults(run=run, parser=sub, reads_graph=reads_graph)
        return sub

    sub = command("index", run_index,
                  "Index a repository (Python, JavaScript, TypeScript) into the cache directory; files that cannot "
                  "be read as text are skipped and listed.",
                  "mivora index ~/src/shop --fast", parents=[as_json])
    sub.add_argument("path", nargs="?", default=".", metavar="PATH", help="repository root (default: .)")
    sub.add_argument("--fast", action="store_true", help="skip docs, tests data, generated and build directories")
    sub.add_argument("--rebuild", action="store_true",
                     help="delete the repository's old database first (one that is damaged blocks indexing)")

    sub = command("search", run_search,
                  f"Find nodes by part of their name and by filters, the exact name first ({SEARCH_LIMIT} at most "
                  "unless --limit).",
                  "mivora search parse --label Function --pattern '^parse_' --limit 20", reads_graph=True)
    sub.add_argument("query", nargs="?", default="", metavar="QUERY",
                     help="part of the name or qualified name, any letter case (default: every node)")
    sub.add_argument("--label", type=label_option, metavar="LABEL",
                     help="only nodes of this kind, any letter case: " + ", ".join(NODE_LABELS))
    sub.add_argument("--pattern", metavar="RE", help="regular expression searched in the short name")
    sub.add_argument("--limit", type=count, metavar="N", help=f"at most N results (default: {SEARCH_LIMIT})")
    sub.add_argument("--max-degree", type=count, metavar="N", help="only nodes with at most N edges")
    sub.add_argument("--no-entry-points", action="store_true",
                     help="leave out main, __init__, test_*, Test*, and routes")
    sub.add_argument("--relationship", type=relationship_option, metavar="TYPE",
                     help="only nodes with an edge of this type, e.g. CALLS, TESTS, IMPORTS")

    sub = command("trace", run_trace,
                  f"Show what a function calls and what calls it, to a depth: {', '.join(DEFAULT_EDGES)} edges "
                  f"unless --edges, at most {TRACE_LIMIT} nodes unless --limit; the edges left out are counted "
                  "on the last line. --json prints the module's trace_fan document (every edge type, no limit).",
                  "mivora trace register --direction outbound --depth 2 --svg register.svg",
                  parents=[located, as_json, followed, picture], reads_graph=True)
    sub.add_argument("name", metavar="NAME", help="short name (register), relative or full qualified name")
    sub.add_argument("--direction", choices=("both", "outbound", "inbound"), default="both",
                     help="follow outgoing edges, incoming edges or both (default: both)")
    sub.add_argument("--depth", type=count, default=3, metavar="N", help="steps from the start (default: 3)")
    sub.add_argument("--limit", type=count, metavar="N",
                     help=f"show at most N nodes after the start, 0 for every one (default: {TRACE_LIMIT}); "
                          "how many more there are is said at the end")
    sub.add_argument("--body", action="store_true", help="show the source lines of every node")

    sub = command("path", run_path,
                  f"Find a shortest chain of outgoing edges from one node to another, along {', '.join(DEFAULT_EDGES)} "
                  "edges unless --edges. --json prints the module's trace_path document (every edge type).",
                  "mivora path register validate --max-depth 4", parents=[located, as_json, followed, picture],
                  reads_graph=True)
    sub.add_argument("source", metavar="FROM", help="start: short, relative or qualified name")
    sub.add_argument("target", metavar="TO", help="end: short, relative or qualified name")
    sub.add_argument("--max-depth", type=count, metavar="N", help="at most N edges (default: 5)")

    sub = command("snippet", run_snippet, "Print the source of a definition with context lines.",
                  "mivora snippet app/models.py::User.save --context 1", reads_graph=True)
    sub.add_argument("name", metavar="QUALIFIED_NAME", help="qualified name (full or relative) or short name")
    sub.add_argument("--context", type=count, metavar="N", help="lines before and after (default: 3)")

    sub = command("arch", run_arch,
                  "Summarise the index: languages, routes, entry points, and the directories and files that hold "
                  "the most definitions and calls.", "mivora arch --repo ~/src/shop --top 40", reads_graph=True)
    sub.add_argument("--top", type=count, default=TOP_FILES, metavar="N",
                     help=f"show the N highest-ranked files (default: {TOP_FILES})")
    sub.add_argument("--all", action="store_true",
                     help="rank locale, migration, generated and vendored files too (left out by default)")
    command("changes", run_changes, "List source files added, modified or deleted since the index.", "mivora changes")
    command("status", run_status, "Say whether the repository is indexed, with node and edge counts.",
            "mivora status --repo ~/src/shop", reads_graph=True)
    command("schema", run_schema, "List the node labels and edge types the index holds.", "mivora schema",
            reads_graph=True)
    sub = command("projects", run_projects,
                  "List the project databases of the cache directory, with the repository each one indexes.",
                  "mivora projects", parents=[as_json])
    sub.add_argument("directory", nargs="?", metavar="DIR",
                     help="directory to list instead, such as the module's own /tmp/mivora "
                          "(default: the cache directory)")
    command("delete", run_delete, "Delete the repository's index (its database file).", "mivora delete --repo ~/src/shop")

    sub = command("export", run_export,
                  "Write the stored graph as GraphML or JSON Lines: every node, and the edges of every type "
                  "unless --edges.", "mivora export --format graphml --edges CALLS -o shop.graphml",
                  parents=[located])
    sub.add_argument("--format", required=True, choices=("graphml", "jsonl"),
                     help="graphml (networkx, Gephi, yEd) or jsonl (one node or edge per line, for jq)")
    sub.add_argument("--edges", type=edge_types_option, metavar="TYPE,...",
                     help="only the edges of these types, any letter case (default: all)")
    sub.add_argument("-o", "--output", metavar="FILE", help="file to write (default: standard output)")

    sub = command("watch", run_watch,
                  "Keep a repository's index fresh: re-index after every burst of changes to its source files "
                  "(one line per refresh) until Ctrl-C. Needs the optional dependency watchfiles.",
                  "mivora watch ~/src/shop", parents=[])
    sub.add_argument("path", nargs="?", default=".", metavar="PATH", help="repository root (default: .)")
    sub.add_argument("--fast", action="store_true", help="index as mivora index --fast does")

    sub = command("mcp", run_mcp, "Serve the index to an MCP client over standard input and output.",
                  "mivora mcp --repo ~/src/shop", parents=[])
    sub.add_argument("--repo", metavar="PATH", help="repository root (default: the current directory)")
    sub.add_argument("--allow-delete", action="store_true", help="let the client delete the index")
    sub.add_argument("--allow-any-path", dest="any_path", action="store_true",
                     help="let the client open any database file and any repository; by default only the "
                          "databases of the cache directory and the repository root and what lies beneath it")
    sub.add_argument("--refresh", choices=("auto", "mark", "off"), default="auto",
                     help="when the repository changed since its index, a query first re-indexes it (auto, the "
                          "default), answers at once naming the changed files under stale (mark), or neither (off)")

    sub = command("serve", run_serve,
                  "Explore the index in a web browser: search, read the code, click through callers and callees, "
                  "see the call graph. Serves on 127.0.0.1 only, until Ctrl-C. Needs the web extra.",
                  "mivora serve --repo ~/src/shop --port 8765", parents=[])
    sub.add_argument("--repo", metavar="PATH", help="repository root (default: the current directory)")
    sub.add_argument("--port", type=port_number, default=DEFAULT_PORT, metavar="N",
                     help="port on 127.0.0.1 (default: 8765; 0 picks a free one)")

    # Many repositories: index-many, and search --all-projects.
    from .cli_many import add_many_project_commands

    add_many_project_commands(command, commands.choices["search"])
    return parser


def _version() -> str:
    try:
        return str(module().__version__)
    except ImportError:
        return "(mivora_py not installed)"


def main(argv: Sequence[str] | None = None) -> int:
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    args = build_parser().parse_args(argv)
    if args.cache_dir is not None:
        if not args.cache_dir:
            args.parser.error("--cache-dir needs a directory")
        # The front ends (watch, serve, mcp, index-many) and the processes
        # they start find the package's databases through the variable.
        args.cache_dir = os.path.abspath(args.cache_dir)
        os.environ[CACHE_DIR_VARIABLE] = args.cache_dir
    try:
        status = int(args.run(args))
        sys.stdout.flush()
        if args.reads_graph and status == 0:
            warn_if_stale(args)
        return status
    except Failure as error:
        note(f"mivora: {error}")
        for line in error.details:
            note(line)
        return 1
    except BrokenPipeError:
        # The reader went away (mivora search | head): stop quietly, as other
        # tools do, and keep the interpreter's final flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except UnicodeEncodeError as error:
        note(f"mivora: not valid UTF-8, which the index cannot hold: {error.object!s}")
        return 1
    except KeyboardInterrupt:
        note("mivora: interrupted")
        return 130
    except ImportError as error:
        note(f"mivora: cannot load the module mivora_py ({error}); install it with pip install .")
        return 1
    except BaseException as error:
        if type(error).__name__ != "InternalFault":
            raise
        note(f"mivora: internal fault in mivora_py: {error}")
        return 1


if __name__ == "__main__":
    # Run as python -m mivora.cli, this file is __main__; the command's other
    # modules import mivora.cli, a second copy whose Failure this copy's main
    # would not catch. The installed copy's main runs instead.
    from mivora.cli import main as installed_main

    sys.exit(installed_main())

"""What each page of the explorer shows, gathered from the module and
mivora._graph: plain records, no HTML. Every function here is synchronous
and makes its calls through a Calls object, so that the server can run it in
a thread with the module's calls in its query processes, and a benchmark can
run the very same calls directly."""

from __future__ import annotations

import json
import os
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Protocol, TypeVar

from .. import _graph
from ..answers import ranked_nodes
from ..arch import ALL_NODES, read_overview
from ..dot import PICTURE_NODE_LIMIT
from ..project import project_name

T = TypeVar("T")
Node = dict[str, Any]
Entry = dict[str, Any]

SEARCH_LIMIT = 50
# Callers or callees listed on a node page; how many more there are is said.
NEIGHBOUR_LIMIT = 100
LINKED_FILE_LIMIT = 50
SIMILAR_LIMIT = 30
CONTENT_LIMIT = 300
ROUTE_LIMIT = 200
LARGEST_FILES = 20
# A file shown whole (a File node's page) is read up to this size.
FILE_READ_LIMIT_BYTES = 4 * 1024 * 1024


class Calls(Protocol):
    """How facts reach the index: module(name, ...) is mivora_py's function of
    that name (its JSON text), graph(function, ...) a call of mivora._graph;
    both wait while another reader holds the database."""

    def module(self, function: str, *args: Any, **kwargs: Any) -> str: ...

    def graph(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T: ...


class NotIndexed(Exception):
    """The repository has no index yet."""


class NoSuchNode(LookupError):
    """A name that stands for no node: the message, and the nearest names."""

    def __init__(self, message: str, nearest: list[str]) -> None:
        super().__init__(message)
        self.nearest = nearest


class AmbiguousNode(LookupError):
    """A name that several nodes match: the candidates and how many there are."""

    def __init__(self, name: str, candidates: list[dict[str, Any]], total: int) -> None:
        super().__init__(f"{name!r} names {total} nodes")
        self.name = name
        self.candidates = candidates
        self.total = total


@dataclass
class Listing:
    """Neighbours of a node along some edges: the entries shown (each with the
    edge that reached it) and how many more there are."""

    entries: list[Entry] = field(default_factory=list)
    more: int = 0


@dataclass
class Place:
    """The repository the server shows and its index."""

    root: str
    db: str

    @property
    def project(self) -> str:
        return project_name(self.root)

    def require_index(self) -> None:
        if not os.path.isfile(self.db):
            raise NotIndexed(f"no index for {self.root} yet")


def within_root(root: str, relative: str) -> str | None:
    """The real path of relative below root, or None when it leads outside
    the root (a symbolic link, "..") or nowhere."""
    real_root = os.path.realpath(root)
    try:
        real = os.path.realpath(os.path.join(real_root, relative))
    except (ValueError, OSError):
        return None
    if real != real_root and not real.startswith(real_root.rstrip("/") + "/"):
        return None
    return real


# ---------------------------------------------------------------------------
# The project page


@dataclass
class Route:
    method: str
    path: str
    route: Node
    handlers: list[Node]


@dataclass
class ProjectFacts:
    project: str
    node_counts: dict[str, int]
    edge_counts: dict[str, int]
    languages: list[str]
    entry_points: list[str]  # relative names, files without ::__file__
    routes: list[Route]
    route_total: int
    largest_files: list[tuple[str, int, int, int]]  # path, definitions, calls, called
    file_total: int


def project_facts(calls: Calls, place: Place) -> ProjectFacts:
    """Counts, languages, entry points, routes and the files that hold the
    most (as `mivora arch` ranks them)."""
    place.require_index()
    db, project = place.db, place.project
    counts = calls.graph(_graph.graph_counts, db)
    architecture = json.loads(calls.module("get_architecture", db, project))

    def search(db: str, query: str, **filters: Any) -> list[dict[str, Any]]:
        return list(json.loads(calls.module("search_nodes", db, query, **filters)))

    overview = read_overview(db, architecture, project, search)
    route_nodes = search(db, "", label="Route", limit=ALL_NODES)
    routes = []
    for node in route_nodes[:ROUTE_LIMIT]:
        handlers = calls.graph(_graph.traverse, db, node["qualified_name"], direction="inbound", depth=1,
                               edges="HANDLES", limit=10)
        method = node["qualified_name"].split(":")[1] if node["qualified_name"].count(":") >= 2 else ""
        routes.append(Route(method, node["name"], node, [dict(e["node"]) for e in handlers["entries"][1:]]))
    routes.sort(key=lambda route: (route.path, route.method))
    return ProjectFacts(
        project=project,
        node_counts=counts["nodes"],
        edge_counts=counts["edges"],
        languages=overview.languages,
        entry_points=overview.entry_points,
        routes=routes,
        route_total=len(route_nodes),
        largest_files=[(w.name, w.definitions, w.calls, w.called) for w in overview.files[:LARGEST_FILES]],
        file_total=len(overview.files),
    )


class IndexVersionCache:
    """Facts that depend on the index alone, kept until the database file
    changes (an index run renames a new file over it): computed once per
    index, by one thread while others wait for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._key: tuple[Any, ...] | None = None
        self._value: Any = None

    @staticmethod
    def version(db: str) -> tuple[Any, ...] | None:
        try:
            info = os.stat(db)
        except OSError:
            return None
        return (db, info.st_ino, info.st_mtime_ns, info.st_size)

    def get(self, db: str, compute: Callable[[], T]) -> T:
        with self._lock:
            key = self.version(db)
            if key is None or key != self._key:
                value = compute()
                self._key, self._value = self.version(db), value
            return self._value  # type: ignore[no-any-return]


# ---------------------------------------------------------------------------
# Search


@dataclass
class SearchFacts:
    project: str
    query: str
    label: str | None
    pattern: str | None
    results: list[Node]
    more: bool  # the limit cut the list
    error: str | None = None


def search_facts(calls: Calls, place: Place, query: str, label: str | None = None,
                 pattern: str | None = None, limit: int = SEARCH_LIMIT) -> SearchFacts:
    """Nodes whose name or qualified name holds query (any letter case), of
    the label, whose short name the pattern finds; best matches first, as
    every search of the package ranks them (mivora.answers.ranked_nodes):
    the name itself, then in another letter case, then names that start
    with query."""
    place.require_index()
    filters = {"label": label, "name_pattern": pattern}
    try:
        found = calls.graph(ranked_nodes, place.db, query, limit + 1, filters, "the pattern")
    except ValueError as error:
        return SearchFacts(place.project, query, label, pattern, [], False, str(error))
    return SearchFacts(place.project, query, label, pattern, [dict(node) for node in found[:limit]],
                       len(found) > limit)


# ---------------------------------------------------------------------------
# The node page


@dataclass
class NodeFacts:
    project: str
    node: Node
    body: str | None  # its source lines
    body_start: int  # the line number of the body's first line
    body_note: str | None  # why there is no body
    callers: Listing
    callees: Listing
    routes: Listing  # a handler's routes, a route's handlers
    container: Node | None  # the file or folder holding it
    contents: Listing  # what a project, folder or file holds
    tests: Listing  # test files of its file (or files a test file tests)
    co_changed: Listing  # files changed in the same commits as its file
    similar: Listing  # same-named functions elsewhere
    picture: list[Entry]  # its neighbourhood along the default edges


def resolve(calls: Calls, place: Place, name: str) -> Node:
    """The node name stands for (mivora._graph's rule, as the command's)."""
    place.require_index()
    try:
        return dict(calls.graph(_graph.resolve_name, place.db, name, place.project))
    except _graph.AmbiguousName as error:
        raise AmbiguousNode(name, [dict(c) for c in error.candidates], int(error.total)) from None
    except _graph.UnknownName as error:
        raise NoSuchNode(str(error), list(error.nearest)) from None


def neighbours(calls: Calls, db: str, qualified_name: str, edges: Any, direction: str = "both",
               limit: int = NEIGHBOUR_LIMIT) -> Listing:
    walked = calls.graph(_graph.traverse, db, qualified_name, direction=direction, depth=1, edges=edges,
                         limit=limit)
    return Listing([dict(e) for e in walked["entries"][1:]], int(walked["more"]))


def read_body(calls: Calls, place: Place, node: Node) -> tuple[str | None, int, str | None]:
    """(source, first line number, note): a definition's lines, a file's
    whole text; never anything outside the repository root."""
    path = node.get("file_path")
    if not path:
        return None, 0, None
    real = within_root(place.root, path)
    if real is None:
        return None, 0, f"{path} lies outside the repository"
    if node["label"] == "File":
        try:
            with open(real, "rb") as file:
                data = file.read(FILE_READ_LIMIT_BYTES + 1)
        except OSError as error:
            return None, 0, f"cannot read {path}: {error.strerror or error}"
        note = None
        if len(data) > FILE_READ_LIMIT_BYTES:
            data = data[:FILE_READ_LIMIT_BYTES]
            note = f"the first {FILE_READ_LIMIT_BYTES // (1024 * 1024)} MB of {path}"
        return data.decode("utf-8", "replace"), 1, note
    try:
        walked = calls.graph(_graph.traverse, place.db, node["qualified_name"], depth=0, repo_path=place.root)
    except (RuntimeError, OSError) as error:
        return None, 0, f"cannot read {path}: {error}"
    body = walked["entries"][0].get("body") if walked["entries"] else None
    if body is None:
        return None, 0, f"cannot read {path}"
    return body, int(node.get("line_start") or 1), None


def node_facts(calls: Calls, place: Place, name: str) -> NodeFacts:
    node = resolve(calls, place, name)
    db, qn = place.db, node["qualified_name"]
    body, start, note = read_body(calls, place, node)
    containment = neighbours(calls, db, qn, ["CONTAINS_FILE", "CONTAINS_FOLDER"], "inbound", limit=1)
    container = containment.entries[0]["node"] if containment.entries else None
    contents = Listing()
    if node["label"] in ("Project", "Folder", "File"):
        contents = neighbours(calls, db, qn, ["CONTAINS_FILE", "CONTAINS_FOLDER"], "outbound", CONTENT_LIMIT)
    file_node = node if node["label"] == "File" else container if container and container["label"] == "File" else None
    tests, co_changed = Listing(), Listing()
    if file_node is not None:
        # One walk each, so that each list counts what it leaves out.
        tests = neighbours(calls, db, file_node["qualified_name"], "TESTS_FILE", "both", LINKED_FILE_LIMIT)
        co_changed = neighbours(calls, db, file_node["qualified_name"], "CO_CHANGED", "both", LINKED_FILE_LIMIT)
    picture = calls.graph(_graph.traverse, db, qn, direction="both", depth=1, limit=PICTURE_NODE_LIMIT)
    return NodeFacts(
        project=place.project,
        node=node,
        body=body,
        body_start=start,
        body_note=note,
        callers=neighbours(calls, db, qn, "CALLS", "inbound"),
        callees=neighbours(calls, db, qn, "CALLS", "outbound"),
        routes=neighbours(calls, db, qn, "HANDLES"),
        container=container,
        contents=contents,
        tests=tests,
        co_changed=co_changed,
        similar=neighbours(calls, db, qn, "SIMILAR_TO", limit=SIMILAR_LIMIT),
        picture=[dict(e) for e in picture["entries"]],
    )


# ---------------------------------------------------------------------------
# The path page


@dataclass
class PathFacts:
    project: str
    source: Node
    target: Node
    max_depth: int
    entries: list[Entry]  # empty when there is no path


def path_facts(calls: Calls, place: Place, source: str, target: str, max_depth: int = 5) -> PathFacts:
    start, end = resolve(calls, place, source), resolve(calls, place, target)
    found = calls.graph(_graph.shortest_path, place.db, start["qualified_name"], end["qualified_name"],
                        max_depth=max_depth)
    return PathFacts(place.project, start, end, max_depth, [dict(e) for e in found["entries"]])


# ---------------------------------------------------------------------------
# The changes page


@dataclass
class IndexRun:
    """How an index run started from the explorer went: its line, and the
    files it skipped (unreadable, not UTF-8) with their reasons."""

    line: str
    skipped: list[dict[str, str]] = field(default_factory=list)  # {"path", "reason"}
    more_skipped: int = 0  # skipped files beyond those listed


@dataclass
class ChangeFacts:
    project: str
    indexed: bool
    changes: list[dict[str, str]]  # {"path", "change_type"}


def change_facts(calls: Calls, place: Place) -> ChangeFacts:
    if not os.path.isfile(place.db):
        return ChangeFacts(place.project, False, [])
    changes = json.loads(calls.module("detect_changes", place.db, place.root))
    return ChangeFacts(place.project, True, list(changes))

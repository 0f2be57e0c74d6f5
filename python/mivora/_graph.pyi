"""Types of mivora._graph, the package's own extension: the graph rules in C++
(names, the project-name rule, name resolution, filtered traversals,
whole-graph reads, the search of many projects at once), returning Python
objects."""

import os
from collections.abc import Iterable
from typing import Literal, TypedDict

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

CACHE_DIR: str
DEFAULT_EDGES: tuple[str, ...]

class Node(TypedDict):
    id: int
    label: str
    name: str
    qualified_name: str
    file_path: str | None
    line_start: int
    line_end: int
    properties: dict[str, str]

class Edge(TypedDict):
    source_id: int
    target_id: int
    edge_type: str  # the stored name: "CALLS"
    confidence: float | None
    properties: dict[str, str]

class _EntryFields(TypedDict):
    node: Node
    edge: Edge | None
    depth: int
    direction: Literal["outbound", "inbound"] | None

class Entry(_EntryFields, total=False):
    body: str

class Traversal(TypedDict):
    entries: list[Entry]
    left_out: dict[str, int]
    below_confidence: int
    more: int
    truncated: bool

class Path(TypedDict):
    entries: list[Entry]

class Counts(TypedDict):
    nodes: dict[str, int]  # by label
    edges: dict[str, int]  # by stored edge type

class Candidate(TypedDict):
    qualified_name: str
    label: str
    file_path: str | None
    line_start: int

class ProjectHit(TypedDict):
    project: str
    db_path: str
    node: Node

class DatabaseFailure(TypedDict):
    db_path: str
    error: str

class ProjectSearch(TypedDict):
    results: list[ProjectHit]
    failures: list[DatabaseFailure]

class SkippedFile(TypedDict):
    path: str
    reason: str

class IndexRunStats(TypedDict):
    project_name: str
    node_count: int
    edge_count: int
    elapsed_ms: int
    skipped: list[SkippedFile]

class UnknownName(LookupError):
    name: str
    candidates: list[Candidate]
    total: int
    nearest: list[str]

class AmbiguousName(LookupError):
    name: str
    candidates: list[Candidate]
    total: int
    nearest: list[str]

def label_names() -> tuple[str, ...]: ...
def edge_types() -> tuple[tuple[str, str], ...]: ...
def project_name(path: _Path) -> str: ...
def database_path(path: _Path | None = None, *, project: str | None = None) -> str: ...
def resolve_name(db_path: _Path, name: str, project: str | None = None) -> Node: ...
def traverse(
    db_path: _Path,
    start: str,
    *,
    direction: Literal["both", "outbound", "inbound"] = "both",
    depth: int = 3,
    edges: str | Iterable[str] | None = None,
    min_confidence: float = 0.0,
    limit: int | None = 200,
    repo_path: _Path | None = None,
) -> Traversal: ...
def shortest_path(
    db_path: _Path,
    from_qn: str,
    to_qn: str,
    *,
    max_depth: int = 5,
    edges: str | Iterable[str] | None = None,
    min_confidence: float = 0.0,
) -> Path: ...
def search_nodes_ranked(
    db_path: _Path,
    query: str | None = "",
    *,
    label: str | None = None,
    limit: int | None = None,
    name_pattern: str | None = None,
    max_degree: int | None = None,
    exclude_entry_points: bool | None = False,
    relationship: str | None = None,
) -> list[Node]: ...
def iter_nodes(db_path: _Path) -> list[Node]: ...
def iter_edges(db_path: _Path, *, edges: str | Iterable[str] | None = None) -> list[Edge]: ...
def read_graph(db_path: _Path, *, edges: str | Iterable[str] | None = None) -> tuple[list[Node], list[Edge]]: ...
def file_weights(db_path: _Path) -> dict[str, tuple[int, int, int]]: ...
def graph_counts(db_path: _Path) -> Counts: ...

class IndexStats(TypedDict):
    project_name: str
    node_count: int
    edge_count: int
    elapsed_ms: int
    skipped: list[SkippedFile]
    files_parsed: int
    files_reused: int

class WarmStats(TypedDict):
    files_parsed: int
    files_reused: int

class IndexCache:
    """Keeps each file's extraction of one project in memory between index runs."""
    @property
    def files(self) -> int: ...
    @property
    def project(self) -> str | None: ...
    def index(self, path: _Path, mode: str = "full", *, workers: int = 0, db_path: _Path | None = None) -> IndexStats: ...
    def warm(self, path: _Path, mode: str = "full", *, workers: int = 0) -> WarmStats: ...
    def clear(self) -> None: ...
def search_projects(
    db_paths: Iterable[_Path],
    query: str = "",
    *,
    label: str | None = None,
    limit: int | None = None,
    name_pattern: str | None = None,
    max_degree: int | None = None,
    exclude_entry_points: bool = False,
    relationship: str | None = None,
    workers: int | None = None,
) -> ProjectSearch: ...
def index_with_workers(
    path: _Path, *, fast: bool = False, workers: int | None = None, db_path: _Path | None = None
) -> IndexRunStats: ...
def remove_abandoned_build(db_path: _Path) -> bool: ...

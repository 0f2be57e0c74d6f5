"""The MCP tools' answers that the query processes shape beyond
mivora.answers: ranked searches whose every page gives the same total, the compact
form of a list (one short row per entry, so that a page holds several times
as many), the ranked overview of a repository (that of `mivora arch`), and
snippets of names resolved as the trace tools resolve them.

A compact page is the envelope of mivora.answers with rows in place of
entries and "columns" naming the fields of a row:

    {"columns": ["qualified_name", "at", "depth", "direction", "edge_type", "confidence"],
     "results": [["shop::app/models.py::User.save", "app/models.py:5", 0, null, null, null], ...], ...}
"""

from __future__ import annotations

import json
from typing import Any, Callable

from . import answers
from .answers import U32_MAX, json_text, page

# The default page of a compact answer: its rows are short, so the text cap
# usually ends a page first.
COMPACT_ENTRY_LIMIT = 1000
SEARCH_COLUMNS = ["qualified_name", "label", "at"]
TRACE_COLUMNS = ["qualified_name", "at", "depth", "direction", "edge_type", "confidence"]
PROJECT_SEARCH_COLUMNS = ["db_path", "qualified_name", "label", "at"]
# Of the ranked overview, the rows shown unless asked otherwise (as `mivora arch`).
TOP_FILES = 20
TOP_DIRECTORIES = 10


def _module() -> Any:
    import mivora_py

    return mivora_py


def location(node: dict[str, Any]) -> str | None:
    """file:line of a node; the file alone for a file; None for one without
    a file (project, folder)."""
    path = node.get("file_path")
    if not path:
        return None
    line = node.get("line_start") or 0
    return f"{path}:{line}" if line > 0 else str(path)


def search_row(node: dict[str, Any]) -> list[Any]:
    return [node["qualified_name"], node["label"], location(node)]


def trace_row(entry: dict[str, Any]) -> list[Any]:
    edge = entry.get("edge")
    return [entry["node"]["qualified_name"], location(entry["node"]), entry["depth"], entry.get("direction"),
            edge["edge_type"] if edge else None, edge.get("confidence") if edge else None]


def project_search_row(hit: dict[str, Any]) -> list[Any]:
    return [hit["db_path"], *search_row(hit["node"])]


def rows_page(entries: list[Any], row: Callable[[Any], list[Any]] | None, columns: list[str], offset: int,
              limit: int, extra: dict[str, Any] | None = None, total: int | None = None) -> str:
    """A page of entries: as they are (row None), or each as a compact row."""
    if row is None:
        return page(entries, offset, limit, extra=extra, total=total)
    return page([row(entry) for entry in entries], offset, limit, extra={"columns": columns, **(extra or {})},
                total=total)


def search_page(db: str, query: str, offset: int, limit: int, filters: dict[str, Any], compact: bool) -> str:
    """A page of the search, best matches first (the exact name on the first
    page), with the whole count on every page."""
    found = answers.ranked_nodes(db, query, U32_MAX, filters)
    return rows_page(found, search_row if compact else None, SEARCH_COLUMNS, offset, limit)


def trace_page(db: str, start: str, offset: int, limit: int, direction: str, depth: int, repo: str | None,
               include_body: bool, edges: list[str] | None, min_confidence: float, compact: bool) -> str:
    entries, notes, more = answers.traced(db, start, direction, depth, repo, include_body, edges, min_confidence,
                                          budget=offset + limit)
    return rows_page(entries, trace_row if compact else None, TRACE_COLUMNS, offset, limit, extra=notes,
                     total=len(entries) + more)


def path_page(db: str, from_name: str, to_name: str, offset: int, limit: int, max_depth: int | None,
              edges: list[str] | None, min_confidence: float, compact: bool) -> str:
    from . import _graph

    found = _graph.shortest_path(db, answers.resolved(db, from_name), answers.resolved(db, to_name),
                                 max_depth=5 if max_depth is None else max_depth,
                                 edges=answers.edge_choice(edges), min_confidence=min_confidence)
    return rows_page(list(found["entries"]), trace_row if compact else None, TRACE_COLUMNS, offset, limit)


def projects_search_page(directory: str, query: str, offset: int, limit: int, filters: dict[str, Any],
                         compact: bool) -> str:
    """A page of the search across the project databases of directory, with
    the whole count on every page; the databases that could not be searched
    are named under not_searched."""
    from .project_search import search_all_projects

    found = search_all_projects(directory, query, "name_pattern", **{**filters, "limit": None})
    extra: dict[str, Any] = {"projects_searched": found.databases - len(found.failures)}
    if found.failures:
        extra["not_searched"] = found.failures
    return rows_page(list(found.results), project_search_row if compact else None, PROJECT_SEARCH_COLUMNS,
                     offset, limit, extra=extra)


def snippet(db: str, name: str, repo: str, context_lines: int | None, raw: bool) -> str:
    """The source of the node name means (a qualified, relative, class-local
    or short name, as the trace tools take it): the module's document, or it
    cut to an answer's size."""
    document: str = _module().get_snippet(db, answers.resolved(db, name), repo, context_lines)
    return document if raw else answers.capped_document(json.loads(document))


def _weights(rows: list[Any], with_files: bool) -> list[dict[str, Any]]:
    shown = []
    for weight in rows:
        fields = {"path": weight.name, "definitions": weight.definitions, "calls": weight.calls,
                  "called": weight.called}
        if with_files:
            fields = {"path": weight.name, "files": weight.files, **{k: v for k, v in fields.items() if k != "path"}}
        shown.append(fields)
    return shown


def project_of(db: str) -> str:
    """The name of the project whose graph db holds (that of its Project node)."""
    found = json.loads(_module().search_nodes(db, "", label="Project", limit=1))
    return str(found[0]["name"]) if found else ""


def module_architecture(db: str, project: str | None) -> str:
    """The module's summary of db, named after project (default: the graph's own project)."""
    return str(_module().get_architecture(db, project if project is not None else project_of(db)))


def ranked_architecture(db: str, project: str | None, top_files: int = TOP_FILES, top_directories: int = TOP_DIRECTORIES,
                        include_set_aside: bool = False) -> str:
    """The overview `mivora arch` prints, as one document: the graph's size
    and languages, routes and entry points, and the files and directories
    that hold the most definitions and calls, ranked, with locale,
    migration, generated and vendored files set aside unless asked for."""
    from .arch import read_overview

    module = _module()
    if project is None:
        project = project_of(db)

    def search(database: str, query: str, **filters: Any) -> list[dict[str, Any]]:
        return list(json.loads(module.search_nodes(database, query, **filters)))

    overview = read_overview(db, json.loads(module.get_architecture(db, project)), project, search,
                             include_set_aside=include_set_aside)
    document: dict[str, Any] = {
        "project_name": overview.project,
        "summary": overview.summary,
        "languages": overview.languages,
        "routes": overview.routes,
        "entry_points": overview.entry_points,
        "directories": _weights(overview.directories[:top_directories], with_files=True),
        "directories_total": len(overview.directories),
        "files": _weights(overview.files[:top_files], with_files=False),
        "files_total": len(overview.files),
        "ranked_by": "definitions + calls made + calls received",
    }
    if overview.set_aside:
        document["set_aside"] = dict(sorted(overview.set_aside.items()))
        document["set_aside_hint"] = "include_set_aside=true ranks these files too"
    return answers.capped_document(document)


def projects_page(cache_dir: str, offset: int, limit: int) -> str:
    """A page of the project databases of cache_dir, each with the repository it indexes when that is recorded."""
    from .project import recorded_repository

    found = json.loads(_module().list_projects(cache_dir))
    for entry in found:
        entry["repository"] = recorded_repository(entry["db_path"])
    return page(found, offset, limit)


def changes(db: str, repo: str) -> list[str]:
    """The paths of the files changed on disk since the index."""
    return [str(change["path"]) for change in json.loads(_module().detect_changes(db, repo))]


def changed_paths(db: str, repo: str) -> str:
    return json_text(changes(db, repo))


# The shaped queries of the MCP server, run by name in its query processes.
QUERIES: dict[str, Callable[..., str]] = {
    "mcp_search_page": search_page,
    "mcp_trace_page": trace_page,
    "mcp_path_page": path_page,
    "mcp_projects_search_page": projects_search_page,
    "mcp_snippet": snippet,
    "mcp_architecture": ranked_architecture,
    "mcp_module_architecture": module_architecture,
    "mcp_projects_page": projects_page,
    "mcp_changed_paths": changed_paths,
}

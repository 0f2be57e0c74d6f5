"""Readable text forms of the module's documents: aligned columns, names
relative to the project, locations as file:line."""

from __future__ import annotations

from typing import Any, Iterable, Sequence

from .graph_names import stored_edge_name

Node = dict[str, Any]
Entry = dict[str, Any]


def relative_name(qualified_name: str, project: str) -> str:
    """shop::app/models.py::User.save -> app/models.py::User.save."""
    prefix = project + "::"
    if qualified_name.startswith(prefix):
        return qualified_name[len(prefix):]
    return qualified_name


def location(node: Node) -> str:
    """file:line, the form editors and terminals jump to; "-" without a file."""
    path = node.get("file_path")
    if not path:
        return "-"
    line = node.get("line_start") or 0
    return f"{path}:{line}" if line else path


def confidence_text(edge: dict[str, Any]) -> str:
    value = edge.get("confidence")
    return "" if value is None else f"{value:.2f}"


def columns(rows: Iterable[Sequence[str]]) -> list[str]:
    """Rows as lines whose columns line up; the last column is not padded."""
    table = [list(row) for row in rows]
    if not table:
        return []
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]) - 1)]
    return ["  ".join([cell.ljust(w) for cell, w in zip(row, widths)] + row[len(widths):]).rstrip()
            for row in table]


def node_rows(nodes: Iterable[Node], project: str) -> list[str]:
    return columns((n["label"], relative_name(n["qualified_name"], project), location(n)) for n in nodes)


def edge_arrow(entry: Entry) -> str:
    """-> when the entry's node is the target of its edge (reached forwards),
    <- when it is the source (a caller or other incoming neighbour)."""
    edge = entry["edge"]
    return "->" if edge["target_id"] == entry["node"]["id"] else "<-"


def trace_rows(entries: Iterable[Entry], project: str) -> list[str]:
    """One line per entry, indented by depth, with the edge type and confidence
    of the edge that reached it."""
    rows = []
    for entry in entries:
        node, edge = entry["node"], entry["edge"]
        indent = "  " * entry["depth"]
        if edge is None:
            how = indent + "*"
        else:
            how = f"{indent}{edge_arrow(entry)} {stored_edge_name(edge['edge_type'])} {confidence_text(edge)}".rstrip()
        rows.append((how, node["label"], relative_name(node["qualified_name"], project), location(node)))
    return columns(rows)


def body_lines(body: str, indent: int) -> list[str]:
    pad = "  " * indent + "    | "
    return [pad + line for line in body.split("\n")]


def snippet_lines(snippet: dict[str, Any], name: str) -> list[str]:
    """A file:first-last heading, then the lines with their numbers."""
    first = snippet["line_start"]
    lines = snippet["content"].split("\n")
    width = len(str(first + len(lines) - 1))
    return [f"{snippet['file_path']}:{first}-{snippet['line_end']}  {name}"] + \
        [f"{first + i:>{width}} | {line}" for i, line in enumerate(lines)]


def architecture_lines(summary: dict[str, Any]) -> list[str]:
    rows = [("project", summary["project_name"]), ("graph", summary["summary"]),
            ("languages", ", ".join(summary["languages"]) or "-")]
    for heading, key in (("packages", "packages"), ("files", "top_files")):
        values = summary[key] or ["-"]
        rows += [(heading if i == 0 else "", value) for i, value in enumerate(values)]
    return columns(rows)

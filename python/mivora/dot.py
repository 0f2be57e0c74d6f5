"""Graphviz DOT pictures of a traced subgraph, kept to a readable number of
nodes, and rendering them with `dot` into SVG, PNG or PDF."""

from __future__ import annotations

import os
import shutil
import subprocess
import urllib.parse
from dataclasses import dataclass
from typing import Any, Callable, Iterable

from .text_output import confidence_text, location, relative_name

Entry = dict[str, Any]

# Nodes one picture draws unless asked for more: beyond a few dozen a picture
# is no longer read, and Graphviz's layout time grows much faster than the count.
PICTURE_NODE_LIMIT = 60
# A layout that runs longer than this is stopped and reported.
DOT_TIMEOUT_S = 60
# Output formats by the file's extension.
PICTURE_FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
# Labels whose nodes are named within their file: a method with its class (User.save).
MEMBER_LABELS = frozenset({"Function", "Method", "Class", "Interface", "Struct", "Enum", "Variable", "Test"})


class GraphvizMissing(Exception):
    """The `dot` program is not installed."""


class GraphvizFailed(Exception):
    """Graphviz's `dot` ran and failed, or ran too long."""


@dataclass
class Picture:
    dot: str  # the DOT text
    drawn: int  # nodes drawn
    left_out: int  # nodes of the trace not drawn


def quoted(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{escaped}"'


def picture_format(path: str) -> str | None:
    """The Graphviz output format that path's extension names, or None."""
    return PICTURE_FORMATS.get(os.path.splitext(path)[1].lower())


def display_name(node: dict[str, Any], project: str) -> str:
    """A definition's name within its file (User.save), other nodes' own name."""
    if node["label"] in MEMBER_LABELS:
        relative = relative_name(node["qualified_name"], project)
        if "::" in relative:
            return relative.rsplit("::", 1)[1]
    return str(node["name"])


def source_link(node: dict[str, Any], root: str | None) -> str | None:
    """Where a node's source is: file:///abs/path#L42 below a known root, else
    the relative path#L42; None without a file."""
    path = node.get("file_path")
    if not path:
        return None
    line = node.get("line_start") or 0
    anchor = f"#L{line}" if line else ""
    if root is None:
        return urllib.parse.quote(path) + anchor
    return "file://" + urllib.parse.quote(os.path.join(root, path)) + anchor


def nearest_entries(entries: list[Entry], limit: int) -> list[Entry]:
    """At most limit entries, one per node: the nearest to the start (the
    smallest depth), ties in the order given, kept in that order."""
    unique: dict[Any, int] = {}
    for index, entry in enumerate(entries):
        unique.setdefault(entry["node"]["id"], index)
    kept = sorted(unique.values(), key=lambda index: (entries[index]["depth"], index))[:limit]
    return [entries[index] for index in sorted(kept)]


def trace_dot(entries: Iterable[Entry], project: str, title: str, root: str | None = None,
              limit: int = PICTURE_NODE_LIMIT, link: Callable[[dict[str, Any]], str | None] | None = None) -> Picture:
    """The nodes and edges of trace entries as a DOT digraph, at most limit
    nodes (the nearest; a note node says how many more there were): nodes
    labelled by their name within the file and kind, grouped in one cluster
    per file, linked to their file:line (root: the repository they lie in)
    or to what link(node) names; edges labelled by type (CALLS with its
    confidence); the start node (depth 0) drawn bold and filled."""
    entries = list(entries)
    total = len({entry["node"]["id"] for entry in entries})
    drawn = nearest_entries(entries, limit)
    drawn_ids = {entry["node"]["id"] for entry in drawn}
    by_file: dict[str | None, list[Entry]] = {}
    for entry in drawn:
        by_file.setdefault(entry["node"].get("file_path"), []).append(entry)

    lines = [f"digraph {quoted(title)} {{",
             "  rankdir=LR;",
             '  node [shape=box, style="rounded", fontname="Helvetica", fontsize=11];',
             '  edge [fontname="Helvetica", fontsize=9];']

    def node_line(entry: Entry, indent: str) -> str:
        node = entry["node"]
        attrs = [f"label={quoted(display_name(node, project) + chr(10) + '(' + node['label'] + ')')}",
                 f"tooltip={quoted(location(node) if node.get('file_path') else relative_name(node['qualified_name'], project))}"]
        target = source_link(node, root) if link is None else link(node)
        if target is not None:
            attrs.append(f"URL={quoted(target)}")
        if entry["depth"] == 0:
            attrs.append('style="rounded,filled,bold", fillcolor="#ffe08a", penwidth=2')
        return f"{indent}n{node['id']} [{', '.join(attrs)}];"

    for number, (path, group) in enumerate(by_file.items()):
        if path is None:
            lines.extend(node_line(entry, "  ") for entry in group)
            continue
        lines.append(f"  subgraph cluster_{number} {{")
        lines.append(f'    label={quoted(path)}; style="rounded,dashed"; color="#888888"; fontname="Helvetica"; fontsize=10;')
        lines.extend(node_line(entry, "    ") for entry in group)
        lines.append("  }")

    left_out = total - len(drawn)
    if left_out:
        lines.append(f'  left_out [shape=note, style="filled", fillcolor="#eeeeee", '
                     f'label={quoted(left_out_text(left_out))}];')

    for entry in entries:
        edge = entry["edge"]
        if edge is None or edge["source_id"] not in drawn_ids or edge["target_id"] not in drawn_ids:
            continue
        label = edge["edge_type"]
        if label == "CALLS" and confidence_text(edge):
            label += " " + confidence_text(edge)
        lines.append(f"  n{edge['source_id']} -> n{edge['target_id']} [label={quoted(label)}];")
    lines.append("}")
    return Picture("\n".join(lines) + "\n", len(drawn), left_out)


def left_out_text(count: int) -> str:
    return f"… {count} more node{'s' if count != 1 else ''} not drawn"


def render(dot_text: str, output: str) -> None:
    """Runs Graphviz's `dot` to write the picture to output, in the format its
    extension names (.svg, .png, .pdf)."""
    fmt = picture_format(output)
    if fmt is None:
        raise GraphvizFailed(f"cannot draw {output}: the file name must end in " + ", ".join(PICTURE_FORMATS))
    draw(dot_text, fmt, ["-o", output])


def draw(dot_text: str, fmt: str, options: list[str] | None = None) -> bytes:
    """Runs Graphviz's `dot` on dot_text, producing fmt ("svg", "png", "pdf");
    what it writes to standard output (nothing when options name a file)."""
    program = shutil.which("dot")
    if program is None:
        raise GraphvizMissing("Graphviz 'dot' is not installed (Debian: apt-get install graphviz); use --dot to get the DOT text")
    try:
        done = subprocess.run([program, f"-T{fmt}", *(options or [])], input=dot_text.encode(), capture_output=True,
                              timeout=DOT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise GraphvizFailed(f"dot did not finish drawing within {DOT_TIMEOUT_S} s; "
                             "draw fewer nodes (--picture-limit)") from None
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip().splitlines()
        raise GraphvizFailed("dot failed: " + (message[0] if message else f"exit status {done.returncode}"))
    return done.stdout

"""Graphviz DOT pictures of a traced subgraph, and rendering them with `dot`."""

from __future__ import annotations

import shutil
import subprocess
from typing import Any, Iterable

from .graph_names import stored_edge_name
from .text_output import confidence_text, relative_name

Entry = dict[str, Any]


class GraphvizMissing(Exception):
    """The `dot` program is not installed."""


class GraphvizFailed(Exception):
    """Graphviz's `dot` ran and failed."""


def quoted(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{escaped}"'


def trace_dot(entries: Iterable[Entry], project: str, title: str) -> str:
    """The nodes and edges of trace entries as a DOT digraph: nodes labelled by
    short name and kind and grouped by file, edges labelled by type (CALLS
    with its confidence), the start node (depth 0) drawn bold and filled."""
    entries = list(entries)
    by_file: dict[str | None, list[Entry]] = {}
    for entry in entries:
        by_file.setdefault(entry["node"].get("file_path"), []).append(entry)

    lines = [f"digraph {quoted(title)} {{",
             "  rankdir=LR;",
             '  node [shape=box, style="rounded", fontname="Helvetica", fontsize=11];',
             '  edge [fontname="Helvetica", fontsize=9];']

    def node_line(entry: Entry, indent: str) -> str:
        node = entry["node"]
        attrs = [f"label={quoted(node['name'] + '\n(' + node['label'] + ')')}",
                 f"tooltip={quoted(relative_name(node['qualified_name'], project))}"]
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

    for entry in entries:
        edge = entry["edge"]
        if edge is None:
            continue
        label = stored_edge_name(edge["edge_type"])
        if label == "CALLS" and confidence_text(edge):
            label += " " + confidence_text(edge)
        lines.append(f"  n{edge['source_id']} -> n{edge['target_id']} [label={quoted(label)}];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def render_svg(dot_text: str, output: str) -> None:
    """Runs Graphviz's `dot` to write the picture to output."""
    program = shutil.which("dot")
    if program is None:
        raise GraphvizMissing("Graphviz 'dot' is not installed (Debian: apt-get install graphviz); use --dot to get the DOT text")
    done = subprocess.run([program, "-Tsvg", "-o", output], input=dot_text.encode(), capture_output=True)
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip().splitlines()
        raise GraphvizFailed("dot failed: " + (message[0] if message else f"exit status {done.returncode}"))

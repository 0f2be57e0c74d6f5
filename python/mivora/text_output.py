"""Readable text forms of the module's documents: aligned columns, names
relative to the project, locations as file:line, control characters escaped."""

from __future__ import annotations

import re
from typing import Any, Iterable, Mapping, Sequence

from .graph_names import DEFAULT_EDGES

Node = dict[str, Any]
Entry = dict[str, Any]

# Characters a terminal would act on instead of showing: C0 and C1 controls,
# DEL, the line and paragraph separators, and the bidirectional overrides
# that make text display in another order than it reads.
CONTROLS_BUT_TAB = "\x00-\x08\x0a-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069"
# A backslash in a name is doubled, so that "\\n" cannot be read as a newline.
UNSHOWN_IN_NAMES = re.compile(f"[\\\\\t{CONTROLS_BUT_TAB}]")
UNSHOWN_IN_MESSAGES = re.compile(f"[\t{CONTROLS_BUT_TAB}]")
# Source lines keep their tabs: indentation, not a trick.
UNSHOWN_IN_SOURCE = re.compile(f"[{CONTROLS_BUT_TAB}]")
NAMED_ESCAPES = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
                 "\r": "\\r"}


def _escape(match: re.Match[str]) -> str:
    char = match.group()
    if char in NAMED_ESCAPES:
        return NAMED_ESCAPES[char]
    code = ord(char)
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def shown(text: str) -> str:
    """text with every control character written as a C-style escape (\\n,
    \\t, \\x1b, \\u202e) and its backslashes doubled, so that a name cannot
    move the cursor, clear the screen or break a line, and reads back
    unambiguously; printable characters, any script, stay."""
    return UNSHOWN_IN_NAMES.sub(_escape, text)


def shown_message(text: str) -> str:
    """A message as shown(), but with its backslashes kept: it is prose, in
    which a name is quoted, not a name to read back."""
    return UNSHOWN_IN_MESSAGES.sub(_escape, text)


def shown_source(line: str) -> str:
    """One source line as shown(), but with its tabs and backslashes kept:
    source is read, not copied back as a name."""
    return UNSHOWN_IN_SOURCE.sub(_escape, line)


def relative_name(qualified_name: str, project: str) -> str:
    """shop::app/models.py::User.save -> app/models.py::User.save."""
    prefix = project + "::"
    if qualified_name.startswith(prefix):
        return qualified_name[len(prefix):]
    return qualified_name


def location(node: Mapping[str, Any]) -> str:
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
    """Rows as lines whose columns line up; the last column is not padded.
    Cells are escaped with shown()."""
    table = [[shown(cell) for cell in row] for row in rows]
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
    """One line per entry of mivora._graph's walks, indented by depth, with
    the edge type (its stored name, CALLS) and confidence of the edge that
    reached it."""
    rows = []
    for entry in entries:
        node, edge = entry["node"], entry["edge"]
        indent = "  " * entry["depth"]
        if edge is None:
            how = indent + "*"
        else:
            how = f"{indent}{edge_arrow(entry)} {edge['edge_type']} {confidence_text(edge)}".rstrip()
        rows.append((how, node["label"], relative_name(node["qualified_name"], project), location(node)))
    return columns(rows)


def candidate_rows(candidates: Iterable[Mapping[str, Any]], project: str) -> list[str]:
    """The nodes an ambiguous name matches: relative qualified name, file:line."""
    return columns((relative_name(c["qualified_name"], project), location(c)) for c in candidates)


def name_problem(error: Any, name: str, project: str | None) -> tuple[str, list[str]]:
    """What to say of a name that several nodes match (mivora._graph's
    AmbiguousName: the message and a row per candidate, qualified names
    relative to project when one is given) or none (UnknownName: the message
    with the nearest names)."""
    if error.candidates:
        rows = candidate_rows(error.candidates, project or "")
        if error.total > len(error.candidates):
            rows.append(f"… and {error.total - len(error.candidates):,} more")
        return f"'{name}' is ambiguous: {error.total:,} nodes match it; name one of them:", rows
    nearest = "; nearest: " + ", ".join(error.nearest) if error.nearest else ""
    graph = f" in the graph of {project}" if project else ""
    return f"no node named '{name}'{graph}{nearest}", []


def skipped_line(count: int) -> str:
    """The heading of the files an index run left out."""
    files = "1 file" if count == 1 else f"{count:,} files"
    return f"skipped {files} that could not be read as text (the rest is indexed):"


def more_line(more: int, shown: int) -> str:
    """The nodes a trace's limit kept out."""
    nodes = "node" if more == 1 else "nodes"
    return f"… {more:,} more {nodes} not shown; --limit {shown + more} to see them"


def left_out_line(left_out: dict[str, int], below_confidence: int, min_confidence: float | None) -> str:
    """The edges a trace did not follow, most first: +1,362 SIMILAR_TO, +1
    CONTAINS_FILE not shown; and the option that follows them."""
    parts = [f"+{n:,} {name}" for name, n in sorted(left_out.items(), key=lambda item: (-item[1], item[0]))]
    options = ["--edges all"] if left_out else []
    if below_confidence:
        parts.append(f"+{below_confidence:,} CALLS below {min_confidence or 0:.2f}")
        options.append("--min-confidence 0")
    return f"{', '.join(parts)} not shown; {' '.join(options)} to follow them"


def path_scope(edges: str | list[str] | None, min_confidence: float | None) -> str:
    """Which edges a path search followed, for the report that it found none."""
    if edges == "all":
        scope = "only outgoing edges are followed"
    else:
        scope = f"only outgoing {', '.join(edges or DEFAULT_EDGES)} edges are followed"
    if min_confidence:
        scope += f", CALLS from {min_confidence:.2f} up"
    if edges != "all":
        scope += "; --edges all follows every type"
    return scope


def body_lines(body: str, indent: int) -> list[str]:
    pad = "  " * indent + "    | "
    return [pad + shown_source(line) for line in body.split("\n")]


def snippet_lines(snippet: dict[str, Any], name: str) -> list[str]:
    """A file:first-last heading, then the lines with their numbers."""
    first = snippet["line_start"]
    lines = snippet["content"].split("\n")
    width = len(str(first + len(lines) - 1))
    return [shown(f"{snippet['file_path']}:{first}-{snippet['line_end']}  {name}")] + \
        [f"{first + i:>{width}} | {shown_source(line)}" for i, line in enumerate(lines)]

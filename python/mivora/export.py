"""The whole stored graph of a project database, read in one snapshot and
written as GraphML or JSON Lines.

The graph comes from mivora._graph.read_graph (the store's own reads, under
one lock of the database); records carry the fields of the module's JSON
documents, edge types by the name the command line reads and writes
("CALLS"). A choice of edge types keeps only those edges, and every node.
"""

from __future__ import annotations

import json
from typing import Any, Iterable, TextIO, cast
from xml.sax.saxutils import escape, quoteattr

from . import _graph
from .retry import is_locked, while_locked

Record = dict[str, Any]


class StoreUnreadable(Exception):
    """The database file cannot be read as a project database."""


def read_graph(db_path: str, edge_types: Iterable[str] | None = None) -> tuple[list[Record], list[Record]]:
    """Every node (ascending qualified name) and every edge (ascending edge
    key) of the database, read under one lock of it; only the edges of
    edge_types (stored names) when given. Never creates a file."""
    try:
        nodes, edges = while_locked(_graph.read_graph, db_path, edges=None if edge_types is None else list(edge_types))
    except FileNotFoundError:
        raise StoreUnreadable(f"no database at {db_path}") from None
    except RuntimeError as error:
        text = str(error)
        if is_locked(error):
            text = "the database is in use by another process; try again when it is done"
        raise StoreUnreadable(f"cannot read {db_path}: {text}") from None
    return cast(list[Record], nodes), cast(list[Record], edges)


def write_jsonl(nodes: list[Record], edges: list[Record], out: TextIO) -> None:
    """One JSON object per line: {"kind":"node", ...} with the fields of a
    node document, then {"kind":"edge", ...} with those of an edge document."""
    for kind, records in (("node", nodes), ("edge", edges)):
        for record in records:
            out.write(json.dumps({"kind": kind, **record}, ensure_ascii=False, separators=(",", ":")))
            out.write("\n")


NODE_FIELDS = (("label", "string"), ("name", "string"), ("qualified_name", "string"),
               ("file_path", "string"), ("line_start", "int"), ("line_end", "int"))
EDGE_FIELDS = (("edge_type", "string"), ("confidence", "double"))
PROPERTY_PREFIX = "properties."


def write_graphml(nodes: list[Record], edges: list[Record], out: TextIO) -> None:
    """A directed GraphML graph: node ids n{id}; fields as typed attributes,
    properties as string attributes named properties.{key}; a missing file
    path or confidence is simply left out."""
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
    out.write('<graphml xmlns="http://graphml.graphdrawing.org/xmlns">\n')
    for domain, fields, records in (("node", NODE_FIELDS, nodes), ("edge", EDGE_FIELDS, edges)):
        for name, kind in fields:
            out.write(f'  <key id="{domain}.{name}" for="{domain}" attr.name="{name}" attr.type="{kind}"/>\n')
        for key in sorted({k for record in records for k in record["properties"]}):
            attr = quoteattr(PROPERTY_PREFIX + key)
            ident = quoteattr(f"{domain}.{PROPERTY_PREFIX}{key}")
            out.write(f'  <key id={ident} for="{domain}" attr.name={attr} attr.type="string"/>\n')
    out.write('  <graph id="G" edgedefault="directed">\n')
    for node in nodes:
        out.write(f'    <node id="n{node["id"]}">\n')
        _write_data(out, "node", node, NODE_FIELDS)
        out.write("    </node>\n")
    for edge in edges:
        ident = f'{edge["source_id"]}:{edge["target_id"]}:{edge["edge_type"]}'
        out.write(f'    <edge id="{ident}" source="n{edge["source_id"]}" target="n{edge["target_id"]}">\n')
        _write_data(out, "edge", edge, EDGE_FIELDS)
        out.write("    </edge>\n")
    out.write("  </graph>\n</graphml>\n")


def _write_data(out: TextIO, domain: str, record: Record, fields: tuple[tuple[str, str], ...]) -> None:
    values: list[tuple[str, Any]] = [(name, record[name]) for name, _ in fields]
    values += [(PROPERTY_PREFIX + key, value) for key, value in record["properties"].items()]
    for name, value in values:
        if value is None:
            continue
        text = repr(value) if isinstance(value, float) else str(value)
        out.write(f"      <data key={quoteattr(f'{domain}.{name}')}>{escape(_xml_text(text))}</data>\n")


def _xml_text(text: str) -> str:
    """XML 1.0 cannot hold most control characters, even escaped: they become U+FFFD."""
    return "".join(c if c >= " " or c in "\t\n\r" else "\ufffd" for c in text)


WRITERS = {"graphml": write_graphml, "jsonl": write_jsonl}

"""The whole stored graph of a project database, read in one snapshot and
written as GraphML or JSON Lines.

No module function returns every edge, so the graph is read from the
database file itself: its `nodes` and `edges` tables, whose values use the
store's documented record encoding (fixed-width little-endian integers,
length-prefixed UTF-8 texts, one-byte presence tags).
"""

from __future__ import annotations

import json
import math
import os
import sqlite3
import struct
from typing import Any, TextIO
from xml.sax.saxutils import escape, quoteattr

from .graph_names import EDGE_TYPES, NODE_LABELS
from .retry import LOCK_WAIT_S

Record = dict[str, Any]


class StoreUnreadable(Exception):
    """The database file cannot be read as a project database."""


class RecordReader:
    """Reads one encoded record field by field."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0

    def take(self, size: int) -> bytes:
        if self.at + size > len(self.data):
            raise StoreUnreadable("damaged record: unexpected end of data")
        chunk = self.data[self.at:self.at + size]
        self.at += size
        return chunk

    def u32(self) -> int:
        return int(struct.unpack("<I", self.take(4))[0])

    def u64(self) -> int:
        return int(struct.unpack("<Q", self.take(8))[0])

    def f64(self) -> float:
        return float(struct.unpack("<d", self.take(8))[0])

    def text(self) -> str:
        return self.take(self.u64()).decode("utf-8")

    def present(self) -> bool:
        tag = self.take(1)[0]
        if tag > 1:
            raise StoreUnreadable(f"damaged record: presence tag {tag}")
        return tag == 1

    def text_map(self) -> dict[str, str]:
        return {self.text(): self.text() for _ in range(self.u64())}

    def choice(self, names: tuple[str, ...]) -> str:
        index = self.u32()
        if index >= len(names):
            raise StoreUnreadable(f"damaged record: discriminant {index}")
        return names[index]


def decode_node(value: bytes) -> Record:
    """A stored node, as the module's JSON documents show it."""
    r = RecordReader(value)
    node: Record = {"id": r.u64(), "label": r.choice(NODE_LABELS), "name": r.text(), "qualified_name": r.text()}
    node["file_path"] = r.text() if r.present() else None
    node["line_start"] = r.u32()
    node["line_end"] = r.u32()
    node["properties"] = r.text_map()
    return node


EDGE_RECORD_NAMES = tuple(record for _, record in EDGE_TYPES)


def decode_edge(value: bytes) -> Record:
    """A stored edge, as the module's JSON documents show it (the type by its
    record name, a non-finite confidence as None)."""
    r = RecordReader(value)
    edge: Record = {"source_id": r.u64(), "target_id": r.u64(), "edge_type": r.choice(EDGE_RECORD_NAMES)}
    confidence = r.f64() if r.present() else None
    edge["confidence"] = confidence if confidence is not None and math.isfinite(confidence) else None
    edge["properties"] = r.text_map()
    return edge


def read_graph(db_path: str) -> tuple[list[Record], list[Record]]:
    """Every node (ascending qualified name) and every edge (ascending edge
    key) of the database, read in one transaction. Never creates a file."""
    if not os.path.isfile(db_path):
        raise StoreUnreadable(f"no database at {db_path}")
    try:
        # SQLite's own busy wait gives the module's readers the same time as the module calls get.
        connection = sqlite3.connect(f"file:{_uri_path(db_path)}?mode=ro", uri=True, timeout=LOCK_WAIT_S)
    except sqlite3.Error as error:
        raise StoreUnreadable(f"cannot open {db_path}: {error}") from None
    try:
        with connection:
            connection.execute("BEGIN")
            nodes = [decode_node(v) for (v,) in connection.execute("SELECT value FROM nodes ORDER BY key")]
            edges = [decode_edge(v) for (v,) in connection.execute("SELECT value FROM edges ORDER BY key")]
    except sqlite3.OperationalError as error:
        text = str(error)
        if "locked" in text:
            text = "the database is in use by another process; try again when it is done"
        raise StoreUnreadable(f"cannot read {db_path}: {text}") from None
    except (sqlite3.Error, UnicodeDecodeError) as error:
        raise StoreUnreadable(f"cannot read {db_path}: {error}") from None
    finally:
        connection.close()
    return nodes, edges


def _uri_path(path: str) -> str:
    from urllib.parse import quote
    return quote(os.path.abspath(path), safe="/")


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

"""Names of node labels and edge types, in the order of their stored
discriminants, as the C++ tables of mivora._graph give them."""

from __future__ import annotations

from . import _graph

NODE_LABELS: tuple[str, ...] = _graph.label_names()

# (stored name, record name): the stored name is what the database keys,
# `search_nodes(relationship=...)` and mivora._graph use, the record name what
# the module's JSON documents carry.
EDGE_TYPES: tuple[tuple[str, str], ...] = _graph.edge_types()
STORED_EDGE_NAMES: tuple[str, ...] = tuple(stored for stored, _ in EDGE_TYPES)
# What trace and path follow unless told otherwise.
DEFAULT_EDGES: tuple[str, ...] = _graph.DEFAULT_EDGES

STORED_NAME = {record: stored for stored, record in EDGE_TYPES}
RECORD_NAME = {stored: record for stored, record in EDGE_TYPES}


def stored_edge_name(record_name: str) -> str:
    """"Calls" -> "CALLS": the name users type and read."""
    return STORED_NAME.get(record_name, record_name)


def record_edge_name(stored_name: str) -> str:
    """"CALLS" -> "Calls": the name the module's documents carry."""
    return RECORD_NAME.get(stored_name, stored_name)

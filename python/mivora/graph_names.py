"""Names of node labels and edge types, in the order of their stored
discriminants, as the C++ tables of mivora._graph give them."""

from __future__ import annotations

from . import _graph

NODE_LABELS: tuple[str, ...] = _graph.label_names()

# (stored name, record name): the stored name is what the database keys,
# `search_nodes(relationship=...)`, mivora._graph and every output of the
# package use, the record name what the module's JSON documents carry.
EDGE_TYPES: tuple[tuple[str, str], ...] = _graph.edge_types()
STORED_EDGE_NAMES: tuple[str, ...] = tuple(stored for stored, _ in EDGE_TYPES)
# What trace and path follow unless told otherwise.
DEFAULT_EDGES: tuple[str, ...] = _graph.DEFAULT_EDGES

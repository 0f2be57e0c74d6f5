"""Names of node labels and edge types, in the order of their stored discriminants."""

from __future__ import annotations

NODE_LABELS = (
    "Project", "Folder", "File", "Function", "Method", "Class",
    "Interface", "Struct", "Enum", "Variable", "Route", "Test",
)

# (stored name, record name): the stored name is what the database keys and
# `search_nodes(relationship=...)` use, the record name what JSON documents carry.
EDGE_TYPES = (
    ("CONTAINS_FILE", "ContainsFile"),
    ("CONTAINS_FOLDER", "ContainsFolder"),
    ("CALLS", "Calls"),
    ("CALLED_BY", "CalledBy"),
    ("USES", "Uses"),
    ("USED_BY", "UsedBy"),
    ("IMPORTS", "Imports"),
    ("TYPE_REF", "TypeRef"),
    ("TESTS", "Tests"),
    ("TESTS_FILE", "TestsFile"),
    ("CO_CHANGED", "CoChanged"),
    ("SIMILAR_TO", "SimilarTo"),
    ("HANDLES", "Handles"),
    ("CONFIGURES", "Configures"),
    ("DATA_FLOWS", "DataFlows"),
)

STORED_NAME = {record: stored for stored, record in EDGE_TYPES}


def stored_edge_name(record_name: str) -> str:
    """"Calls" -> "CALLS": the name users type and read."""
    return STORED_NAME.get(record_name, record_name)

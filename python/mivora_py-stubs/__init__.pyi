"""Type stubs for mivora_py, the code-graph indexer and query engine."""

__version__: str
__all__: list[str]

class InternalFault(BaseException):
    """A broken internal invariant; not an Exception, so `except Exception` does not catch it."""

def index_repository(path: str, mode: str = "full") -> str:
    """Index the repository at path into /tmp/mivora/{project}.gstore; mode "fast" skips more; IndexStats JSON."""

def search_nodes(
    db_path: str,
    query: str,
    label: str | None = None,
    limit: int | None = None,
    name_pattern: str | None = None,
    max_degree: int | None = None,
    exclude_entry_points: bool | None = None,
    relationship: str | None = None,
) -> str:
    """Nodes whose name or qualified name contains query (any case), filtered; at most 50 unless limit; JSON array."""

def trace_path(db_path: str, from_qn: str, to_qn: str, max_depth: int | None = None) -> str:
    """A shortest chain of outgoing edges between two qualified names (max_depth 5 when None); JSON array of entries."""

def trace_fan(db_path: str, function_name: str, direction: str = "both", depth: int = 3) -> str:
    """Nodes reachable from a qualified name within depth steps ("outbound", "inbound", "both"); JSON array of entries."""

def trace_fan_with_body(
    db_path: str,
    function_name: str,
    repo_path: str,
    direction: str = "both",
    depth: int = 3,
    include_body: bool = False,
) -> str:
    """trace_fan from a short or qualified name, with each node's source lines when include_body; JSON array."""

def get_snippet(db_path: str, qualified_name: str, repo_path: str, context_lines: int | None = None) -> str:
    """Source lines of a definition with context_lines (3 when None) around it; Snippet JSON or "null"."""

def get_architecture(db_path: str, project: str) -> str:
    """Languages, packages, first 20 files and node and edge counts of the index; ArchitectureSummary JSON."""

def search_code(db_path: str, repo_path: str, pattern: str, limit: int | None = None) -> str:
    """Text search entry: checks its arguments and always returns "[]"."""

def detect_changes(db_path: str, repo_path: str) -> str:
    """Source files added or modified since the index, by modification time and size; JSON array."""

def index_status(db_path: str) -> str:
    """Whether the database holds a graph, with its counts; creates nothing; IndexStatus JSON."""

def delete_project(db_path: str) -> bool:
    """Delete the database file; False when there is none."""

def list_projects(cache_dir: str) -> str:
    """The *.gstore project databases in cache_dir with their counts; JSON array."""

def get_graph_schema(db_path: str) -> str:
    """The node labels and stored edge type names that occur in the graph, with counts; GraphSchema JSON."""

def manage_adr(db_path: str, action: str, args: str) -> str:
    """Checks its arguments and always returns "{}"."""

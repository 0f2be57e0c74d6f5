"""Agent-sized answers of the MCP tools: the module's documents cut to a page
of entries and a size an agent can read, saying what was left out and how to
ask for it.

A list comes back as one envelope:

    {"results": [...], "offset": 0, "shown": 200, "truncated": true, "more": true,
     "total": 5123, "left_out": 4923, "next": "call again with offset=200 (or a larger limit)"}

`total` and `left_out` (the entries after this page) only when the whole
count is known; `next` only when there is more. A single document (a
snippet, an architecture summary) keeps its own shape, and one that had to
be cut gains `truncated`, `left_out` (per field) and `next`. The functions
named in QUERIES run in the MCP server's query processes, so that parsing
and cutting a large document never holds up the server itself.
"""

from __future__ import annotations

import copy
import json
from typing import Any, Callable, cast

from .name_patterns import ignored_pattern_message

# What one answer holds at most unless the caller asks otherwise: entries of a
# list (a page) and bytes of UTF-8 text (whatever the page size).
ENTRY_LIMIT = 200
TEXT_LIMIT_BYTES = 64 * 1024
U32_MAX = 2**32 - 1
# Room kept for what the MCP server adds to an answer: the index's age and,
# when the tree moved on since, as many of the changed files as fit.
FRESHNESS_ROOM_BYTES = 1024
# Room kept for the envelope's numbers and markers, which grow as entries are
# added, and for the freshness fields.
ENVELOPE_SLACK_BYTES = 160 + FRESHNESS_ROOM_BYTES
CUT_MARK = "… [{} more characters; raw=true gives them]"
WHOLE_DOCUMENT_HINT = "raw=true gives the whole document"

Entry = dict[str, Any]


def json_text(document: Any) -> str:
    """Compact JSON, as the module writes it."""
    return json.dumps(document, ensure_ascii=False, separators=(",", ":"))


def size(text: str) -> int:
    return len(text.encode("utf-8", "surrogatepass"))


def _longest_string(document: Any) -> tuple[Any, Any, str] | None:
    """(container, key, text) of the longest string inside document."""
    best: tuple[Any, Any, str] | None = None
    stack = [document]
    while stack:
        node = stack.pop()
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for key, value in items:
            if isinstance(value, str):
                if best is None or len(value) > len(best[2]):
                    best = (node, key, value)
            elif isinstance(value, (dict, list)):
                stack.append(value)
    return best


def shortened(document: Any, room: int) -> tuple[Any, dict[str, int]]:
    """A copy of document whose longest strings (a body, a snippet's content)
    are cut, with a mark saying how much, until its JSON text takes at most
    room bytes; and the characters cut, by the name of the field they were cut from."""
    document = copy.deepcopy(document)
    cut: dict[str, int] = {}
    while (excess := size(json_text(document)) - room) > 0:
        found = _longest_string(document)
        if found is None:
            break  # nothing left to cut: the structure alone is that large
        holder, key, text = found
        if text.startswith(CUT_MARK[:3]):
            break  # the longest left is a mark: the rest is too short to matter
        # A character takes at least one byte, so cutting `excess` of them is enough.
        keep = max(0, len(text) - excess - len(CUT_MARK) - 12)
        holder[key] = text[:keep] + CUT_MARK.format(len(text) - keep)
        cut[str(key)] = cut.get(str(key), 0) + len(text) - keep
    return document, cut


def page(entries: list[Any], offset: int, limit: int, complete: bool = True,
         extra: dict[str, Any] | None = None, total: int | None = None) -> str:
    """The envelope of entries[offset:offset + limit], cut further to
    TEXT_LIMIT_BYTES. complete: entries is the whole list; otherwise it is
    known to go on past offset + limit, and the total is unknown unless
    given."""
    window = entries[offset:offset + limit]
    if total is None and complete:
        total = len(entries)
    extra = extra or {}

    def envelope(shown: list[Any], cut_entry: bool = False) -> dict[str, Any]:
        after = (len(entries) if total is None else total) - offset - len(shown)
        more = after > 0 or (total is None and not complete)
        fields: dict[str, Any] = {"results": shown, "offset": offset, "shown": len(shown),
                                  "truncated": more or cut_entry, "more": more}
        if total is not None:
            fields["total"] = total
            fields["left_out"] = max(0, after)
        if more:
            fields["next"] = f"call again with offset={offset + len(shown)}"
            if len(shown) == limit:
                fields["next"] += " (or a larger limit)"
        fields.update(extra)
        return fields

    overhead = size(json_text(envelope([]))) + ENVELOPE_SLACK_BYTES
    room = TEXT_LIMIT_BYTES - overhead
    count, used = 0, 0
    for entry in window:
        used += size(json_text(entry)) + 1  # the comma after it
        if used > room:
            break
        count += 1
    text = json_text(envelope(window[:count]))
    while size(text) > TEXT_LIMIT_BYTES and count > 0:
        count -= 1
        text = json_text(envelope(window[:count]))
    if count == 0 and window:
        # One entry larger than a whole answer: shown with its long texts cut,
        # so that every page moves on by at least one entry.
        first, cut = shortened(window[0], room)
        text = json_text(envelope([first], bool(cut)))
    return text


def capped_document(document: Any) -> str:
    """A single document within ENTRY_LIMIT entries per list and
    TEXT_LIMIT_BYTES: its longest lists are cut from the end, then its
    longest strings, and what was left out is said."""
    if not isinstance(document, dict):
        return json_text(document)
    shown = dict(document)
    left_out: dict[str, int] = {}  # entries, by list field
    cut: dict[str, int] = {}  # characters, by text field
    for key, value in document.items():
        if isinstance(value, list) and len(value) > ENTRY_LIMIT:
            shown[key] = value[:ENTRY_LIMIT]
            left_out[key] = len(value) - ENTRY_LIMIT

    def marked(fields: dict[str, Any]) -> dict[str, Any]:
        if not left_out and not cut:
            return fields
        marks: dict[str, Any] = {"truncated": True}
        if left_out:
            marks["left_out"] = left_out
        if cut:
            marks["cut_characters"] = cut
        return {**fields, **marks, "next": WHOLE_DOCUMENT_HINT}

    room = TEXT_LIMIT_BYTES - ENVELOPE_SLACK_BYTES
    while (excess := size(json_text(marked(shown))) - room) > 0:
        lists = [(size(json_text(v)), k) for k, v in shown.items() if isinstance(v, list) and v]
        if not lists:
            break
        _, key = max(lists)
        values, freed = list(shown[key]), 0
        while values and freed < excess:
            freed += size(json_text(values.pop())) + 1
        left_out[key] = left_out.get(key, 0) + len(shown[key]) - len(values)
        shown[key] = values
    if size(json_text(marked(shown))) > room:
        # Long texts: room for the marks that their cut adds.
        shown, cut = shortened(shown, room - ENVELOPE_SLACK_BYTES)
    return json_text(marked(shown))


def _fetch_bound(offset: int, limit: int) -> int:
    """How many entries to ask the module for: one past the page, which tells
    whether more exist."""
    return min(U32_MAX, offset + limit + 1)


# ---------------------------------------------------------------------------
# The queries, each one module call shaped into an answer


def _module() -> Any:
    import mivora_py

    return mivora_py


def searched(db: str, query: str, limit: int | None, filters: dict[str, Any]) -> str:
    """search_nodes' document; a name pattern the module ignored because it
    could not compile it is an error, as in the command."""
    search = _module().search_nodes
    text: str = search(db, query, limit=limit, **filters)
    pattern = filters.get("name_pattern")
    if pattern is not None:
        message = ignored_pattern_message(
            pattern, "name_pattern", json.loads(text),
            lambda: json.loads(search(db, query, limit=limit, **{**filters, "name_pattern": None})))
        if message is not None:
            raise ValueError(message)
    return text


def search_page(db: str, query: str, offset: int, limit: int, filters: dict[str, Any]) -> str:
    bound = _fetch_bound(offset, limit)
    found = json.loads(searched(db, query, bound, filters))
    return page(found, offset, limit, complete=len(found) < bound)


def ranked_nodes(db: str, query: str, limit: int | None, filters: dict[str, Any],
                 option: str = "name_pattern") -> list[Entry]:
    """The nodes search_nodes finds, best matches first
    (mivora._graph.search_nodes_ranked): the short name equal to query, then
    equal in another letter case, then starting with it, then the rest;
    definitions before folders and files within each; the limit applied
    after that order. A name pattern that cannot compile is a ValueError
    naming option."""
    from . import _graph

    def search(chosen: dict[str, Any]) -> list[Entry]:
        return cast(list[Entry], _graph.search_nodes_ranked(db, query, limit=limit, **chosen))

    found = search(filters)
    pattern = filters.get("name_pattern")
    if pattern is not None:
        message = ignored_pattern_message(pattern, option, found, lambda: search({**filters, "name_pattern": None}))
        if message is not None:
            raise ValueError(message)
    return found


def ranked_search_whole(db: str, query: str, limit: int | None, filters: dict[str, Any]) -> str:
    """ranked_nodes as one JSON array, uncapped."""
    return json_text(ranked_nodes(db, query, limit, filters))


def ranked_search_page(db: str, query: str, offset: int, limit: int, filters: dict[str, Any]) -> str:
    """A page of ranked_nodes: the exact name on the first page, whatever the page size."""
    bound = _fetch_bound(offset, limit)
    found = ranked_nodes(db, query, bound, filters)
    return page(found, offset, limit, complete=len(found) < bound)


class NameProblem(LookupError):
    """A name that means several nodes or none, with the candidates or the
    nearest names in its message."""


def resolved(db: str, name: str) -> str:
    """The qualified name of the one node name means (mivora._graph's rule)."""
    from . import _graph
    from .text_output import name_problem

    try:
        return str(_graph.resolve_name(db, name)["qualified_name"])
    except (_graph.AmbiguousName, _graph.UnknownName) as error:
        message, rows = name_problem(error, name, None)
        raise NameProblem("\n".join([message, *("  " + row for row in rows)])) from None


def edge_notes(walk: Any, min_confidence: float) -> dict[str, Any]:
    """What a walk left out, for the envelope: edges by type, calls below the
    confidence asked for, and how to follow them."""
    notes: dict[str, Any] = {}
    if walk["left_out"]:
        notes["left_out_by_edge_type"] = walk["left_out"]
        notes["follow"] = 'edges=["all"] follows every edge type'
    if walk.get("below_confidence"):
        notes[f"calls_below_{min_confidence:g}"] = walk["below_confidence"]
    return notes


def traced(db: str, start: str, direction: str, depth: int, repo: str | None = None,
           include_body: bool = False, edges: list[str] | None = None, min_confidence: float = 0.0,
           budget: int | None = None) -> tuple[list[Entry], dict[str, Any], int]:
    """The entries of a filtered trace from the node start names (a short or
    qualified name), breadth first along the edge types edges (None: the
    default types; ["all"]: every one), at most budget nodes after the start;
    include_body attaches each node's source read below repo. Also what the
    walk left out and how many further nodes the budget cut. The one place
    the trace tools read a traversal."""
    from . import _graph

    walk = _graph.traverse(db, resolved(db, start), direction=cast(Any, direction), depth=depth,
                           edges=edge_choice(edges), min_confidence=min_confidence, limit=budget or None,
                           repo_path=repo if include_body else None)
    return cast(list[Entry], walk["entries"]), edge_notes(walk, min_confidence), int(walk["more"])


def edge_choice(edges: list[str] | None) -> Any:
    """A tool's edges argument as the traversal takes it."""
    if edges is None:
        return None
    return "all" if "all" in edges else list(edges)


def trace_page(db: str, start: str, offset: int, limit: int, direction: str, depth: int,
               repo: str | None = None, include_body: bool = False, edges: list[str] | None = None,
               min_confidence: float = 0.0) -> str:
    # The start node comes first, then offset + limit more fill this page.
    entries, notes, more = traced(db, start, direction, depth, repo, include_body, edges, min_confidence,
                                  budget=offset + limit)
    return page(entries, offset, limit, extra=notes, total=len(entries) + more)


def path_page(db: str, from_qn: str, to_qn: str, offset: int, limit: int, max_depth: int | None,
              edges: list[str] | None = None, min_confidence: float = 0.0) -> str:
    from . import _graph

    found = _graph.shortest_path(db, resolved(db, from_qn), resolved(db, to_qn),
                                 max_depth=5 if max_depth is None else max_depth, edges=edge_choice(edges),
                                 min_confidence=min_confidence)
    return page(found["entries"], offset, limit)


def architecture_capped(db: str, project: str) -> str:
    return capped_document(json.loads(_module().get_architecture(db, project)))


def changes_page(db: str, repo: str, offset: int, limit: int) -> str:
    return page(json.loads(_module().detect_changes(db, repo)), offset, limit)


def projects_page(cache_dir: str, offset: int, limit: int) -> str:
    return page(json.loads(_module().list_projects(cache_dir)), offset, limit)


def projects_search_page(directory: str, query: str, offset: int, limit: int, filters: dict[str, Any]) -> str:
    """A page of the search across every project database of directory, in
    the order of one project's search; the databases that could not be
    searched are named under not_searched."""
    from .project_search import search_all_projects

    bound = _fetch_bound(offset, limit)
    found = search_all_projects(directory, query, "name_pattern", **{**filters, "limit": bound})
    extra: dict[str, Any] = {"projects_searched": found.databases - len(found.failures)}
    if found.failures:
        extra["not_searched"] = found.failures
    return page(found.results, offset, limit, complete=len(found.results) < bound, extra=extra)


def projects_search_whole(directory: str, query: str, limit: int | None, filters: dict[str, Any]) -> str:
    """The whole answer of the search across projects, uncapped:
    {"results": [...], "failures": [...]}."""
    from .project_search import search_all_projects

    found = search_all_projects(directory, query, "name_pattern", **{**filters, "limit": limit})
    return json_text({"results": found.results, "failures": found.failures})


def snippet_capped(db: str, qualified_name: str, repo: str, context_lines: int | None) -> str:
    return capped_document(json.loads(_module().get_snippet(db, qualified_name, repo, context_lines)))


def stale_note(changed: list[str], hint: str) -> dict[str, Any]:
    """The files changed since the index, as many as fit the room kept for
    them, with how many more there are."""
    shown: list[str] = []
    used = size(json_text({"changed": [], "hint": hint, "more_changed": U32_MAX}))
    for path in changed:
        used += size(json_text(path)) + 1
        if used > FRESHNESS_ROOM_BYTES - 100:  # the age fields take the rest
            break
        shown.append(path)
    note: dict[str, Any] = {"changed": shown, "hint": hint}
    if len(shown) < len(changed):
        note["more_changed"] = len(changed) - len(shown)
    return note


def with_fields(text: str, fields: dict[str, Any]) -> str:
    """An answer that is a JSON object, with fields added; any other answer
    (null, a list) as it is."""
    document = json.loads(text)
    if not isinstance(document, dict):
        return text
    return json_text({**document, **fields})


# The shaped queries a query process runs by name, beside the module's own.
QUERIES: dict[str, Callable[..., str]] = {
    "search_whole": searched,
    "search_page": search_page,
    "ranked_search_whole": ranked_search_whole,
    "ranked_search_page": ranked_search_page,
    "trace_page": trace_page,
    "path_page": path_page,
    "architecture_capped": architecture_capped,
    "changes_page": changes_page,
}

"""The explorer's pages as HTML, from the records of facts.py. Plain HTML
that works without JavaScript; every outside value goes through html.py's
escaping (names and paths through html.name, which also shows control
characters as escapes)."""

from __future__ import annotations

from typing import Any, Iterable, Sequence

from ..dot import display_name
from ..graph_names import NODE_LABELS
from ..text_output import location, relative_name
from .facts import (AmbiguousNode, ChangeFacts, IndexRun, Listing, NodeFacts, PathFacts, ProjectFacts, SearchFacts)
from .html import Html, escape, join, name, render, url
from .picture import svg_picture
from .source import HIGHLIGHT_LINE_LIMIT, highlighted

Node = dict[str, Any]
Entry = dict[str, Any]


def node_url(node: Node) -> str:
    return url("/node", qn=node["qualified_name"])


def layout(title: str, project: str, content: Html, query: str = "", page: str = "") -> Html:
    """A whole page: the bar with the search box and the page links, then content."""
    nav = join(render('<a href="{href}"{current}>{text}</a>', href=href, text=text,
                      current=Html(' aria-current="page"') if page == key else Html(""))
               for key, href, text in (("project", "/", "Project"), ("path", "/path", "Path"),
                                       ("changes", "/changes", "Changes")))
    return render(
        '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        "<title>{title} · mivora</title>"
        '<link rel="stylesheet" href="/static/explorer.css"><link rel="stylesheet" href="/pygments.css">'
        '<script src="/static/explorer.js" defer></script></head>\n<body>'
        '<header class="bar"><a class="brand" href="/">mivora</a><span class="project">{project}</span>'
        '<form class="search" action="/search" method="get" role="search">'
        '<input type="search" name="q" id="q" value="{query}" placeholder="Search names (/ to focus)" '
        'autocomplete="off" spellcheck="false" aria-label="Search names">'
        '<div id="live" class="live" hidden></div></form>'
        "<nav>{nav}</nav></header>\n<main>{content}</main></body></html>\n",
        title=title, project=name(project), query=query, nav=nav, content=content)


def label_badge(label: str) -> Html:
    return render('<span class="label label-{label}">{label}</span>', label=label)


def confidence_badge(edge: dict[str, Any] | None) -> Html:
    value = edge.get("confidence") if edge else None
    if value is None:
        return Html("")
    level = "high" if value >= 0.9 else "mid" if value >= 0.75 else "low"
    return render('<span class="conf conf-{level}" title="call resolved with confidence {value}">{value}</span>',
                  level=level, value=f"{value:.2f}")


def short_name(node: Node, project: str, full: bool = False) -> str:
    """How a node is named on a page: a file or folder by its path, a
    definition by its name within its file (its relative qualified name when
    full), anything else by its own name."""
    relative = relative_name(node["qualified_name"], project)
    if node["label"] == "File" and node.get("file_path"):
        return str(node["file_path"])
    if node["label"] == "Folder":
        return relative.removeprefix("__folder__::")
    return relative if full else display_name(node, project)


def node_link(node: Node, project: str, full: bool = False) -> Html:
    """A link to a node's page, named as short_name says."""
    text = short_name(node, project, full)
    return render('<a class="node" href="{href}" title="{title}">{text}</a>', href=node_url(node),
                  title=name(relative_name(node["qualified_name"], project)), text=name(text))


def node_row(node: Node, project: str, edge: dict[str, Any] | None = None, full: bool = False) -> Html:
    """One node of a list: its link, kind, confidence of the edge that
    reached it, and file:line."""
    return render('<li>{link} {label} {confidence}<span class="loc">{location}</span></li>',
                  link=node_link(node, project, full), label=label_badge(node["label"]),
                  confidence=confidence_badge(edge),
                  location="" if node["label"] == "File" else name(location(node)))


def more_note(more: int, what: str) -> Html:
    if not more:
        return Html("")
    return render('<p class="more">… {count} more {what} not listed</p>', count=f"{more:,}", what=what)


def listing(title: str, section_id: str, found: Listing, project: str, empty: str, what: str) -> Html:
    rows = join(node_row(entry["node"], project, entry["edge"]) for entry in found.entries)
    total = len(found.entries) + found.more
    return render('<section id="{id}" class="links"><h2>{title} <span class="count">{count}</span></h2>'
                  "{body}{more}</section>", id=section_id, title=title, count=f"{total:,}",
                  body=render('<ul class="nodes">{rows}</ul>', rows=rows) if found.entries
                  else render('<p class="none">{empty}</p>', empty=empty),
                  more=more_note(found.more, what))


def table(header: Sequence[str], rows: Iterable[Sequence[Any]], css: str = "") -> Html:
    head = join(render("<th>{cell}</th>", cell=cell) for cell in header)
    body = join(render("<tr>{cells}</tr>", cells=join(render("<td>{cell}</td>", cell=cell) for cell in row))
                for row in rows)
    return render('<table class="{css}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>',
                  css=css, head=head, body=body)


# ---------------------------------------------------------------------------
# Pages


def project_page(facts: ProjectFacts) -> Html:
    project = facts.project
    counts = table(("Label", "Nodes"), [(label, f"{n:,}") for label, n in facts.node_counts.items()], "counts")
    edges = table(("Edge type", "Edges"), [(kind, f"{n:,}") for kind, n in facts.edge_counts.items()], "counts")
    entry_points = join(
        render('<li><a class="node" href="{href}">{text}</a></li>',
               href=url("/node", name=entry if "::" in entry else entry + "::__file__"), text=name(entry))
        for entry in facts.entry_points)
    routes = table(("Method", "Path", "Handler"), [
        (route.method, name(route.path),
         join((node_link(handler, project, full=True) for handler in route.handlers), ", ") or "-")
        for route in facts.routes], "routes")
    files = table(("File", "Definitions", "Calls", "Called"), [
        (render('<a class="node" href="{href}">{path}</a>',
                href=url("/node", qn=f"{project}::{path}::__file__"), path=name(path)),
         f"{definitions:,}", f"{made:,}", f"{called:,}")
        for path, definitions, made, called in facts.largest_files], "files")
    content = render(
        '<h1>{project}</h1><p class="summary">{languages}</p>'
        '<div class="columns"><section><h2>Nodes</h2>{counts}</section>'
        "<section><h2>Edges</h2>{edges}</section></div>"
        "<section><h2>Entry points</h2>{entry_points}</section>"
        '<section id="routes"><h2>Routes <span class="count">{route_total}</span></h2>{routes}{routes_more}</section>'
        '<section id="files"><h2>Largest files</h2><p class="hint">by definitions plus the calls they make and '
        "receive; locale, migration, generated and vendored files left out</p>{files}{files_more}</section>",
        project=name(project), languages=", ".join(facts.languages) or "no source files",
        counts=counts, edges=edges,
        entry_points=render('<ul class="nodes">{items}</ul>', items=entry_points) if facts.entry_points
        else Html('<p class="none">No main functions, __main__.py or manage.py files.</p>'),
        route_total=f"{facts.route_total:,}",
        routes=routes if facts.routes else Html('<p class="none">No routes.</p>'),
        routes_more=more_note(facts.route_total - len(facts.routes), "routes"),
        files=files, files_more=more_note(facts.file_total - len(facts.largest_files), "files"))
    return layout(project, project, content, page="project")


def search_results(facts: SearchFacts) -> Html:
    """The result list alone: the search page's body, and what the search box
    shows as you type."""
    if facts.error:
        return render('<p class="error">{error}</p>', error=facts.error)
    if not facts.results:
        return Html('<p class="none">No matching nodes.</p>')
    rows = join(node_row(node, facts.project, full=True) for node in facts.results)
    more = render('<p class="more">the first {n} matches; narrow the search for the rest</p>',
                  n=len(facts.results)) if facts.more else Html("")
    return render('<ol class="nodes results">{rows}</ol>{more}', rows=rows, more=more)


def search_page(facts: SearchFacts) -> Html:
    options = join(render('<option value="{value}"{selected}>{text}</option>', value=value, text=value or "any label",
                          selected=Html(" selected") if (facts.label or "") == value else Html(""))
                   for value in ("", *NODE_LABELS))
    content = render(
        '<h1>Search</h1><form class="search-form" action="/search" method="get" id="search-form">'
        '<label>Name <input type="search" name="q" value="{query}" autocomplete="off" spellcheck="false"></label>'
        '<label>Label <select name="label">{options}</select></label>'
        '<label>Pattern <input type="text" name="pattern" value="{pattern}" placeholder="regular expression" '
        'spellcheck="false"></label><button type="submit">Search</button></form>'
        '<div id="results">{results}</div>',
        query=facts.query, options=options, pattern=facts.pattern or "", results=search_results(facts))
    return layout(f"search {facts.query}", facts.project, content, query=facts.query)


def source_section(facts: NodeFacts, all_lines: bool) -> Html:
    node = facts.node
    if facts.body is None:
        note = facts.body_note or "No source: this node has no file."
        return render('<section class="code"><p class="none">{note}</p></section>', note=note)
    lines = facts.body.split("\n")
    cut = ""
    if not all_lines and len(lines) > HIGHLIGHT_LINE_LIMIT:
        cut = render('<p class="more">… {n} more lines; <a href="{href}">show all {total}</a></p>',
                     n=f"{len(lines) - HIGHLIGHT_LINE_LIMIT:,}", total=f"{len(lines):,}",
                     href=url("/node", qn=node["qualified_name"], lines="all"))
        lines = lines[:HIGHLIGHT_LINE_LIMIT]
    note = render('<p class="note">{note}</p>', note=facts.body_note) if facts.body_note else Html("")
    return render('<section class="code">{note}{code}{cut}</section>', note=note,
                  code=highlighted("\n".join(lines), node["file_path"], facts.body_start), cut=cut)


def node_page(facts: NodeFacts, all_lines: bool = False) -> Html:
    node, project = facts.node, facts.project
    relative = relative_name(node["qualified_name"], project)
    where = Html("")
    if node.get("file_path"):
        container = facts.container
        in_file = render(' in <a class="node" href="{href}">{path}</a>', href=node_url(container),
                         path=name(node["file_path"])) if container and container["label"] == "File" else Html("")
        anchor = f"#L-{node['line_start']}" if node.get("line_start") else ""
        where = render('<p class="where"><a href="{anchor}">{location}</a>{in_file}</p>', anchor=anchor or "#",
                       location=name(location(node)), in_file=in_file)
    elif facts.container is not None:
        where = render('<p class="where">in {link}</p>', link=node_link(facts.container, project, full=True))

    sections = [
        listing("Callers", "callers", facts.callers, project, "Nothing calls it.", "callers"),
        listing("Callees", "callees", facts.callees, project, "It calls nothing in the graph.", "callees"),
    ]
    if facts.routes.entries or node["label"] == "Route":
        title = "Handlers" if node["label"] == "Route" else "Routes"
        sections.append(listing(title, "routes", facts.routes, project, "None.", title.lower()))
    if facts.contents.entries:
        sections.append(listing("Contains", "contents", facts.contents, project, "Nothing.", "nodes"))
    if node.get("file_path"):
        sections.append(listing("Tests", "tests", facts.tests, project, "No test file is linked to its file.",
                                "test files"))
        sections.append(listing("Changed with", "co-changed", facts.co_changed, project,
                                "No file changed with its file in the history.", "files"))
    similar_total = len(facts.similar.entries) + facts.similar.more
    if similar_total:
        rows = join(node_row(entry["node"], project, full=True) for entry in facts.similar.entries)
        sections.append(render(
            '<section id="similar" class="links"><details><summary><h2>Similar names '
            '<span class="count">{count}</span></h2></summary><ul class="nodes">{rows}</ul>{more}</details></section>',
            count=f"{similar_total:,}", rows=rows, more=more_note(facts.similar.more, "similar names")))

    svg, left_out = svg_picture(facts.picture, project, node_url)
    picture_note = render('<p class="more">… {n} more neighbours not drawn</p>', n=f"{left_out:,}") if left_out \
        else Html("")
    path_form = render(
        '<form class="path-form" action="/path" method="get"><input type="hidden" name="from" value="{source}">'
        '<label>Call path from here to <input type="text" name="to" placeholder="name" spellcheck="false"></label>'
        '<button type="submit">Find</button></form>', source=node["qualified_name"])
    content = render(
        '<div class="node-head">{label}<h1>{title}</h1><p class="qn">{relative}</p>{where}</div>'
        '<div class="node-grid">{source}<aside class="side">{sections}</aside></div>'
        '<section id="picture" class="picture"><h2>Neighbourhood</h2><p class="hint">calls, routes, tests and '
        "co-changes one step away; click a box to go there</p>{svg}{picture_note}</section>{path_form}",
        label=label_badge(node["label"]), title=name(short_name(node, project)), relative=name(relative),
        where=where, source=source_section(facts, all_lines), sections=join(sections), svg=svg,
        picture_note=picture_note, path_form=path_form)
    return layout(short_name(node, project), project, content)


def path_page(project: str, source: str = "", target: str = "", facts: PathFacts | None = None,
              problem: Html | None = None) -> Html:
    form = render(
        '<form class="path-form" action="/path" method="get">'
        '<label>From <input type="text" name="from" value="{source}" spellcheck="false" required></label>'
        '<label>To <input type="text" name="to" value="{target}" spellcheck="false" required></label>'
        '<button type="submit">Find the call path</button></form>', source=source, target=target)
    body = problem or Html("")
    if facts is not None:
        if not facts.entries:
            body = render('<p class="none">No path from {a} to {b} within {n} steps along calls, routes, tests '
                          "and co-changes.</p>", a=node_link(facts.source, project, full=True),
                          b=node_link(facts.target, project, full=True), n=facts.max_depth)
        else:
            steps = join(render('<li>{row}</li>', row=node_row_inline(entry, project)) for entry in facts.entries)
            svg, _ = svg_picture(facts.entries, project, node_url)
            body = render('<ol class="nodes path">{steps}</ol><section class="picture">{svg}</section>',
                          steps=steps, svg=svg)
    return layout("path", project, render("<h1>Call path</h1>{form}{body}", form=form, body=body), page="path")


def node_row_inline(entry: Entry, project: str) -> Html:
    edge = entry["edge"]
    via = render('<span class="via">{kind}</span> {confidence}', kind=edge["edge_type"],
                 confidence=confidence_badge(edge)) if edge else Html('<span class="via">start</span>')
    node = entry["node"]
    return render('{via} {link} {label} <span class="loc">{location}</span>', via=via,
                  link=node_link(node, project, full=True), label=label_badge(node["label"]),
                  location=name(location(node)))


def run_report(run: IndexRun) -> Html:
    """The line of the explorer's last index run, and the files it skipped."""
    line = render('<p class="note" id="last-run">{line}</p>', line=run.line)
    if not run.skipped:
        return line
    rows = join(render('<li><code>{path}</code> <span class="note">{reason}</span></li>',
                       path=name(file["path"]), reason=file["reason"]) for file in run.skipped)
    total = len(run.skipped) + run.more_skipped
    return render('{line}<p class="note">It skipped {count}, which could not be read:</p>'
                  '<ul class="skipped" id="skipped">{rows}</ul>{more}',
                  line=line, count="1 file" if total == 1 else f"{total:,} files", rows=rows,
                  more=more_note(run.more_skipped, "files"))


def changes_page(facts: ChangeFacts, last_run: IndexRun | None, running: bool) -> Html:
    if not facts.indexed:
        status = Html('<p class="none">This repository has no index yet.</p>')
    elif facts.changes:
        status = table(("Change", "Path"), [(c["change_type"], name(c["path"])) for c in facts.changes], "changes")
    else:
        status = Html('<p class="none">No source file was added, modified or deleted since the index.</p>')
    button = "Indexing…" if running else ("Re-index" if facts.indexed else "Index")
    run = run_report(last_run) if last_run else Html("")
    content = render(
        '<h1>Changes since the index</h1>{status}{run}'
        '<form method="post" action="/index" class="index-form"><button type="submit"{disabled}>{button}</button> '
        '<span class="hint">indexes the repository again, as mivora index does</span></form>',
        status=status, run=run, button=button, disabled=Html(" disabled") if running else Html(""))
    return layout("changes", facts.project, content, page="changes")


def not_found_page(project: str, message: str, nearest: Sequence[str] = ()) -> Html:
    suggestions = join(render('<li><a class="node" href="{href}">{text}</a></li>', href=url("/node", name=near),
                              text=name(near)) for near in nearest)
    content = render('<h1>Not found</h1><p class="error">{message}</p>{nearest}', message=message,
                     nearest=render("<p>Nearest names:</p><ul>{items}</ul>", items=suggestions) if nearest
                     else Html(""))
    return layout("not found", project, content)


def ambiguous_page(project: str, problem: AmbiguousNode) -> Html:
    rows = join(render('<li><a class="node" href="{href}">{text}</a> {label} <span class="loc">{loc}</span></li>',
                       href=url("/node", qn=c["qualified_name"]),
                       text=name(relative_name(c["qualified_name"], project)), label=label_badge(c["label"]),
                       loc=name(location(c)))
                   for c in problem.candidates)
    more = more_note(problem.total - len(problem.candidates), "nodes")
    content = render('<h1>Which one?</h1><p>{count} nodes are named {name}:</p><ul class="nodes">{rows}</ul>{more}',
                     count=problem.total, name=name(problem.name), rows=rows, more=more)
    return layout("which one?", project, content)


def message_page(project: str, title: str, message: str, index_button: bool = False) -> Html:
    button = Html('<form method="post" action="/index" class="index-form"><button type="submit">Index</button>'
                  "</form>") if index_button else Html("")
    return layout(title, project, render('<h1>{title}</h1><p class="error">{message}</p>{button}',
                                         title=title, message=message, button=button))


__all__ = ["ambiguous_page", "changes_page", "escape", "message_page", "node_page", "not_found_page",
           "path_page", "project_page", "search_page", "search_results"]

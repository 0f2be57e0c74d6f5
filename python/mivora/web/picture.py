"""The call-graph picture of a page: the command's capped DOT picture,
drawn by Graphviz into SVG whose nodes link to their node pages, made fit
to sit inside an HTML page."""

from __future__ import annotations

import re
from typing import Any, Callable

from ..dot import GraphvizFailed, GraphvizMissing, draw, trace_dot
from .html import Html

# What Graphviz writes before the <svg> element (the XML declaration, the
# doctype) and the comments inside it, which repeat names: none of it belongs
# in an HTML page.
PROLOG = re.compile(r"\A.*?(?=<svg\b)", re.S)
COMMENT = re.compile(r"<!--.*?-->", re.S)


def svg_picture(entries: list[dict[str, Any]], project: str, link: Callable[[dict[str, Any]], str]) -> tuple[Html, int]:
    """The inline SVG of trace entries (mivora._graph's), and how many nodes
    were left out of it. A picture that cannot be drawn is a short note."""
    picture = trace_dot(entries, project, "neighbourhood", link=link)
    try:
        svg = draw(picture.dot, "svg").decode("utf-8", "replace")
    except (GraphvizMissing, GraphvizFailed, OSError) as error:
        from .html import render

        return render('<p class="note">No picture: {error}</p>', error=str(error)), picture.left_out
    # Graphviz escapes the text it writes into the SVG (labels, tooltips,
    # links); what is cut here only repeats it.
    svg = COMMENT.sub("", PROLOG.sub("", svg, count=1))
    return Html(svg.replace("<svg ", '<svg class="graph" role="img" ', 1)), picture.left_out

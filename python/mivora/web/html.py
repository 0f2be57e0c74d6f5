"""Building HTML from trusted templates and untrusted values: every value is
escaped on its way in unless it is already Html (made here, from escaped
parts), so a symbol name or file path holding markup shows as text."""

from __future__ import annotations

import html
import urllib.parse
from typing import Any, Iterable

from ..text_output import shown


class Html(str):
    """Text that is already HTML and is inserted as it is."""

    __slots__ = ()


def escape(value: Any) -> Html:
    """value as HTML text: Html as it is, anything else converted to str and
    escaped (quotes too, so that it is safe inside an attribute)."""
    if isinstance(value, Html):
        return value
    return Html(html.escape(str(value), quote=True))


def name(value: str) -> Html:
    """A symbol name or file path for display: control characters and
    bidirectional overrides written as escapes (\\u202e), as the command
    shows them, then HTML-escaped."""
    return escape(shown(value))


def render(template: str, **values: Any) -> Html:
    """template (a constant of this package, never outside text) with each
    {field} replaced by its value escaped."""
    return Html(template.format(**{key: escape(value) for key, value in values.items()}))


def join(parts: Iterable[Any], separator: str = "") -> Html:
    """The parts escaped and joined; the separator is a constant."""
    return Html(separator.join(escape(part) for part in parts))


def url(path: str, **query: Any) -> str:
    """A link to one of the explorer's own pages, the query values encoded;
    None values left out. Escape it (render does) when it goes into HTML."""
    pairs = [(key, str(value)) for key, value in query.items() if value is not None]
    return path + ("?" + urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote) if pairs else "")

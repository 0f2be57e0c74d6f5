"""Source lines as highlighted HTML (Pygments), with line numbers that link
to themselves."""

from __future__ import annotations

import functools
import os

from pygments import highlight  # type: ignore[import-untyped,unused-ignore]
from pygments.formatters import HtmlFormatter  # type: ignore[import-untyped,unused-ignore]
from pygments.lexer import Lexer  # type: ignore[import-untyped,unused-ignore]
from pygments.lexers import get_lexer_for_filename  # type: ignore[import-untyped,unused-ignore]
from pygments.lexers.special import TextLexer  # type: ignore[import-untyped,unused-ignore]
from pygments.util import ClassNotFound  # type: ignore[import-untyped,unused-ignore]

from .html import Html

# Lines highlighted on a page unless all are asked for: Pygments takes about
# a tenth of a millisecond a line, and a page should come back at once.
HIGHLIGHT_LINE_LIMIT = 600
CSS_CLASS = "source"


@functools.cache
def lexer_for(extension: str) -> Lexer:  # type: ignore[no-any-unimported,unused-ignore]
    try:
        return get_lexer_for_filename("file" + extension, stripnl=False, ensurenl=False)
    except ClassNotFound:
        return TextLexer(stripnl=False, ensurenl=False)


def highlighted(text: str, path: str, first_line: int) -> Html:
    """text (lines of the file at path, the first numbered first_line) as a
    table of line numbers and highlighted code; Pygments escapes the code.
    Each line is the target L-<number>."""
    formatter = HtmlFormatter(linenos="table", linenostart=max(1, first_line), lineanchors="L", anchorlinenos=True,
                              cssclass=CSS_CLASS, wrapcode=True)
    return Html(highlight(text, lexer_for(os.path.splitext(path)[1]), formatter))


@functools.cache
def style_sheet() -> str:
    """The highlighting colours, for the classes highlighted() writes."""
    return str(HtmlFormatter(style="default").get_style_defs(f".{CSS_CLASS}"))

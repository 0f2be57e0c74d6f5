"""Telling a name pattern the module could not compile, which it ignores without a word."""

from __future__ import annotations

import re
from typing import Any, Callable


def ignored_pattern_message(pattern: str, option: str, with_pattern: Any, without_pattern: Callable[[], Any]) -> str | None:
    """The message for a pattern the module ignored, else None. Python's
    expressions are a near-subset of the module's, so only a pattern that
    Python rejects and whose search answered as the unfiltered one
    (without_pattern(), asked only then) is reported as invalid."""
    try:
        re.compile(pattern)
        return None
    except re.error as error:
        reason = str(error)
    if with_pattern == without_pattern():
        return f"invalid regular expression for {option}: {reason}"
    return None

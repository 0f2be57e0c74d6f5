"""What the MCP server takes as a tool's arguments before the tool runs, and
how a refusal reads.

Names, queries and paths are a few KB at most and lists a few hundred
items: a larger argument is refused at once instead of being searched for
(a 5 MB name would take seconds to look up and come back whole in the
error). A text with a lone surrogate (valid JSON, no Unicode) is refused
too. A value that does not fit its parameter gets one short line per
parameter, and an error message quotes at most a few hundred characters of
anything the client sent.
"""

from __future__ import annotations

import json
from typing import Any

from pydantic import ValidationError

from mivora._mcp_stdio import quoted

MAX_TEXT_CHARS = 4096
MAX_LIST_ITEMS = 256
MAX_ARGUMENTS = 64
# The longest error message a tool answers; longer ones are cut.
MAX_MESSAGE_CHARS = 4000
# Of the parameters a value does not fit, how many a refusal names.
PROBLEMS_SHOWN = 5


def _lone_surrogate(text: str) -> str | None:
    for character in text:
        if "\ud800" <= character <= "\udfff":
            return f"U+{ord(character):04X}"
    return None


def _text_problem(place: str, text: str) -> str | None:
    if len(text) > MAX_TEXT_CHARS:
        return f"{place} is {len(text):,} characters long; at most {MAX_TEXT_CHARS:,} are accepted"
    surrogate = _lone_surrogate(text)
    if surrogate is not None:
        return f"{place} holds a lone surrogate ({surrogate}), which is no Unicode character"
    return None


def argument_problem(arguments: dict[str, Any]) -> str | None:
    """Why arguments are refused before anything else looks at them, or None."""
    if len(arguments) > MAX_ARGUMENTS:
        return f"{len(arguments):,} arguments given; a tool takes at most {MAX_ARGUMENTS}"
    stack: list[tuple[str, Any]] = []
    for name, value in arguments.items():
        problem = _text_problem("an argument name", name) if isinstance(name, str) else None
        if problem is not None:
            return problem
        stack.append((quoted(name, 60), value))
    while stack:
        place, value = stack.pop()
        if isinstance(value, str):
            problem = _text_problem(f"argument {place}", value)
            if problem is not None:
                return problem
        elif isinstance(value, list):
            if len(value) > MAX_LIST_ITEMS:
                return f"argument {place} has {len(value):,} items; at most {MAX_LIST_ITEMS} are accepted"
            stack.extend((f"{place}[{i}]", item) for i, item in enumerate(value))
        elif isinstance(value, dict):
            if len(value) > MAX_LIST_ITEMS:
                return f"argument {place} has {len(value):,} fields; at most {MAX_LIST_ITEMS} are accepted"
            for key, item in value.items():
                problem = _text_problem(f"a field name in {place}", key) if isinstance(key, str) else None
                if problem is not None:
                    return problem
                stack.append((f"{place}.{quoted(str(key), 60)}", item))
    return None


def _shown_input(value: Any) -> str:
    try:
        text = json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        text = repr(value)
    return quoted(text, 80)


def _place(location: tuple[int | str, ...]) -> str:
    """A parameter's name and the index within it ("edges.0"), without the
    tags by which a validator names the members of a union ("literal[...]")."""
    parts = [str(part) for part in location
             if isinstance(part, int) or not ("[" in part or "(" in part or part in _TYPE_TAGS)]
    return ".".join(parts) or "arguments"


_TYPE_TAGS = frozenset({"str", "int", "float", "bool", "none", "list", "dict", "literal"})


def validation_message(tool: str, error: ValidationError) -> str:
    """One short line per parameter whose value does not fit: its name, what
    it takes and (briefly) what it got; a value that fits none of a
    parameter's choices named once."""
    problems: dict[str, str] = {}
    for problem in error.errors():
        place = _place(problem["loc"])
        if place in problems:
            continue  # another member of the same union
        got = "" if problem["type"] == "missing" else f" (got {_shown_input(problem.get('input'))})"
        problems[place] = f"{place}: {problem['msg']}{got}"
    shown = list(problems.values())[:PROBLEMS_SHOWN]
    if len(problems) > PROBLEMS_SHOWN:
        shown.append(f"… and {len(problems) - PROBLEMS_SHOWN} more")
    return f"invalid arguments for {tool}: " + "; ".join(shown)


def short_message(message: str, arguments: dict[str, Any]) -> str:
    """message with every long text of the arguments it repeats shortened,
    and cut to MAX_MESSAGE_CHARS."""
    texts = [value for value in arguments.values() if isinstance(value, str) and len(value) > 200]
    for text in sorted(texts, key=len, reverse=True):
        message = message.replace(text, quoted(text))
    return quoted(message, MAX_MESSAGE_CHARS)

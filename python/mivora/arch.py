"""The overview `mivora arch` prints: what a repository holds, and its files
and directories ranked by what matters to a reader (the definitions they
hold and the calls they make and receive), with locale, migration, generated
and vendored files set aside unless asked for.

The weights of files come from mivora._graph.file_weights (definitions and
calls counted in C++); entry points and routes from the module's search. On
a repository of the size of a large web framework (45,000 nodes, 80,000
calls among 800,000 edges) both take a few tenths of a second.
"""

from __future__ import annotations

import os
import re
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

from . import text_output as out
from .retry import while_locked

TOP_FILES = 20
TOP_DIRECTORIES = 10
ENTRY_POINTS_SHOWN = 10
ALL_NODES = 2**32 - 1
ENTRY_FILE_NAMES = frozenset({"__main__.py", "manage.py"})

# Files a reader rarely wants first: translations, schema migrations, and
# code that was generated or copied in from elsewhere.
VENDORED_DIRECTORIES = frozenset({
    "vendor", "vendors", "vendored", "third_party", "thirdparty", "third-party", "external", "externals",
    "node_modules", "bower_components", "site-packages",
})
GENERATED_DIRECTORIES = frozenset({"generated", "__generated__", "gen-src"})
GENERATED_FILE = re.compile(r"(\.min\.[cm]?js|[.-]bundle\.js|_pb2(_grpc)?\.pyi?|\.pb\.(js|ts)|\.generated\.\w+)$")


def set_aside(path: str) -> str | None:
    """Why a file is left out of the default overview ("locale", "migration",
    "generated", "vendored"), or None for a file to rank."""
    directories = path.split("/")[:-1]
    if "locale" in directories or "locales" in directories:
        return "locale"
    if "migrations" in directories:
        return "migration"
    if GENERATED_FILE.search(path) or GENERATED_DIRECTORIES.intersection(directories):
        return "generated"
    if VENDORED_DIRECTORIES.intersection(directories):
        return "vendored"
    return None


@dataclass
class Weight:
    """What one file, or the files of one directory, hold."""

    name: str
    files: int = 0
    definitions: int = 0
    calls: int = 0  # CALLS edges from its definitions
    called: int = 0  # CALLS edges to its definitions

    @property
    def score(self) -> int:
        return self.definitions + self.calls + self.called

    def add(self, other: Weight) -> None:
        self.files += other.files
        self.definitions += other.definitions
        self.calls += other.calls
        self.called += other.called


@dataclass
class Overview:
    project: str
    summary: str
    languages: list[str]
    routes: int
    entry_points: list[str]  # relative names
    files: list[Weight]  # ranked, those set aside left out unless asked for
    directories: list[Weight]  # ranked likewise
    set_aside: Counter[str] = field(default_factory=Counter)  # files left out, by reason


class StoreUnreadable(Exception):
    """The database's weights cannot be read."""


def weights_of_files(db: str) -> dict[str, tuple[int, int, int]]:
    """{file path: (definitions, calls made, calls received)}, waiting while
    another reader holds the database."""
    from . import _graph

    try:
        return dict(while_locked(_graph.file_weights, db))
    except (FileNotFoundError, RuntimeError) as error:
        text = str(error)
        if "already open" in text:
            text = "the database is in use by another process; try again when it is done"
        raise StoreUnreadable(f"cannot read the calls of {db}: {text}") from None


def ranked(weights: Iterable[Weight]) -> list[Weight]:
    """Most held first; ties in name order."""
    return sorted(weights, key=lambda weight: (-weight.score, weight.name))


def read_overview(db: str, architecture: dict[str, Any], project: str,
                  search: Callable[..., list[dict[str, Any]]], include_set_aside: bool = False) -> Overview:
    """The overview of the database at db. architecture: the module's
    get_architecture document; search(db, query, **filters): the module's
    search_nodes, parsed."""
    files = {path: Weight(path, files=1, definitions=definitions, calls=calls, called=called)
             for path, (definitions, calls, called) in weights_of_files(db).items()}
    routes = len(search(db, "", label="Route", limit=ALL_NODES))
    entry_points = [
        out.relative_name(node["qualified_name"], project).removesuffix("::__file__")
        for node in search(db, "main", label="Function", limit=ALL_NODES) if node["name"] == "main"
    ] + [
        out.relative_name(node["qualified_name"], project).removesuffix("::__file__")
        for name in sorted(ENTRY_FILE_NAMES)
        for node in search(db, name, label="File", limit=ALL_NODES) if node["name"] == name
    ]

    left_out: Counter[str] = Counter()
    shown: list[Weight] = []
    for weight in files.values():
        reason = set_aside(weight.name)
        if reason is not None and not include_set_aside:
            left_out[reason] += 1
        else:
            shown.append(weight)
    directories: dict[str, Weight] = {}
    for weight in shown:
        directory = os.path.dirname(weight.name) or "."
        directories.setdefault(directory, Weight(directory)).add(weight)
    shown_names = {weight.name for weight in shown}
    return Overview(
        project=project,
        summary=str(architecture["summary"]),
        languages=list(architecture["languages"]),
        routes=routes,
        entry_points=sorted(e for e in entry_points if e.split("::")[0] in shown_names),
        files=ranked(shown),
        directories=ranked(directories.values()),
        set_aside=left_out,
    )


def table(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> list[str]:
    """Aligned columns, the first one left-aligned and the counts right-aligned;
    names escaped as shown()."""
    cells = [header] + [(out.shown(row[0]),) + row[1:] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    return ["  " + "  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]).rstrip()
            for row in cells]


def overview_lines(overview: Overview, top_files: int = TOP_FILES, top_directories: int = TOP_DIRECTORIES) -> list[str]:
    entry_points = overview.entry_points[:ENTRY_POINTS_SHOWN]
    if len(overview.entry_points) > len(entry_points):
        entry_points.append(f"… {len(overview.entry_points) - len(entry_points)} more")
    rows = [("project", overview.project), ("graph", overview.summary),
            ("languages", ", ".join(overview.languages) or "-"), ("routes", str(overview.routes))]
    rows += [("entry points" if i == 0 else "", name) for i, name in enumerate(entry_points or ["-"])]
    lines = out.columns(rows)

    directories = overview.directories[:top_directories]
    lines += ["", f"directories by definitions and calls (top {len(directories)} of {len(overview.directories)})"]
    lines += table(("DIRECTORY", "FILES", "DEFINITIONS", "CALLS", "CALLED"),
                   [(d.name, str(d.files), str(d.definitions), str(d.calls), str(d.called)) for d in directories])
    files = overview.files[:top_files]
    lines += ["", f"files by definitions and calls (top {len(files)} of {len(overview.files)})"]
    lines += table(("FILE", "DEFINITIONS", "CALLS", "CALLED"),
                   [(f.name, str(f.definitions), str(f.calls), str(f.called)) for f in files])
    if overview.set_aside:
        counts = ", ".join(f"{count} {reason}" for reason, count in sorted(overview.set_aside.items()))
        lines += ["", f"not shown: {counts} files (--all shows them)"]
    return lines

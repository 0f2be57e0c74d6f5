"""Search across projects: every project database of a directory searched at
once (mivora._graph.search_projects, which ranks as one project's search
does), with the lock wait of the other tools, the check of a name pattern
the search could not compile, and the label that tells apart two projects
of one name."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

from . import _graph
from .project import DATABASE_SUFFIX, recorded_repository
from .name_patterns import ignored_pattern_message
from .retry import LOCKED_MESSAGE, LockWait


class InvalidPattern(ValueError):
    """A name pattern the search could not compile (and so ignored)."""


@dataclass
class ProjectsFound:
    results: list[_graph.ProjectHit] = field(default_factory=list)  # in search order
    failures: list[_graph.DatabaseFailure] = field(default_factory=list)  # the databases not searched
    databases: int = 0  # how many were asked for, those that failed included


def project_databases(directory: str) -> list[str]:
    """The project database files directly in directory, by name."""
    with os.scandir(directory) as entries:
        return sorted(os.path.join(directory, e.name) for e in entries
                      if e.name.endswith(DATABASE_SUFFIX) and e.is_file(follow_symlinks=True))


def search_databases(databases: list[str], query: str, filters: dict[str, Any]) -> _graph.ProjectSearch:
    """search_projects, asked again while some database is held by another
    reader, as the other tools wait out the lock (retry.py): the held ones
    that stay held for LOCK_WAIT_S are reported with the others that failed."""
    wait = LockWait()
    while True:
        found = _graph.search_projects(databases, query, **filters)
        held = any(LOCKED_MESSAGE in failure["error"] for failure in found["failures"])
        if not held or not wait.pause():
            return found


def search_all_projects(directory: str, query: str, option: str = "--pattern", **filters: Any) -> ProjectsFound:
    """Every project database of directory searched with query and filters
    (those of mivora._graph.search_projects). A name pattern that the
    search ignored because it could not compile it raises InvalidPattern,
    its message naming option."""
    databases = project_databases(directory)
    found = search_databases(databases, query, filters)
    pattern = filters.get("name_pattern")
    if pattern is not None:
        message = ignored_pattern_message(
            pattern, option, found["results"],
            lambda: search_databases(databases, query, {**filters, "name_pattern": None})["results"])
        if message is not None:
            raise InvalidPattern(message)
    return ProjectsFound(found["results"], found["failures"], len(databases))


def project_labels(results: list[_graph.ProjectHit]) -> dict[str, str]:
    """{database: what a row of it is labelled by}: its project name, or,
    when databases of two repositories of one name are among the results,
    the repository each indexes (the database file's name when none is
    recorded)."""
    names: dict[str, set[str]] = {}
    for row in results:
        names.setdefault(row["project"], set()).add(row["db_path"])
    labels = {}
    for project, databases in names.items():
        for database in databases:
            labels[database] = project if len(databases) == 1 else (
                recorded_repository(database) or os.path.basename(database)[: -len(DATABASE_SUFFIX)])
    return labels

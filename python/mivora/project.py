"""Where the index of a repository lives: the indexer's project-name rule,
taken from the C++ functions the indexer itself uses."""

from __future__ import annotations

import os

from . import _graph

CACHE_DIR: str = _graph.CACHE_DIR


def repository_root(path: str | os.PathLike[str] | None = None) -> str:
    """The absolute form of a repository path (default: the current directory).

    The indexer names a project by the last component of the path it is
    given, so the tools always hand it an absolute path: "." and "repo/.."
    then name the directory they mean.
    """
    return os.path.abspath(os.fspath(path) if path is not None else os.getcwd())


def project_name(repo: str | os.PathLike[str] | None = None) -> str:
    """The project name index_repository gives the repository at repo."""
    return _graph.project_name(repository_root(repo))


def database_path(repo: str | os.PathLike[str] | None = None) -> str:
    """The database index_repository writes for the repository at repo."""
    return _graph.database_path(repository_root(repo))

"""Where the index of a repository lives: the indexer's project-name rule, in one place."""

from __future__ import annotations

import os

CACHE_DIR = "/tmp/mivora"


def repository_root(path: str | os.PathLike[str] | None = None) -> str:
    """The absolute form of a repository path (default: the current directory).

    The indexer names a project by the last component of the path it is
    given, so the tools always hand it an absolute path: "." and "repo/.."
    then name the directory they mean.
    """
    return os.path.abspath(os.fspath(path) if path is not None else os.getcwd())


def final_component(path: str) -> str | None:
    """The last component of path that is neither empty nor ".", or None
    when that component is ".." or there is none (the indexer's rule)."""
    while path:
        slash = path.rfind("/")
        last = path if slash < 0 else path[slash + 1 :]
        if last and last != ".":
            return None if last == ".." else last
        if slash < 0:
            break
        path = path[:slash]
    return None


def project_name(repo: str | os.PathLike[str] | None = None) -> str:
    """The project name index_repository gives the repository at repo."""
    root = repository_root(repo)
    name = final_component(root)
    return name if name is not None else root


def database_path(repo: str | os.PathLike[str] | None = None) -> str:
    """The database index_repository writes for the repository at repo."""
    return f"{CACHE_DIR}/{project_name(repo).replace('/', '_')}.gstore"

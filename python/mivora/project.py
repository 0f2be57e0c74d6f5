"""Where the package keeps the index of a repository, and the one call that
builds it.

The module mivora_py writes every database into its fixed directory
/tmp/mivora, named by the repository directory's name alone. The package's
tools keep theirs in a cache directory of the user's own (cache_directory)
and name each database after the directory name and a short hash of the
repository's real path, so that two repositories called "app" never share
one. Beside each database lies a small text file naming its repository,
which `mivora projects` shows.
"""

from __future__ import annotations

import hashlib
import os
from typing import Any

from . import _graph

# The module's fixed directory, where mivora_py.index_repository writes.
MODULE_CACHE_DIR: str = _graph.CACHE_DIR

# Overrides the package's cache directory (as --cache-dir does).
CACHE_DIR_VARIABLE = "MIVORA_CACHE_DIR"
DATABASE_SUFFIX = ".gstore"
# Beside <name>.gstore: the real path of the repository it indexes.
REPOSITORY_SUFFIX = ".repo"
# Hex digits of the real path's hash in a database's name.
PATH_HASH_DIGITS = 10


def cache_directory(given: str | os.PathLike[str] | None = None) -> str:
    """The package's cache directory, absolute: given (from --cache-dir),
    else $MIVORA_CACHE_DIR, else $XDG_CACHE_HOME/mivora, else
    ~/.cache/mivora. It is created, private, by the first index run; an
    unsafe one (a symbolic link, another user's, writable by others) is
    refused then."""
    if given is not None and os.fspath(given) != "":
        return os.path.abspath(os.fspath(given))
    from_env = os.environ.get(CACHE_DIR_VARIABLE, "")
    if from_env:
        return os.path.abspath(from_env)
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "mivora")


def repository_root(path: str | os.PathLike[str] | None = None) -> str:
    """The absolute form of a repository path (default: the current directory).

    The indexer names a project by the last component of the path it is
    given, so the tools always hand it an absolute path: "." and "repo/.."
    then name the directory they mean.
    """
    return os.path.abspath(os.fspath(path) if path is not None else os.getcwd())


def project_name(repo: str | os.PathLike[str] | None = None) -> str:
    """The project name the indexer gives the repository at repo."""
    return _graph.project_name(repository_root(repo))


def path_hash(root: str) -> str:
    """A short hash of the real path of root: what tells apart two
    repositories of the same name."""
    real = os.path.realpath(root)
    return hashlib.sha256(os.fsencode(real)).hexdigest()[:PATH_HASH_DIGITS]


def database_path(repo: str | os.PathLike[str] | None = None, cache_dir: str | os.PathLike[str] | None = None) -> str:
    """The package's database of the repository at repo:
    <cache directory>/<project name>-<hash of its real path>.gstore."""
    root = repository_root(repo)
    stem = os.path.basename(_graph.database_path(root))[: -len(DATABASE_SUFFIX)]
    return os.path.join(cache_directory(cache_dir), f"{stem}-{path_hash(root)}{DATABASE_SUFFIX}")


def module_database_path(repo: str | os.PathLike[str] | None = None) -> str:
    """The database mivora_py.index_repository writes for the repository at
    repo, in the module's fixed directory."""
    return _graph.database_path(repository_root(repo))


def repository_record(db_path: str) -> str:
    """The file beside db_path that names its repository."""
    return db_path[: -len(DATABASE_SUFFIX)] + REPOSITORY_SUFFIX if db_path.endswith(DATABASE_SUFFIX) else (
        db_path + REPOSITORY_SUFFIX)


def record_repository(db_path: str, root: str) -> None:
    """Writes the real path of root beside db_path (atomically), for
    `mivora projects`; a failure to write it costs only that listing."""
    record = repository_record(db_path)
    temporary = f"{record}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(os.path.realpath(root) + "\n")
        os.replace(temporary, record)
    except OSError:
        try:
            os.unlink(temporary)
        except OSError:
            pass


def recorded_repository(db_path: str) -> str | None:
    """The repository path recorded beside db_path, or None."""
    try:
        with open(repository_record(db_path), encoding="utf-8", errors="surrogateescape") as record:
            return record.readline().rstrip("\n") or None
    except OSError:
        return None


def index(root: str | os.PathLike[str], *, fast: bool = False, db_path: str | None = None,
          cache: _graph.IndexCache | None = None, workers: int = 0) -> dict[str, Any]:
    """Indexes the repository at root into the package's database (db_path,
    default database_path(root)) and records its repository beside it.

    cache, a mivora._graph.IndexCache, makes a refresh parse only what
    changed. Unreadable and non-UTF-8 files are skipped and listed under
    "skipped" in the answer. Raises RuntimeError (KeyboardInterrupt on
    Ctrl-C) as the indexer does."""
    root = repository_root(root)
    target = db_path if db_path is not None else database_path(root)
    mode = "fast" if fast else "full"
    stats: dict[str, Any]
    if cache is not None:
        stats = dict(cache.index(root, mode, workers=workers, db_path=target))
    else:
        stats = dict(_graph.index_with_workers(root, fast=fast, workers=workers or None, db_path=target))
    if os.path.exists(target):
        record_repository(target, root)
    return stats

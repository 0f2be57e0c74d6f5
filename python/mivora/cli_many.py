"""The commands of mivora over many repositories: index-many, which indexes a
batch of them on a Dask cluster, and search --all-projects, which searches
every project database of a directory (by default the package's cache
directory) at once."""

from __future__ import annotations

import argparse
import json
import os
import time
from collections.abc import Callable
from dataclasses import asdict
from typing import Any

from . import text_output as out
from .cli import emit, fail, note, whole_number
from .project import cache_directory, recorded_repository

CommandMaker = Callable[..., argparse.ArgumentParser]
CLUSTER_MISSING = ('mivora index-many needs the optional dependency distributed: pip install "mivora-py[cluster]" '
                   '(or pip install ".[cluster]" in a checkout)')


# ---------------------------------------------------------------------------
# index-many


def batch_paths(args: argparse.Namespace) -> list[str]:
    """The repositories named by the arguments, the --list file and the
    subdirectories of --parent, in that order."""
    from .batch import child_repositories, listed_repositories

    paths = list(args.repositories)
    try:
        if args.list is not None:
            paths += listed_repositories(args.list)
        if args.parent is not None:
            paths += child_repositories(args.parent)
    except (OSError, UnicodeDecodeError) as error:
        fail(f"cannot read the repositories: {error}")
    if not paths:
        args.parser.error("name repositories: as arguments, with --list FILE or with --parent DIR")
    return paths


def run_index_many(args: argparse.Namespace) -> int:
    from .batch import BatchOptions, Cancelled, ClusterMissing, OutputRefused, output_directory, run_batch
    from .batch_report import ProgressLine, counts_line, summary_lines
    from .batch_task import FAILED

    paths = batch_paths(args)
    options = BatchOptions(output_dir=args.output, cache_dir=args.cache_dir,
                           scheduler=args.scheduler, workers=args.workers, fast=args.fast,
                           skip_unchanged=args.skip_unchanged)
    place = f"databases in {output_directory(options)}"
    if args.scheduler is not None and args.output is None:
        place += " of each worker's machine"
    progress = ProgressLine()
    started = time.monotonic()
    status = 0
    try:
        outcomes = run_batch(paths, options, progress)
    except ClusterMissing:
        fail(CLUSTER_MISSING)
    except OutputRefused as error:
        fail(str(error))
    except Cancelled as cancelled:
        outcomes = cancelled.outcomes
        status = 130
        if cancelled.remote_running:
            note(f"mivora: {cancelled.remote_running} runs already under way on the cluster end on their own, "
                 "each replacing its database whole or not at all")
    except OSError as error:  # the scheduler could not be reached, say
        fail(str(error))
    finally:
        progress.clear()
    if args.json:
        emit(json.dumps([asdict(o) for o in outcomes], ensure_ascii=False))
    else:
        emit(summary_lines(outcomes))
        emit(counts_line(outcomes, time.monotonic() - started, place))
    if status == 130:
        note("mivora: cancelled; the databases finished before it are in place")
        return status
    return 1 if any(o.status == FAILED for o in outcomes) else 0


# ---------------------------------------------------------------------------
# search --all-projects


def search_filters(args: argparse.Namespace) -> dict[str, Any]:
    return {"label": args.label, "limit": args.limit, "name_pattern": args.pattern, "max_degree": args.max_degree,
            "exclude_entry_points": bool(args.no_entry_points), "relationship": args.relationship}


def run_search_all_projects(args: argparse.Namespace) -> int:
    from .project_search import InvalidPattern, project_labels, search_all_projects

    args.reads_graph = False  # no one tree to compare with
    if args.repo is not None or args.db is not None:
        args.parser.error("--all-projects searches every database of --dir; --repo and --db name one")
    directory = args.dir or cache_directory(args.cache_dir)
    if not os.path.isdir(directory):
        fail(f"no such directory: {directory}")
    try:
        found = search_all_projects(directory, args.query, **search_filters(args))
    except InvalidPattern as error:
        fail(str(error))
    except OSError as error:
        fail(f"cannot list {directory}: {error.strerror or error}")
    if found.databases == 0:
        fail(f"no project databases in {directory}; mivora index or mivora index-many writes them")
    for failure in found.failures:
        note(f"not searched: {failure['db_path']}: {failure['error']}")
    if len(found.failures) == found.databases:
        fail(f"none of the {found.databases} databases in {directory} could be searched")
    if args.json:
        results = [{**row, "repository": recorded_repository(row["db_path"])} for row in found.results]
        emit(json.dumps({"results": results, "failures": found.failures}, ensure_ascii=False,
                        separators=(",", ":")))
        return 0
    labels = project_labels(found.results)
    emit(out.columns((labels[row["db_path"]], row["node"]["label"],
                      out.relative_name(row["node"]["qualified_name"], row["project"]), out.location(row["node"]))
                     for row in found.results))
    limit = 50 if args.limit is None else args.limit
    if not found.results:
        note(f"no matching nodes in {found.databases} projects")
    elif len(found.results) == limit:
        note(f"(the first {limit} matches of {found.databases} projects; --limit N shows more)")
    return 0


# ---------------------------------------------------------------------------
# Arguments


def worker_count(text: str) -> int:
    """An argparse type: a whole number from 1 to 1024."""
    return whole_number(text, 1, 1024)


def add_many_project_commands(command: CommandMaker, search: argparse.ArgumentParser) -> None:
    """Adds index-many, and --all-projects and --dir to the search command."""
    sub = command("index-many", run_index_many,
                  "Index many repositories on a Dask cluster, each one task: a local cluster of one worker per "
                  "processor, or an existing one with --scheduler. Shows progress on a terminal and a summary "
                  "at the end; a repository that fails does not stop the others. Ctrl-C cancels the batch. Needs "
                  'the optional dependency distributed: pip install ".[cluster]".',
                  "mivora index-many --parent ~/src --output /shared/mivora", parents=[])
    sub.add_argument("repositories", nargs="*", metavar="REPO", help="repository roots")
    sub.add_argument("--list", metavar="FILE",
                     help="a file naming one repository per line (blank lines and # comments skipped)")
    sub.add_argument("--parent", metavar="DIR", help="index every subdirectory of DIR (hidden ones left out)")
    sub.add_argument("--output", metavar="DIR",
                     help="directory the databases are written into, each replaced whole or not at all and no "
                          "other file of it touched (default: the cache directory); made private if missing, "
                          "refused if it is a symbolic link, another user's or writable by others; on a cluster, "
                          "a shared file system every worker mounts")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on the existing Dask cluster of this scheduler (tcp://host:8786) instead of a "
                          "local one")
    sub.add_argument("--workers", type=worker_count, metavar="N",
                     help="worker processes of the local cluster (default: one per processor); each runs one "
                          "index at a time with its share of the processors")
    sub.add_argument("--fast", action="store_true", help="index as mivora index --fast does")
    sub.add_argument("--skip-unchanged", action="store_true",
                     help="leave a repository whose database in the output directory is current (no source file "
                          "added, modified or deleted since) as it is")
    sub.add_argument("--json", action="store_true", help="print the outcomes as a JSON list instead of the table")

    group = search.add_argument_group("search across projects")
    group.add_argument("--all-projects", action="store_true",
                       help="search every project database of the cache directory (or of --dir) at once; rows "
                            "begin with their project")
    group.add_argument("--dir", metavar="DIR",
                       help="with --all-projects: the directory of databases (default: the cache directory), "
                            "such as an index-many --output")
    one_project = search.get_default("run")

    def run_search(args: argparse.Namespace) -> int:
        if args.all_projects:
            return run_search_all_projects(args)
        if args.dir is not None:
            args.parser.error("--dir goes with --all-projects")
        return int(one_project(args))

    search.set_defaults(run=run_search)

"""Many projects: mivora index-many on a local Dask cluster of one and of two
workers, and mivora search --all-projects over the batch's databases, each
against a baseline measured in the same run.

    .venv/bin/python bench/bench_projects.py [stdlib dir] [repetitions]

The corpus is a copy of the CPython standard library (site-packages, caches
and the few source files that are not UTF-8 left out) dealt into 50 projects: its top-level packages and modules,
largest first, each to the project with the fewest bytes so far, so the
projects come out of similar size, as an organisation's many mid-sized
repositories would. Needs the extra ".[cluster]".

Indexing: the batch's wall time with 1 and 2 workers, against the same 50
repositories indexed one after another in this process (mivora_py, no
cluster): the cluster's overhead, and the scaling from 1 to 2 workers. The
standard library as one repository gives a single worker's rate on one large
repository.

Search: search --all-projects as the command runs it (a new process, the
databases listed, searched in parallel, merged, printed), and
mivora._graph.search_projects alone, against the 50 single-project searches
run one after another in this process (mivora_py.search_nodes on each
database, merged by qualified name). Target: the command under a second.
"""

from __future__ import annotations

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import mivora_py
from mivora import _graph

DEFAULT_STDLIB = "/root/.pyenv/versions/3.12.1/lib/python3.12"
PROJECTS = 50
QUERIES = [("save", {}), ("get", {"label": "Function"}), ("", {"label": "Class", "limit": 200}),
           ("parse", {"relationship": "CALLS"})]
MIVORA = os.path.join(os.path.dirname(sys.executable), "mivora")


def tree_bytes(path: str) -> int:
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def not_copied(directory: str, names: list[str]) -> set[str]:
    """Caches, site-packages, and source files that are not UTF-8 (an index
    run refuses those, and the library holds a few as test data)."""
    left_out = {n for n in names if n in ("__pycache__", "site-packages")}
    for name in names:
        if name.endswith(".py"):
            try:
                with open(os.path.join(directory, name), "rb") as source:
                    source.read().decode("utf-8")
            except UnicodeDecodeError:
                left_out.add(name)
    return left_out


def copy_entry(source: str, destination: str) -> None:
    if os.path.isdir(source):
        shutil.copytree(source, destination, ignore=not_copied)
    elif not not_copied(os.path.dirname(source), [os.path.basename(source)]):
        shutil.copy2(source, destination)


def deal_corpus(stdlib: str, into: str, tag: str) -> list[str]:
    """The standard library's top-level entries dealt into PROJECTS project
    directories of similar size; their paths."""
    entries = [e for e in os.listdir(stdlib) if e not in ("site-packages", "__pycache__")
               and (e.endswith(".py") or os.path.isdir(os.path.join(stdlib, e)))]
    sized = sorted(((tree_bytes(os.path.join(stdlib, e)), e) for e in entries), reverse=True)
    roots = [os.path.join(into, f"{tag}{i:02}") for i in range(PROJECTS)]
    filled = [0] * PROJECTS
    for size, entry in sized:
        target = filled.index(min(filled))
        filled[target] += size
        source = os.path.join(stdlib, entry)
        destination = os.path.join(roots[target], entry)
        os.makedirs(roots[target], exist_ok=True)
        copy_entry(source, destination)
    return roots


def python_files(root: str) -> int:
    return sum(f.endswith(".py") for _, _, files in os.walk(root) for f in files)


def children_cpu() -> float:
    """CPU seconds of the ended child processes (and theirs: the command
    reaps its cluster's workers)."""
    times = os.times()
    return times.children_user + times.children_system


def own_cpu() -> float:
    times = os.times()
    return times.user + times.system


def index_many(roots: list[str], output: str, workers: int) -> tuple[float, float, list[dict[str, object]]]:
    """(wall s, CPU s, outcomes) of one batch."""
    started, cpu = time.monotonic(), children_cpu()
    done = subprocess.run([MIVORA, "index-many", *roots, "--output", output, "--workers", str(workers), "--json"],
                          capture_output=True, text=True)
    elapsed = time.monotonic() - started
    if done.returncode != 0:
        sys.exit(f"index-many failed: {done.stderr}")
    return elapsed, children_cpu() - cpu, json.loads(done.stdout)


def index_in_turn(roots: list[str]) -> tuple[float, float]:
    """(wall s, CPU s) of the repositories indexed one after another here."""
    started, cpu = time.monotonic(), own_cpu()
    for root in roots:
        mivora_py.index_repository(root)
    return time.monotonic() - started, own_cpu() - cpu


def remove_databases(roots: list[str]) -> None:
    for root in roots:
        try:
            os.unlink(_graph.database_path(root))
        except FileNotFoundError:
            pass


def searched_in_turn(databases: list[str], query: str, filters: dict[str, object]) -> list[str]:
    rows = []
    for db in databases:
        rows += [n["qualified_name"] for n in json.loads(mivora_py.search_nodes(db, query, **filters))]
    return sorted(rows, key=lambda name: name.encode())[:int(filters.get("limit", 50))]  # type: ignore[call-overload]


def median_of(repetitions: int, work: object) -> float:
    times = []
    for _ in range(repetitions):
        started = time.perf_counter()
        work()  # type: ignore[operator]
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main() -> None:
    stdlib = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else DEFAULT_STDLIB
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tag = f"benchprojects{os.getpid()}_"
    with tempfile.TemporaryDirectory(prefix="mivora-bench-projects-") as place:
        roots = deal_corpus(stdlib, os.path.join(place, "repos"), tag)
        files = sum(python_files(r) for r in roots)
        print(f"corpus: {PROJECTS} projects, {files} Python files, {tree_bytes(os.path.join(place, 'repos')) >> 20} MB "
              f"({os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f})")

        # ---- indexing ---------------------------------------------------
        whole = os.path.join(place, "whole", f"{tag}stdlib")
        shutil.copytree(stdlib, whole, ignore=not_copied)
        stats = json.loads(mivora_py.index_repository(whole))
        os.unlink(_graph.database_path(whole))
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10
        print(f"one repository, the whole library: {stats['node_count']} nodes, {stats['edge_count']} edges in "
              f"{stats['elapsed_ms']} ms, {python_files(whole) * 3600_000 // max(1, stats['elapsed_ms'])} files/h "
              f"on one index run; this process's peak resident size {peak_mb} MB")

        # Rounds alternate the three, so that drift on a shared machine hits all alike; best of the rounds.
        # CPU seconds say what the work costs whatever else the machine runs meanwhile.
        rounds = max(1, repetitions // 2)
        in_turn_runs: list[tuple[float, float]] = []
        batches: dict[int, list[tuple[float, float, list[dict[str, object]]]]] = {1: [], 2: []}
        for _ in range(rounds):
            in_turn_runs.append(index_in_turn(roots))
            remove_databases(roots)
            for workers in (1, 2):
                output = os.path.join(place, f"out{workers}")
                shutil.rmtree(output, ignore_errors=True)
                batches[workers].append(index_many(roots, output, workers))
        in_turn, in_turn_cpu = min(in_turn_runs)
        print(f"baseline, {PROJECTS} repositories one after another in one process: {in_turn:.1f} s wall, "
              f"{in_turn_cpu:.1f} s CPU (best of {rounds})")
        one_worker = min(run[0] for run in batches[1])
        for workers in (1, 2):
            elapsed, cpu, outcomes = min(batches[workers], key=lambda run: run[0])
            nodes = sum(int(o["nodes"]) for o in outcomes)  # type: ignore[call-overload]
            work_s = sum(int(o["elapsed_ms"]) for o in outcomes) / 1000  # type: ignore[call-overload]
            empty = [str(o["project"]) for o in outcomes if o["status"] == "empty"]
            print(f"index-many --workers {workers}: {elapsed:.1f} s wall ({elapsed / in_turn:.2f}x the baseline, "
                  f"{one_worker / elapsed:.2f}x one worker's speed), {cpu:.1f} s CPU "
                  f"({cpu / in_turn_cpu:.2f}x the baseline's), {PROJECTS * 3600 / elapsed:.0f} repositories/h, "
                  f"{files * 3600 / elapsed:.0f} files/h, {nodes / elapsed:.0f} nodes/s; the index runs sum to "
                  f"{work_s:.1f} s" + (f"; no Python source in {', '.join(empty)}" if empty else ""))
        output = os.path.join(place, "out2")
        database_bytes = sum(os.path.getsize(os.path.join(output, f)) for f in os.listdir(output))
        print(f"databases: {database_bytes >> 20} MB for {files} files "
              f"({database_bytes / tree_bytes(os.path.join(place, 'repos')):.2f}x the corpus bytes)")
        started = time.monotonic()
        done = subprocess.run([MIVORA, "index-many", *roots, "--output", output, "--workers", "2",
                               "--skip-unchanged", "--json"], capture_output=True, text=True, check=True)
        unchanged = sum(o["status"] == "unchanged" for o in json.loads(done.stdout))
        print(f"index-many --workers 2 --skip-unchanged, nothing changed: {time.monotonic() - started:.1f} s, "
              f"{unchanged} repositories unchanged")

        # ---- search -----------------------------------------------------
        databases = sorted(os.path.join(output, f) for f in os.listdir(output))
        print(f"search over {len(databases)} databases (medians of {repetitions}):")
        for query, filters in QUERIES:
            expected = searched_in_turn(databases, query, filters)
            found = _graph.search_projects(databases, query, **filters)  # type: ignore[arg-type]
            if [r["node"]["qualified_name"] for r in found["results"]] != expected:
                sys.exit(f"search_projects disagrees with the searches in turn for {query!r} {filters}")
            baseline = median_of(repetitions, lambda: searched_in_turn(databases, query, filters))
            parallel = median_of(repetitions, lambda: _graph.search_projects(databases, query, **filters))
            options = [f"--{k.replace('_', '-')}={v}" for k, v in filters.items()]
            command = median_of(repetitions, lambda: subprocess.run(
                [MIVORA, "search", "--all-projects", "--dir", output, query, *options],
                capture_output=True, check=True))
            print(f"  {query or '(all)'!r:10} {' '.join(options):22} {len(expected):4} rows  "
                  f"in turn {baseline * 1000:6.1f} ms  search_projects {parallel * 1000:6.1f} ms "
                  f"({parallel / baseline:.2f}x)  command {command * 1000:6.0f} ms")
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

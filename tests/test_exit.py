"""A process that exits while one of its threads is inside a mivora._graph call
(as the MCP server and the web explorer end on shutdown) ends with its own
exit status: no abort, no hang, nothing on its standard error. Under
scripts/sanitize.sh the children run the sanitized modules too, so a read of
memory that exit() has already freed fails these tests as well."""
import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

import mivora._graph as graph

# Modules of the generated repository, and functions in each: every function
# calls into the next module and into one further on, so a traversal reaches
# far and an index run parses for a while.
MODULES, FUNCTIONS = 400, 25
# Threads of the child that run the call, each on databases of its own (a
# database is opened by one call at a time); a process runs one index at a
# time.
THREADS = {"index": 1, "search_projects": 2, "traverse": 2}
# Copies of the database: each searching thread searches two at once.
COPIES = 4
# Children per call, each leaving at another moment of the calls.
EXITS_PER_CALL = 20

# Runs one call after another on each of its daemon threads, and leaves
# once every thread has begun its first call and the delay has passed: with
# status 0 by falling off the end, or with the status given to sys.exit.
# Prints how many of the threads were still alive (in their calls) then.
CHILD = textwrap.dedent("""\
    import sys, threading, time
    import mivora._graph as graph

    call, repo, copies, out, delay, status, threads = sys.argv[1:8]
    copies, threads = copies.split("|"), int(threads)
    start = graph.project_name(repo) + "::m0.py::f0_0"
    CALLS = {
        "index": lambda t, cache: cache.index(repo, db_path=f"{out}.{t}"),
        "search_projects": lambda t, cache: graph.search_projects(copies[t::threads], "f", limit=100000),
        "traverse": lambda t, cache: graph.traverse(copies[t], start, direction="both", depth=100,
                                                     limit=1000000),
    }
    begun = threading.Barrier(threads + 1)

    def loop(t):
        cache = graph.IndexCache()
        begun.wait()
        while True:
            CALLS[call](t, cache)

    workers = [threading.Thread(target=loop, args=(t,), daemon=True) for t in range(threads)]
    for worker in workers:
        worker.start()
    begun.wait()
    time.sleep(float(delay))
    print(sum(worker.is_alive() for worker in workers), flush=True)
    if status != "0":
        sys.exit(int(status))
    """)


def module_source(index):
    lines = []
    for k in range(FUNCTIONS):
        ahead, far = (index + 1) % MODULES, (index + 7) % MODULES
        lines.append(f"def f{index}_{k}(x):\n    return f{ahead}_{k}(x) + f{far}_{(k + 1) % FUNCTIONS}(x)\n\n")
    return "".join(lines)


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """(repository, copies of its database) in a directory of the test's own."""
    base = tmp_path_factory.mktemp("exit")
    repo = base / ("t" + uuid.uuid4().hex[:12])
    repo.mkdir()
    for i in range(MODULES):
        (repo / f"m{i}.py").write_text(module_source(i), encoding="utf-8")
    db = base / "graph.gstore"
    graph.IndexCache().index(str(repo), db_path=str(db))
    copies = []
    for i in range(COPIES):
        copies.append(str(base / f"copy{i}.gstore"))
        shutil.copyfile(db, copies[-1])
    return repo, copies


def child_environment():
    """This process's environment; under scripts/sanitize.sh, with the
    sanitizers' reports sent to the child's standard error, where this test
    sees them (a report at exit may leave the exit status as it was)."""
    env = dict(os.environ)
    for options in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if options in env:
            env[options] += ":log_path=stderr"
    return env


def run_child(call, indexed, out, delay, status):
    repo, copies = indexed
    return subprocess.run([sys.executable, "-c", CHILD, call, str(repo), "|".join(copies), str(out), str(delay),
                           str(status), str(THREADS[call])], capture_output=True, text=True, timeout=120,
                          env=child_environment())


@pytest.mark.parametrize("call", sorted(THREADS))
def test_a_process_ends_cleanly_while_threads_are_inside_calls(call, indexed, tmp_path):
    failures = []
    for run in range(EXITS_PER_CALL):
        status = 3 if run % 2 else 0
        done = run_child(call, indexed, tmp_path / f"run{run}.gstore", delay=0.015 * run, status=status)
        # Every thread was still calling when the process left (none had
        # failed), and the process ended as its script chose.
        if done.stdout.strip() != str(THREADS[call]) or done.returncode != status or done.stderr:
            failures.append((run, done.stdout.strip(), done.returncode, done.stderr[-2000:]))
    assert failures == []

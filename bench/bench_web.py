"""How fast the web explorer's pages come back on Django's source tree.

    .venv/bin/python bench/bench_web.py [repetitions]

Indexes Django's source distribution (downloaded with pip download --no-deps
--no-binary :all: django==5.2.*, as bench_traverse does; MIVORA_BENCH_DJANGO=DIR
uses an unpacked tree instead), starts `mivora serve`'s application under
Uvicorn on a free port of 127.0.0.1, and fetches each page kind (default 20
times) over HTTP. For each it prints the median and 95th percentile, and as
the baseline, measured in the same run, the facts of the same page gathered
by direct calls of the module and mivora._graph in this process (no HTTP,
no query process, no HTML, no highlighting, no picture): their ratio is the
page's own overhead. Target: every page under 200 ms.
"""

from __future__ import annotations

import glob
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from typing import Callable

import mivora_py

from mivora.project import database_path
from mivora.web import facts as F
from mivora.web.app import DirectCalls, create_app

DJANGO = "django==5.2.*"
TARGET_MS = 200.0


def django_tree(workdir: str) -> str:
    given = os.environ.get("MIVORA_BENCH_DJANGO")
    if given:
        return os.path.abspath(given)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--no-deps",
                    "--no-binary", ":all:", DJANGO, "-d", os.path.join(workdir, "sdist")], check=True)
    archive = glob.glob(os.path.join(workdir, "sdist", "*.tar.gz"))[0]
    with tarfile.open(archive) as tar:
        tar.extractall(workdir, filter="data")
    return glob.glob(os.path.join(workdir, "[Dd]jango-5.2*"))[0]


def timed(function: Callable[[], object], repetitions: int) -> list[float]:
    times = []
    for _ in range(repetitions):
        started = time.perf_counter()
        function()
        times.append((time.perf_counter() - started) * 1000)
    return times


def p95(times: list[float]) -> float:
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]


def serve_in_thread(root: str) -> tuple[str, Callable[[], None]]:
    import uvicorn

    from mivora.web.server import listening_socket

    sock = listening_socket(0)
    server = uvicorn.Server(uvicorn.Config(create_app(root), log_level="warning", access_log=False, lifespan="on"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.05)

    def stop() -> None:
        server.should_exit = True
        thread.join(30)

    return f"http://127.0.0.1:{sock.getsockname()[1]}", stop


def fetch(url: str) -> None:
    with urllib.request.urlopen(url, timeout=60) as answer:
        if answer.status != 200:
            raise SystemExit(f"{url}: status {answer.status}")
        answer.read()


def main(argv: list[str]) -> int:
    repetitions = int(argv[0]) if argv else 20
    with tempfile.TemporaryDirectory(prefix="bench_web") as workdir:
        tree = django_tree(workdir)
        root = os.path.join(workdir, "django_web_bench")
        shutil.copytree(tree, root, symlinks=True)
        stats = mivora_py.index_repository(root)
        print(f"corpus  Django ({DJANGO}): {stats}")
        place = F.Place(root, database_path(root))
        calls = DirectCalls()
        project = place.project
        hub = "django/shortcuts.py::get_object_or_404"
        big = "django/db/models/base.py::Model.save"
        view, helper = "django/contrib/flatpages/views.py::flatpage", "django/shortcuts.py::_get_queryset"
        pages: list[tuple[str, str, Callable[[], object]]] = [
            ("project", "/", lambda: F.project_facts(calls, place)),
            ("search", "/search?q=save", lambda: F.search_facts(calls, place, "save")),
            ("search fragment", "/search?q=get_obj&partial=1", lambda: F.search_facts(calls, place, "get_obj")),
            ("node (function)", "/node?" + urllib.parse.urlencode({"qn": f"{project}::{hub}"}),
             lambda: F.node_facts(calls, place, f"{project}::{hub}")),
            ("node (method)", "/node?" + urllib.parse.urlencode({"qn": f"{project}::{big}"}),
             lambda: F.node_facts(calls, place, f"{project}::{big}")),
            ("node (file)", "/node?" + urllib.parse.urlencode({"qn": f"{project}::django/db/models/query.py::__file__"}),
             lambda: F.node_facts(calls, place, f"{project}::django/db/models/query.py::__file__")),
            ("path", "/path?" + urllib.parse.urlencode({"from": view, "to": helper}),
             lambda: F.path_facts(calls, place, view, helper)),
            ("changes", "/changes", lambda: F.change_facts(calls, place)),
        ]
        address, stop = serve_in_thread(root)
        try:
            print(f"{'page':18} {'median ms':>10} {'p95 ms':>8} {'baseline ms':>12} {'ratio':>6}  target")
            worst = 0.0
            for kind, path, baseline in pages:
                fetch(address + path)  # the first fetch of a kind warms its caches
                page_times = timed(lambda: fetch(address + path), repetitions)
                base_times = timed(baseline, repetitions)
                median, base = statistics.median(page_times), statistics.median(base_times)
                worst = max(worst, p95(page_times))
                verdict = "ok" if p95(page_times) < TARGET_MS else "SLOW"
                print(f"{kind:18} {median:10.1f} {p95(page_times):8.1f} {base:12.1f} {median / base:6.2f}  {verdict}")
            # The project page's facts depend on the index alone and are kept
            # per index; the first one after an index run gathers them.
            cold = timed(lambda: F.project_facts(calls, place), 3)
            print(f"project facts gathered anew (once per index): median {statistics.median(cold):.1f} ms")
            print(f"slowest page p95 {worst:.1f} ms (target under {TARGET_MS:.0f} ms)")
        finally:
            stop()
            for suffix in ("", "-journal"):
                try:
                    os.unlink(place.db + suffix)
                except FileNotFoundError:
                    pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

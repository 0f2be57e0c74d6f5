"""What mivora index-many shows: the progress line on a terminal while the
batch runs (tasks done, failed, running; throughput) and the summary table
at its end, with the files each run left out."""

from __future__ import annotations

import sys
import time
from collections.abc import Sequence

from .batch_task import CANCELLED, EMPTY, FAILED, INDEXED, UNCHANGED, Outcome
from .text_output import columns, shown_message

BAR_WIDTH = 24
STATUS_ORDER = (INDEXED, UNCHANGED, EMPTY, FAILED, CANCELLED)
# Skipped files listed under a repository's row; --json lists them all.
SKIPPED_SHOWN = 5


def rate_text(count: int, seconds: float) -> str:
    if seconds <= 0 or count == 0:
        return "- repos/min"
    return f"{count * 60 / seconds:.1f} repos/min"


def progress_text(outcomes: Sequence[Outcome], running: int, total: int, seconds: float) -> str:
    """[######------] 12/50  failed 1  running 2  4.1 repos/min  12 s"""
    done = len(outcomes)
    failed = sum(o.status == FAILED for o in outcomes)
    filled = BAR_WIDTH * done // total if total else BAR_WIDTH
    bar = "#" * filled + "-" * (BAR_WIDTH - filled)
    return (f"[{bar}] {done}/{total}  failed {failed}  running {running}  "
            f"{rate_text(done, seconds)}  {seconds:.0f} s")


class ProgressLine:
    """Redraws one line on standard error when it is a terminal; silent
    otherwise, so that logs and pipes get the summary alone."""

    def __init__(self) -> None:
        self.started = time.monotonic()
        self.shown = sys.stderr.isatty()

    def __call__(self, outcomes: list[Outcome], running: int, total: int) -> None:
        if self.shown:
            line = progress_text(outcomes, running, total, time.monotonic() - self.started)
            sys.stderr.write("\r\x1b[K" + line)
            sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def counts_line(outcomes: Sequence[Outcome], seconds: float, place: str) -> str:
    """"4 indexed, 1 failed in 9.8 s (24.5 repos/min); databases in DIR" """
    parts = [f"{sum(o.status == s for o in outcomes)} {s}" for s in STATUS_ORDER
             if any(o.status == s for o in outcomes)]
    ran = sum(o.status in (INDEXED, UNCHANGED, EMPTY, FAILED) for o in outcomes)
    return f"{', '.join(parts) or 'nothing to index'} in {seconds:.1f} s ({rate_text(ran, seconds)}); {place}"


def skipped_lines(outcome: Outcome) -> list[str]:
    """The files a run left out, a few of them, each with its reason."""
    lines = [f"  skipped {file['path']}: {file['reason']}" for file in outcome.skipped[:SKIPPED_SHOWN]]
    if len(outcome.skipped) > SKIPPED_SHOWN:
        lines.append(f"  ... and {len(outcome.skipped) - SKIPPED_SHOWN} more skipped files (--json lists them)")
    return lines


def summary_lines(outcomes: Sequence[Outcome]) -> list[str]:
    """One row per repository: status, project, nodes, edges, time, and the
    repository; under its row a failure's error and the files it skipped."""
    if not outcomes:
        return []
    header = ("STATUS", "PROJECT", "NODES", "EDGES", "TIME", "REPOSITORY")
    rows = [(o.status, o.project, str(o.nodes) if o.nodes else "-", str(o.edges) if o.edges else "-",
             f"{o.elapsed_ms} ms" if o.elapsed_ms else "-", o.repository) for o in outcomes]
    lines = columns([header, *rows])
    shown = [lines[0]]
    for outcome, line in zip(outcomes, lines[1:]):
        shown.append(line)
        if outcome.error:
            shown.append("  " + shown_message(outcome.error))
        shown += [shown_message(line) for line in skipped_lines(outcome)]
    return shown

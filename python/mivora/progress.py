"""A live elapsed-time line on standard error while a long module call runs.

The module holds the interpreter lock for the whole of an indexing run, so no
Python thread of this process could update the line: a small child process
draws it, and the line is cleared when the call returns.
"""

from __future__ import annotations

import subprocess
import sys
from types import TracebackType

TICKER = r"""
import os, sys, time
label, parent, start = sys.argv[1], os.getppid(), time.monotonic()
while os.getppid() == parent:
    sys.stderr.write(f"\r\x1b[K{label} {time.monotonic() - start:.1f} s")
    sys.stderr.flush()
    time.sleep(0.1)
"""


class ElapsedLine:
    """Context manager: shows "{label} 12.3 s" on a terminal, nothing otherwise."""

    def __init__(self, label: str) -> None:
        self.label = label
        self.child: subprocess.Popen[bytes] | None = None

    def __enter__(self) -> ElapsedLine:
        if sys.stderr.isatty():
            try:
                self.child = subprocess.Popen([sys.executable, "-c", TICKER, self.label], stdin=subprocess.DEVNULL)
            except OSError:
                self.child = None
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if self.child is None:
            return
        self.child.terminate()
        self.child.wait()
        sys.stderr.write("\r\x1b[K")
        sys.stderr.flush()

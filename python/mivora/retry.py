"""Waiting out another reader's brief hold on a project database.

A database is open in one connection at a time: the module takes an
exclusive lock when it opens one and fails at once when another connection
holds it. Readers hold it only for the length of one call, so every client
in this package retries a call that met the lock, with a short jittered
back-off, for at most LOCK_WAIT_S seconds before reporting it.
"""

from __future__ import annotations

import random
import time
from typing import Callable, TypeVar

LOCKED_MESSAGE = "Database already open. Cannot acquire lock."
# An index run in progress: waiting a few milliseconds would not end it.
BUSY_PREFIX = "Pipeline busy"

LOCK_WAIT_S = 5.0
FIRST_DELAY_S = 0.005
LONGEST_DELAY_S = 0.1

T = TypeVar("T")


def is_locked(error: BaseException) -> bool:
    """Whether error is the module's report of a database another connection holds."""
    text = str(error)
    return isinstance(error, RuntimeError) and LOCKED_MESSAGE in text and not text.startswith(BUSY_PREFIX)


class LockWait:
    """The pauses between tries of a call that met the lock, for at most
    LOCK_WAIT_S from its creation."""

    def __init__(self) -> None:
        self.deadline = time.monotonic() + LOCK_WAIT_S
        self.delay = FIRST_DELAY_S

    def pause(self) -> bool:
        """Sleeps before the next try; False, at once, when the time is up."""
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            return False
        # Jitter keeps readers that met the lock together from retrying in step.
        time.sleep(min(remaining, random.uniform(self.delay / 2, self.delay)))
        self.delay = min(self.delay * 2, LONGEST_DELAY_S)
        return True


def while_locked(function: Callable[..., T], *args: object, **kwargs: object) -> T:
    """function(*args, **kwargs), called again while it fails only because the
    database is held elsewhere; after LOCK_WAIT_S the lock error is raised."""
    wait = LockWait()
    while True:
        try:
            return function(*args, **kwargs)
        except RuntimeError as error:
            if not is_locked(error) or not wait.pause():
                raise

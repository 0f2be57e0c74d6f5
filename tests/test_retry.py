"""Waiting out a database held by another reader: which failures are retried, and for how long."""

import pytest

from mivora import retry
from mivora.retry import while_locked

LOCKED = "Store error: Database already open. Cannot acquire lock."


def failing(message, times):
    """A function that raises RuntimeError(message) times times, then answers;
    and the list of its calls."""
    calls = []

    def function(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) <= times:
            raise RuntimeError(message)
        return "answer"

    return function, calls


def test_a_brief_lock_is_waited_out():
    function, calls = failing(LOCKED, 3)
    assert while_locked(function, "db", limit=5) == "answer"
    assert calls == [(("db",), {"limit": 5})] * 4


@pytest.mark.parametrize("message", [
    "Pipeline busy — another index is running",
    "Pipeline busy — shop is being indexed by another process (Database already open. Cannot acquire lock.)",
    "Store error: file is not a database",
    "IO error: No such file or directory (os error 2)",
])
def test_other_failures_are_reported_at_once(message):
    function, calls = failing(message, 1)
    with pytest.raises(RuntimeError) as raised:
        while_locked(function)
    assert str(raised.value) == message and len(calls) == 1


def test_a_lock_that_stays_is_reported(monkeypatch):
    monkeypatch.setattr(retry, "LOCK_WAIT_S", 0.3)
    function, calls = failing(LOCKED, 10**9)
    with pytest.raises(RuntimeError, match="Cannot acquire lock"):
        while_locked(function)
    assert len(calls) >= 4  # backed off, not given up at the first failure

"""Turns at work: of the many threads that sync runs into a database (most
of them waiting for the commit that carries their run), only a few plan,
read and build at once; a thread gives its turn back while it waits.

The work is Python's, so it holds the GIL, and so does the committer
between its statements. With every thread whose commit just ended at
work at once (a hundred and more), the committer waited for the GIL
behind all of them after each statement, and commits and work took
turns instead of overlapping (docs/benchmark.md, "Settings chosen by
measurement")."""

import threading
from contextlib import contextmanager

_held = threading.local()  # the Turns whose turn this thread holds, if any


class Turns:
    """At most `count` threads at work at once."""

    def __init__(self, count: int):
        self._free = threading.Semaphore(count)

    @contextmanager
    def taken(self):
        """Work in a turn of its own, waited for."""
        self._free.acquire()
        _held.turns = self
        try:
            yield
        finally:
            _held.turns = None
            self._free.release()


@contextmanager
def waiting():
    """A wait that gives back the turn this thread holds (if any) while it
    lasts, and takes a turn again after it."""
    turns = getattr(_held, "turns", None)
    if turns is None:
        yield
        return
    _held.turns = None
    turns._free.release()
    try:
        yield
    finally:
        turns._free.acquire()
        _held.turns = turns

"""Writes that lose a race, and answers that are lost, are tried again.

MLflow's stores look a row up and then insert it, so two syncs that write
the same tag or latest value of one run at once can have one insert refused
by the database's key; a database may end one of two transactions that wait
on each other; a busy server may drop a connection without an answer. Every
write the engine sends may be repeated (a tag set again to its value, a
sample MLflow keeps once, a run made twice settled as if another sync had
made it), so trying again a moment later is safe."""

import random
import time

ATTEMPTS = 5


def another_attempt(attempt: int) -> bool:
    """Whether attempt `attempt` (from 0) of a write that lost a race may be
    followed by another; waits a moment before it if so."""
    if attempt + 1 >= ATTEMPTS:
        return False
    time.sleep(random.uniform(0.05, 0.1) * 2**attempt)
    return True


def first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]

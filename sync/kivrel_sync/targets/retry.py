"""Writes that lose a race, and answers that are lost, are tried again.

MLflow's stores look a row up and then insert it, so two syncs that write
the same tag or latest value of one run at once can have one insert refused
by the database's key; a database may end one of two transactions that wait
on each other; a busy server may drop a connection without an answer. Every
write the engine sends may be repeated (a tag set again to its value, a
sample MLflow keeps once, a run made twice settled as if another sync had
made it), so trying again a moment later is safe."""

import random
import re
import time

PASSING = re.compile(r"UniqueViolation|duplicate key value|UNIQUE constraint failed|Duplicate entry"
                     r"|deadlock detected|Deadlock found|could not serialize access|database is locked"
                     r"|Connection aborted|RemoteDisconnected|Connection reset by peer")
ATTEMPTS = 5


def worth_another_attempt(error: BaseException, attempt: int) -> bool:
    """Whether `error` is worth another attempt; waits before it if so."""
    if attempt + 1 >= ATTEMPTS or not PASSING.search(str(error)):
        return False
    time.sleep(random.uniform(0.05, 0.1) * 2**attempt)
    return True


def first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]

"""Ids for the runs a sync makes in a database: the store's where it can be
kept, else a new one, time-ordered.

MLflow names a run by 32 hex digits and says nothing of their order; its own
store draws them at random (uuid4). Six of its indexes begin with the run's
id (the runs' key, the run-id index of params, of tags and of latest values,
and two of metrics'), so random ids put each new run's rows on pages all
over each index, and a commit of a hundred runs rewrites and journals
thousands of them. Ids that grow with time (the layout of RFC 9562's version 7: 48 bits
of Unix milliseconds, a 12-bit sequence within the millisecond, 62 random
bits) put new runs at the right edge of those indexes instead
(docs/benchmark.md, "Settings chosen by measurement"). kivrel.Run draws its
ids in the same layout, so that the ids a database keeps are ordered too.

They are as unique as uuid4's for any use a store sees (74 random or
sequenced bits a millisecond), and they tell only the time of the sync, which
the run's start time tells anyway."""

import re
import secrets
import threading
import time

_lock = threading.Lock()
_last_ms = 0
_sequence = 0


def _next_stamp() -> tuple[int, int]:
    """(milliseconds, sequence), strictly increasing within the process,
    also where the clock steps back or a millisecond's 4,096 are used up."""
    global _last_ms, _sequence
    with _lock:
        now = time.time_ns() // 1_000_000
        if now > _last_ms:
            _last_ms, _sequence = now, 0
        else:
            _sequence += 1
            if _sequence > 0xFFF:
                _last_ms, _sequence = _last_ms + 1, 0
        return _last_ms, _sequence


def new_run_id() -> str:
    ms, sequence = _next_stamp()
    random_bits = int.from_bytes(secrets.token_bytes(8), "big") & ((1 << 62) - 1)
    value = ((ms & ((1 << 48) - 1)) << 80) | (0x7 << 76) | (sequence << 64) | (0b10 << 62) | random_bits
    return f"{value:032x}"


# What MLflow takes for a run id (its _validate_run_id) within the 32
# characters of its run-id columns.
_KEEPABLE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,31}")
_UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def kept_run_id(source_run_id: str) -> str | None:
    """The id a run of the store keeps in a database: its own (kivrel.Run's
    and MLflow's are 32 hex digits); a UUID text's 32 hex digits, the same
    UUID in MLflow's layout; None for an id no run-id column can hold."""
    if _UUID_TEXT.fullmatch(source_run_id):
        return source_run_id.replace("-", "")
    return source_run_id if _KEEPABLE.fullmatch(source_run_id) else None

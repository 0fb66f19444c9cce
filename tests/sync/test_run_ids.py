"""The ids a sync gives the runs it makes in a database: ids MLflow takes,
never twice the same, in the order they were made whatever the clock does
(the indexes that begin with the run's id take new runs at their end)."""

import itertools
import threading

import pytest
from mlflow.utils.validation import _validate_run_id

from kivrel_sync.targets import run_ids

MS = 1_797_000_000_000


@pytest.mark.parametrize("clock", [
    pytest.param([MS + i for i in range(50)], id="a millisecond each"),
    pytest.param([MS] * 10_000, id="10,000 in one millisecond"),
    pytest.param([MS + 5, MS + 5, MS, MS - 3_600_000, MS + 1, MS + 9], id="the clock set back"),
])
def test_ids_are_mlflows_shape_unique_and_in_the_order_they_were_made(monkeypatch, clock: list[int]):
    monkeypatch.setattr(run_ids, "_last_ms", 0)
    monkeypatch.setattr(run_ids, "_sequence", 0)
    ticks = iter(clock)
    monkeypatch.setattr(run_ids.time, "time_ns", lambda: next(ticks) * 1_000_000)
    made = [run_ids.new_run_id() for _ in clock]
    assert made == sorted(made) and len(set(made)) == len(made)
    for run_id in made[:20]:
        assert len(run_id) == 32 and int(run_id, 16) >> 76 & 0xF == 7, run_id
        _validate_run_id(run_id)
    # The milliseconds they carry never go back: at most they run ahead of
    # a clock set back, or of one that gave 4,096 ids a millisecond.
    stamps = [int(run_id[:12], 16) for run_id in made]
    assert stamps[0] == clock[0] and stamps == sorted(stamps)


def test_ids_made_by_many_threads_at_once_never_repeat():
    made: list[list[str]] = [[] for _ in range(8)]
    start = threading.Barrier(8)

    def make(mine: list[str]) -> None:
        start.wait()
        mine.extend(run_ids.new_run_id() for _ in range(5_000))

    threads = [threading.Thread(target=make, args=(mine,)) for mine in made]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    every = list(itertools.chain.from_iterable(made))
    assert len(set(every)) == len(every) == 40_000
    assert all(mine == sorted(mine) for mine in made)

"""A reader kept from round to round (a watch) scans the runs none of whose
files changed for a while, and that have no writer, a slice a round, each
again within QUIET_LOOK_NS: a change to one arrives within that time, while
a run written lately, or still open, is scanned every round. In-process,
on a real store, with the reader's clock in the test's hands."""

import gc
from pathlib import Path

import pytest

import kivrel
from kivrel_cpp import LocalLogger
from kivrel_sync import store as store_module
from kivrel_sync.store import QUIET_AFTER_NS, QUIET_LOOK_NS, StoreReader

from sync_helpers import settle

AN_HOUR = 3600


class Clock:
    def __init__(self):
        self.now = 10**12

    def __call__(self) -> int:
        return self.now


def make_runs(store: Path, count: int) -> None:
    loggers = []
    for r in range(count):
        logger = LocalLogger(str(store), "quiet", f"run {r}", "s")
        logger.add_tag("phase", "warm")
        logger.log_metric("loss", 0.5, 0)
        loggers.append(logger)
    loggers.clear()  # ended
    gc.collect()


def fingerprints(reader: StoreReader) -> dict[str, tuple]:
    (experiment,) = reader.read([])
    return {folder.path: folder.fingerprint for folder in experiment.folders}


@pytest.mark.parametrize(("case", "age", "still_open", "seen_at_once"), [
    ("ended an hour ago", AN_HOUR, False, False),
    ("written a minute ago", 60, False, True),
    ("open, quiet for an hour", AN_HOUR, True, True),
])
def test_a_change_arrives_at_once_or_within_the_look_of_quiet_runs(tmp_path: Path, case: str, age: int,
                                                                   still_open: bool, seen_at_once: bool):
    store, clock = tmp_path / "mlruns", Clock()
    if still_open:  # a writer's liveness file, its heartbeat going
        run = kivrel.start_run(str(store), "quiet", "open")
        run.set_tag("phase", "warm")
    else:
        make_runs(store, 1)
    settle(store, seconds_ago=age)
    reader = StoreReader(str(store), clock=clock)
    (before,) = fingerprints(reader).values()
    (tag,) = store.glob("*/*/tags/phase")
    tag.write_text("cool!")  # in place, as MLflow's own writer sets a tag
    clock.now += 10**9
    (soon,) = fingerprints(reader).values()
    assert (soon != before) == seen_at_once
    clock.now += QUIET_LOOK_NS
    (later,) = fingerprints(reader).values()
    assert later != before, "every run is looked at again within QUIET_LOOK_NS"
    if still_open:
        run.end()


def test_quiet_runs_are_scanned_a_share_a_round_each_within_the_look(tmp_path: Path):
    store, clock = tmp_path / "mlruns", Clock()
    make_runs(store, 40)
    settle(store, seconds_ago=AN_HOUR)
    reader = StoreReader(str(store), clock=clock)
    first = fingerprints(reader)
    assert reader.scanned == 40
    for _ in range(4):  # rounds a quarter of the look apart: a quarter each, longest unscanned first
        clock.now += QUIET_LOOK_NS // 4
        assert fingerprints(reader) == first
        assert reader.scanned == 10
    # Rounds a second apart scan 40 / 30 runs each, the fractions carried
    # over; a read after a long pause (a target outage) scans all that
    # waited the look.
    scanned = []
    for _ in range(3):
        clock.now += 10**9
        fingerprints(reader)
        scanned.append(reader.scanned)
    assert scanned == [1, 1, 2]
    clock.now += 5 * QUIET_LOOK_NS
    fingerprints(reader)
    assert reader.scanned == 40


def test_a_run_becomes_quiet_only_once_its_files_are_old(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    store, clock = tmp_path / "mlruns", Clock()
    make_runs(store, 3)
    settle(store, seconds_ago=QUIET_AFTER_NS / 1e9 - 30)  # 30 s short of quiet
    reader = StoreReader(str(store), clock=clock)
    for _ in range(3):
        clock.now += 10**9
        fingerprints(reader)
        assert reader.scanned == 3
    monkeypatch.setattr(store_module, "QUIET_AFTER_NS", QUIET_AFTER_NS - 60 * 10**9)  # as a minute later
    fingerprints(reader)
    clock.now += 10 * 10**9  # a third of the look
    fingerprints(reader)
    assert reader.scanned == 1


def ended_runs(store: Path, count: int) -> None:
    for r in range(count):
        with kivrel.start_run(str(store), "quiet", f"run {r}") as run:
            run.log_metric("loss", 0.5)
            run.set_tag("phase", "warm")


def test_an_ended_run_synced_whole_is_sealed_its_folder_alone_looked_at(tmp_path: Path,
                                                                       monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setattr(store_module, "SEALED_SCAN_EVERY", 3)
    store, clock = tmp_path / "mlruns", Clock()
    ended_runs(store, 6)
    settle(store, seconds_ago=AN_HOUR)
    reader = StoreReader(str(store), clock=clock)
    first = fingerprints(reader)
    for path, fingerprint in first.items():
        reader.synced_whole(path, fingerprint, ended=True)
    clock.now += QUIET_LOOK_NS
    assert fingerprints(reader) == first and reader.scanned == 6  # scanned once more, to seal them
    clock.now += QUIET_LOOK_NS
    assert fingerprints(reader) == first
    assert (reader.scanned, reader.looked) == (0, 6)  # sealed: one stat() of each folder

    # Opened again (a requeue): its meta.yaml replaced, its folder changed.
    reopened = sorted(first)[2]
    again = kivrel.start_run(str(store), "quiet", run_id=Path(reopened).name)
    clock.now += QUIET_LOOK_NS
    now = fingerprints(reader)
    assert now[reopened] != first[reopened] and reader.scanned == 1
    again.end()

    # A tag rewritten in place (MLflow's own client into an ended run): no
    # folder changes, and it is found by the scan every SEALED_SCAN_EVERY looks.
    written = sorted(first)[4]
    (Path(written) / "tags" / "phase").write_text("cool!")
    seen = []
    for _ in range(3):
        clock.now += QUIET_LOOK_NS
        seen.append(fingerprints(reader)[written] != first[written])
    assert seen == [False, True, True]


def test_a_run_that_did_not_end_is_never_sealed(tmp_path: Path):
    store, clock = tmp_path / "mlruns", Clock()
    make_runs(store, 1)
    run = LocalLogger(str(store), "quiet", "still running", "s")
    run.log_metric("loss", 0.5, 0)
    settle(store, seconds_ago=AN_HOUR)
    reader = StoreReader(str(store), clock=clock)
    for path, fingerprint in fingerprints(reader).items():
        reader.synced_whole(path, fingerprint, ended=False)
    for _ in range(3):
        clock.now += QUIET_LOOK_NS
        fingerprints(reader)
        assert (reader.scanned, reader.looked) == (2, 0)

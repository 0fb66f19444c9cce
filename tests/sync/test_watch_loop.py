"""The watch loop, in-process, against a real target (a SQLite database)
that fails at chosen calls: an outage at any instant of a round is a
warning and a later round syncs everything; only a signal stops the watch;
a refusal no retry mends ends it at once; a run that grows faster than it
is sent leaves the others their turn."""

import argparse
import shutil
import threading
import time
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger
from kivrel_sync.cli import Command
from kivrel_sync.errors import TargetRefused, TargetUnavailable
from kivrel_sync.target_uri import parse_target_uri
from kivrel_sync.targets.opening import open_target
from kivrel_sync.watch import sync_command
from mlflow import MlflowClient

from sync_helpers import assert_target_holds_exactly, log_runs

CALLS = ("experiments", "create_experiment", "set_experiment_tags", "synced_runs", "create_run", "write",
         "delete_run", "restore_run")


class Flaky:
    """The real target, but unreachable from its n-th call for `calls` calls."""

    def __init__(self, target, down_from: int, calls: int, error=TargetUnavailable):
        self._target, self._down = target, range(down_from, down_from + calls)
        self._error = error
        self.count = 0
        self._lock = threading.Lock()

    def __getattr__(self, name):
        value = getattr(self._target, name)
        if name not in CALLS:
            return value

        def call(*args, **kwargs):
            with self._lock:
                self.count += 1
                down = self.count in self._down
            if down:
                raise self._error("the target went away (a chosen call)")
            return value(*args, **kwargs)

        return call


def watch(store: Path, database: Path, opener, seconds: float = 0.05):
    """A watch in a thread: (thread, command, result holder)."""
    command = Command()
    command.watching = True
    args = argparse.Namespace(store=str(store), watch=seconds, timeout=5.0, jobs=2, dry_run=False,
                              artifacts=True, dead_after=600.0)
    result: list[int] = []
    uri = parse_target_uri(f"sqlite:///{database}")
    thread = threading.Thread(target=lambda: result.append(sync_command(command, args, uri, "test:store", False,
                                                                        opener)), daemon=True)
    thread.start()
    return thread, command, result


def wait_for(condition, thread: threading.Thread, seconds: float = 600) -> None:
    """Waits until `condition()`, while the watch's `thread` lives."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert thread.is_alive(), "the watch ended"
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.mark.parametrize("down_from", [1, 3, 8, 20, 33])  # the listing, a run's search, its creation, its writes
def test_an_outage_at_any_call_is_ridden_out(tmp_path: Path, sqlite_template: Path, down_from: int,
                                             capsys: pytest.CaptureFixture):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    log_runs(store, "watched", runs=4, samples=30)
    flaky = []

    def opener(*args):
        flaky.append(Flaky(open_target(*args), down_from, 6) if not flaky else open_target(*args))
        return flaky[-1]

    thread, command, result = watch(store, database, opener)
    client = MlflowClient(tracking_uri=f"sqlite:///{database}")

    def holds_everything():
        try:
            assert_target_holds_exactly(client, store, only={"watched"})
            return True
        except AssertionError:
            return False

    wait_for(holds_everything, thread)
    assert thread.is_alive()  # a failed round is no stop
    command.stop.set()  # as SIGTERM sets it
    thread.join(30)
    assert result == [0]
    err = capsys.readouterr().err
    if flaky[0].count >= down_from:
        assert err.count("the target went away (a chosen call); trying again in 1 s") == 1, err


def test_an_outage_that_lasts_until_the_stop_is_no_success(tmp_path: Path, sqlite_template: Path):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    log_runs(store, "watched", runs=2, samples=10)
    opened = []
    thread, command, result = watch(store, database, lambda *a: opened.append(Flaky(open_target(*a), 1, 10**6))
                                    or opened[-1])
    wait_for(lambda: len(opened) >= 3, thread)  # three rounds met the outage
    command.signal = 15
    command.stop.set()
    thread.join(30)
    assert result == [143]


def test_a_refusal_ends_a_watch_at_once(tmp_path: Path, sqlite_template: Path, capsys: pytest.CaptureFixture):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    log_runs(store, "watched", runs=1, samples=10)

    def refused(*args):
        raise TargetRefused("the target refused the login")

    thread, command, result = watch(store, database, refused)
    thread.join(30)
    assert result == [2]
    assert "error: the target refused the login" in capsys.readouterr().err


def test_a_round_that_sends_nothing_says_nothing(tmp_path: Path, sqlite_template: Path, capsys: pytest.CaptureFixture):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    logger = LocalLogger(str(store), "watched", "run", "s")
    logger.log_metric("loss", 1.0, 0)
    (store / "not-a-folder").mkdir()
    bad = Path(next(p for p in store.glob("*/*/params")))
    (bad / "..0").write_text("refused by MLflow's validator")
    thread, command, result = watch(store, database, open_target)
    wait_for(lambda: command.rounds_done >= 20, thread)  # rounds that find nothing new
    command.stop.set()
    thread.join(30)
    out, err = capsys.readouterr()
    assert out.count("kivrel-sync: ") == 1  # the first round's summary, then nothing
    assert err.count("warning:") == 1 and "params/..0" in err, err  # the standing problem, told once
    assert result == [1]


class GrowsWhileSent:
    """The real target; every write it takes, the busy run's writer logs
    `burst` more samples (more than a write carries), `bursts` times in all:
    a writer faster than the sync, bounded by a count. The first write also
    opens the quiet run, after the round that is sending has planned."""

    def __init__(self, target, busy: LocalLogger, store: Path, burst: int, bursts: int):
        self._target, self._busy, self._store = target, busy, store
        self._burst, self.bursts_left = burst, bursts
        self._step = 1
        self._lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(self._target, name)

    def write(self, *args, **kwargs):
        with self._lock:
            if self.bursts_left > 0:
                if self._step == 1:
                    LocalLogger(str(self._store), "watched", "quiet", "s").log_metric("loss", 0.5, 0)
                self.bursts_left -= 1
                for _ in range(self._burst):
                    self._busy.log_metric("loss", 1.0 / self._step, self._step)
                    self._step += 1
        return self._target.write(*args, **kwargs)


def test_a_run_that_grows_faster_than_it_is_sent_leaves_the_others_their_turn(tmp_path: Path,
                                                                              sqlite_template: Path):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    busy = LocalLogger(str(store), "watched", "busy", "s")
    busy.log_metric("loss", 1.0, 0)
    bursts = 40
    grows = []
    # A write into SQLite carries 20,000 samples; each burst adds 25,000.
    thread, command, result = watch(store, database, lambda *a: grows.append(
        GrowsWhileSent(open_target(*a), busy, store, burst=25_000, bursts=bursts)) or grows[-1])
    client = MlflowClient(tracking_uri=f"sqlite:///{database}")

    def quiet_arrived() -> bool:
        experiment = client.get_experiment_by_name("watched")
        return experiment is not None and "quiet" in {r.info.run_name for r in client.search_runs(
            [experiment.experiment_id])}

    wait_for(quiet_arrived, thread)
    # A round sends what the files held when it began: the quiet run came
    # while the busy one still grew, not once its writer had stopped.
    assert grows[0].bursts_left > 0
    command.stop.set()
    thread.join(600)
    assert result == [0]

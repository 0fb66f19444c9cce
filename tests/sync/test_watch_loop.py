"""The watch loop, in-process, against a real target (a SQLite database)
that fails at chosen calls: an outage at any instant of a round is a
warning and a later round syncs everything; only a signal stops the watch;
a refusal no retry mends ends it at once; a run that grows faster than it
is sent leaves the others their turn."""

import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger
from kivrel_sync import engine
from kivrel_sync.cli import exit_code
from kivrel_sync.errors import TargetRefused, TargetUnavailable
from kivrel_sync.redaction import Scrubber
from kivrel_sync.report import Reporter, to_standard_streams
from kivrel_sync.targets.opening import open_target
from mlflow import MlflowClient

from sync_helpers import assert_target_holds_exactly, log_runs, settle

CALLS = ("experiments", "create_experiment", "set_experiment_tags", "synced_runs", "create_run", "write", "send",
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
    """A watch in a thread, as the engine's caller runs it: (thread, stop, result)."""
    stop, result = threading.Event(), engine.SyncResult()
    options = engine.SyncOptions(jobs=2, timeout=5.0, sent_from="test:store")
    thread = threading.Thread(target=engine.watch, daemon=True,
                              args=(str(store), f"sqlite:///{database}", seconds, options, stop,
                                    Reporter(Scrubber.from_environment(), out=to_standard_streams)),
                              kwargs={"result": result, "opener": opener})
    thread.start()
    return thread, stop, result


def ended(thread: threading.Thread, result: engine.SyncResult, signum: int = 15) -> int:
    """The exit code of the command whose watch this was, once it ended."""
    thread.join(600)
    assert not thread.is_alive(), "the watch did not end"
    return exit_code(result, watching=True, signum=signum)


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

    thread, stop, result = watch(store, database, opener)
    client = MlflowClient(tracking_uri=f"sqlite:///{database}")

    def holds_everything():
        try:
            assert_target_holds_exactly(client, store, only={"watched"})
            return True
        except AssertionError:
            return False

    wait_for(holds_everything, thread)
    assert thread.is_alive()  # a failed round is no stop
    stop.set()  # as SIGTERM sets it
    assert ended(thread, result) == 0
    err = capsys.readouterr().err
    if flaky[0].count >= down_from:
        assert err.count("the target went away (a chosen call); trying again in 1 s") == 1, err


def test_an_outage_that_lasts_until_the_stop_is_no_success(tmp_path: Path, sqlite_template: Path):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    log_runs(store, "watched", runs=2, samples=10)
    opened = []
    thread, stop, result = watch(store, database, lambda *a: opened.append(Flaky(open_target(*a), 1, 10**6))
                                 or opened[-1])
    wait_for(lambda: len(opened) >= 3, thread)  # three rounds met the outage
    stop.set()
    assert ended(thread, result, signum=15) == 143


def test_a_refusal_ends_a_watch_at_once(tmp_path: Path, sqlite_template: Path):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    log_runs(store, "watched", runs=1, samples=10)

    def refused(*args):
        raise TargetRefused("the target refused the login")

    thread, stop, result = watch(store, database, refused)
    assert ended(thread, result) == 2
    assert isinstance(result.error, TargetRefused) and str(result.error) == "the target refused the login"


def test_a_round_that_sends_nothing_says_nothing(tmp_path: Path, sqlite_template: Path, capsys: pytest.CaptureFixture):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    logger = LocalLogger(str(store), "watched", "run", "s")
    logger.log_metric("loss", 1.0, 0)
    (store / "not-a-folder").mkdir()
    bad = Path(next(p for p in store.glob("*/*/params")))
    (bad / "..0").write_text("refused by MLflow's validator")
    thread, stop, result = watch(store, database, open_target)
    wait_for(lambda: result.rounds_done >= 20, thread)  # rounds that find nothing new
    stop.set()
    assert ended(thread, result) == 1
    out, err = capsys.readouterr()
    assert out.count("kivrel-sync: ") == 1  # the first round's summary, then nothing
    assert err.count("warning:") == 1 and "params/..0" in err, err  # the standing problem, told once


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

    def _grow(self) -> None:
        with self._lock:
            if self.bursts_left > 0:
                if self._step == 1:
                    LocalLogger(str(self._store), "watched", "quiet", "s").log_metric("loss", 0.5, 0)
                self.bursts_left -= 1
                for _ in range(self._burst):
                    self._busy.log_metric("loss", 1.0 / self._step, self._step)
                    self._step += 1

    def write(self, *args, **kwargs):
        self._grow()
        return self._target.write(*args, **kwargs)

    def send(self, *args, **kwargs):  # a write sent ahead of its commit
        self._grow()
        return self._target.send(*args, **kwargs)


def test_a_run_that_grows_faster_than_it_is_sent_leaves_the_others_their_turn(tmp_path: Path,
                                                                              sqlite_template: Path):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    busy = LocalLogger(str(store), "watched", "busy", "s")
    busy.log_metric("loss", 1.0, 0)
    bursts = 40
    grows = []
    # A write into SQLite carries 20,000 samples; each burst adds 25,000.
    thread, stop, result = watch(store, database, lambda *a: grows.append(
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
    stop.set()
    assert ended(thread, result) == 0


@pytest.mark.parametrize("ending, watching, code", [
    (dict(rounds_done=1, last_round_done=True), False, 0),
    (dict(rounds_done=1, last_round_done=True, problems_told=2), False, 1),
    (dict(error=TargetUnavailable("gone")), False, 2),
    (dict(error=TargetRefused("no"), rounds_done=5, last_round_done=True), True, 2),
    (dict(stopped=True), False, 143),  # a one-shot sync stopped before its end
    (dict(stopped=True, rounds_done=1), False, 143),
    (dict(stopped=True, rounds_done=3, last_round_done=True), True, 0),  # a watch stopped between rounds
    (dict(stopped=True, rounds_done=3, last_round_done=True, problems_told=1), True, 1),
    (dict(stopped=True, rounds_done=3, last_round_done=False), True, 143),  # its last round met an outage
    (dict(stopped=True), True, 143),  # a watch that never reached its target
])
def test_the_exit_code_says_how_the_command_ended(ending: dict, watching: bool, code: int):
    assert exit_code(engine.SyncResult(**ending), watching, signum=15) == code


@pytest.mark.parametrize("how", ["one sync after another", "rounds of a watch"])
def test_a_tag_rewritten_within_the_clocks_tick_is_sent_again(tmp_path: Path, sqlite_template: Path, how: str):
    """File systems that keep times to the second (ext3, Lustre, ext4 with
    128-byte inodes, some NFS servers) give a tag set twice within a second
    the same size, time and even inode: a scan taken in that second proves
    nothing about what follows in it."""
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    logger = LocalLogger(str(store), "coarse", "run", "s")
    logger.add_tag("phase", "warm")
    (tag,) = store.glob("*/*/tags/phase")
    second = time.time_ns() // 10**9 * 10**9  # the time such a file system keeps

    def rewrite() -> None:  # in place, within that second: same size, same time, same inode
        with open(tag, "r+b") as file:
            file.write(b"cool")
        os.utime(tag, ns=(second, second))

    os.utime(tag, ns=(second, second))
    client = MlflowClient(tracking_uri=f"sqlite:///{database}")
    phase = lambda: client.search_runs([client.get_experiment_by_name("coarse").experiment_id])[0].data.tags[  # noqa
        "phase"]
    if how == "one sync after another":
        options = engine.SyncOptions(jobs=1, sent_from="test:store")
        assert engine.sync(str(store), f"sqlite:///{database}", options).error is None
        assert phase() == "warm"
        rewrite()
        assert engine.sync(str(store), f"sqlite:///{database}", options).error is None
        assert phase() == "cool"
    else:
        thread, stop, result = watch(store, database, open_target)
        wait_for(lambda: result.rounds_done >= 1, thread)
        rewrite()
        wait_for(lambda: phase() == "cool", thread)
        stop.set()
        assert ended(thread, result) == 0


@pytest.mark.parametrize("keys", [3, 400])  # 400 files' offsets pass one tag's 8,000 characters
def test_a_runs_sync_state_takes_a_few_tags_whatever_its_metrics(tmp_path: Path, sqlite_template: Path, keys: int):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    shutil.copy(sqlite_template, database)
    logger = LocalLogger(str(store), "few tags", "run", "s")
    for key in range(keys):
        logger.log_metric(f"metric_{key}", 1.0, 0)
    settle(store)
    uri = f"sqlite:///{database}"
    options = engine.SyncOptions(jobs=2, sent_from="test:store")
    assert engine.sync(str(store), uri, options).error is None
    logger.log_metric("metric_1", 0.5, 1)  # one file grows: the record is written again, whole
    settle(store, seconds_ago=30)
    assert engine.sync(str(store), uri, options).error is None
    client = MlflowClient(tracking_uri=uri)
    (run,) = client.search_runs([client.get_experiment_by_name("few tags").experiment_id])
    own = sorted(key for key in run.data.tags if key.startswith("kivrel."))
    chunks = [key for key in own if key.startswith("kivrel.sync.offsets")]
    assert own == sorted(["kivrel.source_run_id", "kivrel.sync.sent_from", "kivrel.sync.store_state", *chunks])
    # Each tag at most 8,000 characters and, the 400 files' record split
    # in halves, at least a quarter full.
    sizes = [len(run.data.tags[key]) for key in chunks]
    assert all(size <= 8_000 for size in sizes) and (keys == 3 or min(sizes) >= 2_000), sizes
    assert len(chunks) == (1 if keys == 3 else 4)
    assert_target_holds_exactly(client, store, only={"few tags"})
    before = client.get_run(run.info.run_id).data.tags
    third = engine.sync(str(store), uri, options)
    assert third.error is None and third.counts.writes == 0
    assert client.get_run(run.info.run_id).data.tags == before

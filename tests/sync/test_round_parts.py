"""A round of many parts: each part's runs are told once the next part is
read and made, while the part's last writes are committed. Every run lands
once, whatever the parts; an outage at a part's last commit ends the round
and the next one completes the store; a stop between parts tells the runs
already sent."""

import threading
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_sync import engine
from kivrel_sync import round as sync_round
from kivrel_sync.errors import TargetUnavailable
from kivrel_sync.redaction import Scrubber
from kivrel_sync.report import Reporter
from kivrel_sync.targets.opening import open_target

from sync_helpers import assert_target_holds_exactly, log_runs, settle

RUNS = 7


@pytest.fixture
def store(tmp_path: Path) -> Path:
    store = tmp_path / "mlruns"
    log_runs(store, "parts", RUNS, samples=30)  # the loggers gone, their runs ended
    settle(store)
    return store


def sync(store: Path, uri: str, opener=open_target, stop: threading.Event | None = None) -> engine.SyncResult:
    return engine.sync(str(store), uri, engine.SyncOptions(jobs=2), stop or threading.Event(),
                       Reporter(Scrubber.from_environment()), opener=opener)


@pytest.mark.parametrize("runs_at_once", [1, 3, RUNS, 1000])
def test_every_run_lands_once_whatever_the_parts(store, sqlite_target, monkeypatch, runs_at_once):
    monkeypatch.setattr(sync_round, "RUNS_AT_ONCE", runs_at_once)
    uri = sqlite_target()
    result = sync(store, uri)
    assert (result.error, result.counts.runs_created) == (None, RUNS)
    assert_target_holds_exactly(MlflowClient(tracking_uri=uri), store)
    again = sync(store, uri)
    assert (again.counts.runs_unchanged, again.counts.samples) == (RUNS, 0)


def test_an_outage_at_a_parts_last_commit_ends_the_round_and_the_next_completes_it(store, sqlite_target,
                                                                                   monkeypatch):
    """The database goes away as the first part's writes are committed,
    which happens while the second part is read: the round says so, and
    the next round sends what did not land, once."""
    monkeypatch.setattr(sync_round, "RUNS_AT_ONCE", 3)
    uri = sqlite_target()
    failed = []

    def opener(*args):
        target = open_target(*args)
        commit = target._group.transaction

        def transaction(what, work):
            if not failed:
                failed.append(what)
                raise TargetUnavailable(f"{target.shown} went away: disk I/O error")
            return commit(what, work)

        target._group.transaction = transaction
        return target

    result = sync(store, uri, opener)
    assert failed and "went away: disk I/O error" in str(result.error)
    assert result.counts.runs_created < RUNS
    completed = sync(store, uri)
    assert completed.error is None
    assert_target_holds_exactly(MlflowClient(tracking_uri=uri), store)


def test_a_stop_between_parts_tells_the_runs_sent(store, sqlite_target, monkeypatch):
    monkeypatch.setattr(sync_round, "RUNS_AT_ONCE", 3)
    uri = sqlite_target()
    stop = threading.Event()
    send_part = sync_round._send_part

    def first_part_then_stop(*args, **kwargs):
        sent = send_part(*args, **kwargs)
        stop.set()  # as a SIGTERM would, while the part's last writes are committed
        return sent

    monkeypatch.setattr(sync_round, "_send_part", first_part_then_stop)
    result = sync(store, uri, stop=stop)
    assert result.stopped and result.error is None
    assert result.counts.runs_created == 3
    client = MlflowClient(tracking_uri=uri)
    (experiment,) = [e for e in client.search_experiments() if e.name == "parts"]
    runs = client.search_runs([experiment.experiment_id])
    assert len(runs) == 3
    assert all(len(client.get_metric_history(run.info.run_id, "loss")) == 30 for run in runs)

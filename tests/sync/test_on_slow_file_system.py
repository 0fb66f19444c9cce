"""The store on a file system like a cluster's (tests/slowfs: every
metadata call a round trip, file times kept to the second, no unnamed
files): written and synced exactly as on the local disk, also where a file
changes within the second of the sync that read it."""

from pathlib import Path

import pytest
from mlflow.tracking import MlflowClient

import kivrel
from kivrel_cpp import LocalLogger
from slow_file_system import slow_file_system
from sync_helpers import assert_target_holds_exactly, downloaded, figures, sync, unique

pytestmark = pytest.mark.end_to_end


@pytest.fixture(scope="module")
def rig(tmp_path_factory: pytest.TempPathFactory):
    base = tmp_path_factory.mktemp("rig")
    with slow_file_system(base / "backing", base / "mount", delay_us=500, seconds=True) as mounted:
        yield mounted


def test_a_store_on_the_rig_is_written_and_synced_exactly_and_again_within_the_same_second(rig, tmp_path: Path,
                                                                                           sqlite_target):
    store, name, target = rig.mountpoint / unique("store").replace(" ", "-"), unique("rig"), sqlite_target()
    weights = tmp_path / "weights.bin"
    weights.write_bytes(bytes(range(256)) * 64)
    run = kivrel.start_run(store, name, "on the rig")
    run.log_params({"lr": 0.1, "layers": 4})
    run.set_tag("team", "vision")
    for step in range(20):
        run.log_metrics({"train/loss": 1 / (step + 1), "accuracy": step / 20}, step=step)
    run.log_artifact(weights, "checkpoints")
    run.log_artifact(weights, "referenced", reference=True)
    run.log_text("a", "note.txt")
    other = LocalLogger(str(store), name, "kivrel_cpp's", "train.py")
    other.log_param("seed", "7")
    other.log_metric("loss", 0.5, 0)

    first = sync(store, "--to", target)
    assert first.returncode == 0, first.stderr
    client = MlflowClient(tracking_uri=target)
    assert_target_holds_exactly(client, store, only={name})

    # Within the second of that sync: same-sized changes, times kept to the
    # second, so neither a file's size nor its time tells them apart.
    run.log_metric("accuracy", 0.99, step=20)
    other.log_metric("loss", 0.25, 1)
    run.log_text("b", "note.txt")
    run.end()
    second = sync(store, "--to", target)
    assert second.returncode == 0, second.stderr
    assert_target_holds_exactly(client, store, only={name})
    synced = {r.data.tags["kivrel.source_run_id"]: r for r in client.search_runs(
        [client.get_experiment_by_name(name).experiment_id])}
    files = downloaded(client, synced[run.run_id].info.run_id, tmp_path / "artifacts")
    assert files["note.txt"] == b"b" and files["checkpoints/weights.bin"] == weights.read_bytes()
    assert "kivrel.references.json" in files

    unchanged = sync(store, "--to", target)
    assert unchanged.returncode == 0, unchanged.stderr
    assert figures(unchanged.stdout)["samples"] == 0


def test_a_runs_values_cost_no_metadata_call_after_each_series_first(rig, tmp_path: Path):
    store = rig.mountpoint / unique("values").replace(" ", "-")
    run = kivrel.start_run(store, "values")
    run.log_metrics({"loss": 1.0, "accuracy": 0.0}, step=0)
    before = rig.counts()
    for step in range(1, 201):
        run.log_metric("loss", 1 / step, step=step)
        run.log_metrics({"accuracy": step / 200}, step=step)
    after = rig.counts()
    assert {kind: after[kind] - before[kind] for kind in after if after[kind] != before[kind]} == {}
    lines = (Path(run.run_dir) / "metrics" / "loss").read_text().splitlines()  # each value in its file
    assert len(lines) == 201 and lines[-1].endswith(" 200")
    run.end()


def test_an_idle_watch_round_costs_one_metadata_call_a_finished_synced_run(rig, tmp_path: Path, sqlite_target):
    import threading

    from kivrel_sync.round import SyncState, sync_round
    from kivrel_sync.store import QUIET_LOOK_NS, StoreReader
    from kivrel_sync.target_uri import parse_target_uri
    from kivrel_sync.targets.opening import open_target
    from sync_helpers import settle

    store, runs = rig.mountpoint / unique("idle").replace(" ", "-"), 40
    for r in range(runs):
        with kivrel.start_run(store, "idle", f"run {r}") as run:
            run.log_params({"lr": r / 100, "seed": r})
            run.log_metrics({"loss": 0.5, "accuracy": 0.9})
    settle(store, seconds_ago=3600)  # quiet: nothing written for an hour
    now = [10**12]
    state = SyncState(StoreReader(str(store), clock=lambda: now[0]))
    target = open_target(parse_target_uri(sqlite_target()), 30, 2, False, str(store))
    try:
        calls = []
        for _ in range(4):  # synced whole; scanned once more and sealed; then idle rounds
            before = rig.calls()
            result = sync_round(state, target, 2, threading.Event(), "test")
            calls.append(rig.calls() - before)
            now[0] += QUIET_LOOK_NS  # every quiet run due each round
            assert not result.problems
        assert state.reader.looked == runs and state.reader.scanned == 0
        # A stat() a run, and the store's and the experiment's own few
        # (their listings, the experiment's meta.yaml and tags).
        assert calls[-1] <= runs + 30, calls
        assert calls[0] > 20 * runs, calls  # against a scan of every file
    finally:
        target.close()

"""Exactly once: a sync killed at any instant and started again leaves the
target with exactly the store's data; any store hypothesis makes arrives as
it is; --watch keeps a server current and ends on SIGTERM."""

import os
import random
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger

from sync_helpers import assert_target_holds_exactly, sync

pytestmark = pytest.mark.end_to_end

SYNC = [sys.executable, "-m", "kivrel_sync"]


def samples_in(database_uri: str, experiment: str) -> int:
    """The experiment's samples in a database, counted straight in MLflow's
    tables: how far a sync has got, whatever it records of its own."""
    import psycopg

    try:
        with psycopg.connect(database_uri, connect_timeout=30) as connection:
            return connection.execute(
                "SELECT count(*) FROM metrics JOIN runs ON runs.run_uuid = metrics.run_uuid "
                "JOIN experiments ON experiments.experiment_id = runs.experiment_id WHERE experiments.name = %s",
                (experiment,)).fetchone()[0]
    except psycopg.errors.UndefinedTable:
        return 0  # the first sync has not made the schema yet


@pytest.mark.parametrize("kind", ["server", "postgresql"])
def test_syncs_killed_at_random_instants_then_resumed_hold_the_store_exactly(tmp_path: Path, postgres,
                                                                            mlflow_server: str, kind: str):
    # Into a database the samples go straight into MLflow's tables, with
    # their offset in the same transaction; through a server, MLflow's API.
    database = postgres.create_database(f"killed_{uuid.uuid4().hex[:8]}") if kind == "postgresql" else None
    target = database or mlflow_server
    counted_in = database or postgres.uri("served")  # the server's own database
    store, name = tmp_path / "mlruns", f"killed {uuid.uuid4().hex[:8]}"
    runs, samples = 12, 4_000  # four batches a run: kills land within runs and between them
    for r in range(runs):
        logger = LocalLogger(str(store), name, f"run {r}", "train.py")
        logger.log_param("run", str(r))
        for step in range(samples):
            logger.log_metric("loss", 1.0 / (step + 1), step)
    # Each sync is killed once the target holds a share of the samples drawn
    # at random: instants picked by how far the sending has got, not by the
    # clock, so a slow machine kills at the same points as a fast one.
    rng = random.Random(11)
    for share in sorted(rng.uniform(0.05, 0.9) for _ in range(4)):
        process = subprocess.Popen([*SYNC, store, "--to", target, "--jobs", "4"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 1800
        while process.poll() is None and samples_in(counted_in, name) < share * runs * samples:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        process.send_signal(signal.SIGKILL)
        process.wait()
    final = sync(store, "--to", target, "--jobs", "4")
    assert final.returncode == 0, final.stderr
    assert_target_holds_exactly(MlflowClient(tracking_uri=target), store, only={name})


keys = st.text(alphabet="abcXYZ019_-. ", min_size=1, max_size=10).filter(
    lambda k: k.strip() == k and not k.startswith(".") and k not in (".", ".."))
values = st.one_of(st.floats(allow_nan=False, allow_infinity=False, width=64),
                   st.sampled_from([float("nan"), float("inf"), float("-inf"), 0.0, -0.0]))
runs = st.fixed_dictionaries({
    "experiment": st.text(alphabet=st.characters(blacklist_categories=("Cs", "Cc")), min_size=1, max_size=20)
    .filter(lambda n: n.strip() and "'" not in n),
    "by_mlflow": st.booleans(),
    "params": st.dictionaries(keys, st.text(alphabet=st.characters(blacklist_categories=("Cs",),
                                                                  blacklist_characters="\0"), max_size=30), max_size=3),
    "tags": st.dictionaries(keys.map(lambda k: "t." + k), st.text(max_size=20).filter(lambda v: "\0" not in v),
                            max_size=3),
    "metrics": st.dictionaries(keys, st.lists(st.tuples(values, st.integers(-(2**31), 2**31 - 1)), min_size=1,
                                              max_size=8), max_size=2),
})


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(planned=st.lists(runs, min_size=1, max_size=4))
@example(planned=[{  # values that six decimals would lose, subnormals and -0.0
    "experiment": "exact values", "by_mlflow": False, "params": {}, "tags": {},
    "metrics": {"lr": [(1.2e-7, 0), (5e-7, 1), (3e-5, 2), (1 / 3, 3), (0.1 + 0.2, 4)],
                "edges": [(5e-324, 0), (-2.2250738585072014e-308, 1), (-0.0, 2), (0.0, 3), (1e300, 4)]},
}])
def test_any_store_arrives_as_it_is(tmp_path_factory: pytest.TempPathFactory, mlflow_server: str, planned: list[dict]):
    store = tmp_path_factory.mktemp("any") / "mlruns"
    tag = uuid.uuid4().hex[:8]  # the examples share the server
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    file_client = MlflowClient(tracking_uri=store.as_uri())
    names = set()
    for plan in planned:
        name = f"{plan['experiment']} {tag}"
        names.add(name)
        if plan["by_mlflow"] and file_client.get_experiment_by_name(name) is None:
            file_client.create_experiment(name)  # an experiment folder named by an integer
        logger = LocalLogger(str(store), name, "run", "any.py")
        for key, value in plan["params"].items():
            logger.log_param(key, value)
        for key, value in plan["tags"].items():
            logger.add_tag(key, value)
        for key, samples in plan["metrics"].items():
            for value, step in samples:
                logger.log_metric(key, value, step)
    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 0, result.stderr
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, only=names)


def test_watch_keeps_the_server_current_and_ends_on_sigterm(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", f"watched {uuid.uuid4().hex[:8]}"
    logger = LocalLogger(str(store), name, "training", "train.py")
    logger.log_metric("loss", 1.0, 0)
    client = MlflowClient(tracking_uri=mlflow_server)
    watcher = subprocess.Popen([*SYNC, store, "--to", mlflow_server, "--watch", "0.5"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        def steps_in_target() -> list[int]:
            experiment = client.get_experiment_by_name(name)
            found = client.search_runs([experiment.experiment_id]) if experiment else []
            return sorted(m.step for m in client.get_metric_history(found[0].info.run_id, "loss")) if found else []

        deadline = time.monotonic() + 600
        while steps_in_target() != [0]:
            assert time.monotonic() < deadline and watcher.poll() is None, watcher.stderr.read()
            time.sleep(0.2)
        for step in range(1, 50):
            logger.log_metric("loss", 1.0 / (step + 1), step)
        while steps_in_target() != list(range(50)):
            assert time.monotonic() < deadline and watcher.poll() is None, watcher.stderr.read()
            time.sleep(0.2)
        watcher.send_signal(signal.SIGTERM)
        out, err = watcher.communicate(timeout=600)
        assert watcher.returncode == 0, err
        assert "samples" in out
    finally:
        if watcher.poll() is None:
            watcher.kill()
        watcher.communicate()
    assert_target_holds_exactly(client, store, only={name})

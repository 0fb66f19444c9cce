"""kivrel-sync into a tracking server on PostgreSQL and into databases
directly: what arrives, that nothing arrives twice, and what a second sync
sends."""

import os
import sqlite3
import sys
import time
import uuid
from pathlib import Path

import pytest
import sqlalchemy
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger

from sync_helpers import assert_target_holds_exactly, figures, log_runs, settle, sync, unique

pytestmark = pytest.mark.end_to_end


def test_a_second_sync_sends_nothing_and_more_logging_sends_exactly_the_new(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("incremental")
    loggers = log_runs(store, name, runs=3, samples=2500)
    settle(store)
    client = MlflowClient(tracking_uri=mlflow_server)

    first = sync(store, "--to", mlflow_server)
    assert first.returncode == 0, first.stderr
    assert "\r" not in first.stderr, "no progress bar when the output is no terminal"
    assert figures(first.stdout)["samples"] == 3 * 2500
    assert_target_holds_exactly(client, store, only={name})

    again = sync(store, "--to", mlflow_server)
    assert again.returncode == 0, again.stderr
    assert figures(again.stdout) == {"samples": 0, "params": 0, "tags": 0, "writes": 0, "created": 0,
                                     "updated": 0, "deleted": 0, "unchanged": 3}

    # Files touched (a backup restored, `touch`), their lines as they were:
    # each run is read once more and its new state recorded, in one write.
    for loss in store.glob("*/*/metrics/loss"):
        os.utime(loss, ns=(loss.stat().st_mtime_ns - 10**9,) * 2)
    touched = sync(store, "--to", mlflow_server)
    assert figures(touched.stdout) == {"samples": 0, "params": 0, "tags": 0, "writes": 3, "created": 0,
                                       "updated": 0, "deleted": 0, "unchanged": 3}, touched.stdout + touched.stderr
    assert figures(sync(store, "--to", mlflow_server).stdout)["writes"] == 0

    for step in range(2500, 2600):  # a run that is still training
        loggers[0].log_metric("loss", 0.001, step)
    loggers[1].log_param("batch", "64")
    loggers[1].add_tag("seed", "changed")
    LocalLogger(str(store), name, "late run", "train.py").log_metric("loss", 0.5, 0)
    more = sync(store, "--to", mlflow_server)
    assert more.returncode == 0, more.stderr
    # The new run's name and user go in with the run; its other three system tags and the changed tag follow.
    assert figures(more.stdout) | {"writes": 0} == {"samples": 101, "params": 1, "tags": 4, "writes": 0,
                                                    "created": 1, "updated": 2, "deleted": 0, "unchanged": 1}
    assert_target_holds_exactly(client, store, only={name})


def test_two_nodes_with_one_experiment_name_share_one_experiment(tmp_path: Path, mlflow_server: str):
    name = unique("sweep")
    nodes = [tmp_path / "node-a" / "mlruns", tmp_path / "node-b" / "mlruns"]
    for node in nodes:
        log_runs(node, name, runs=2, samples=50)
        result = sync(node, "--to", mlflow_server, "--jobs", "2")
        assert result.returncode == 0, result.stderr
    client = MlflowClient(tracking_uri=mlflow_server)
    assert [e.name for e in client.search_experiments()].count(name) == 1
    assert_target_holds_exactly(client, *nodes, only={name})


@pytest.mark.parametrize("kind", ["postgresql", "sqlite"])
def test_databases_as_targets(tmp_path: Path, postgres, kind: str, sqlite_target):
    store, name = tmp_path / "mlruns", unique("direct")
    loggers = log_runs(store, name, runs=2, samples=300)
    uri = postgres.create_database(f"direct_{uuid.uuid4().hex[:8]}") if kind == "postgresql" \
        else sqlite_target()
    client = MlflowClient(tracking_uri=uri)
    before = int(time.time() * 1000)
    for more in range(3):
        result = sync(store, "--to", uri)
        assert result.returncode == 0, result.stderr
        assert postgres.password not in result.stdout + result.stderr
        assert_target_holds_exactly(client, store, only={name})
        if more == 0:
            # The experiment is made as MLflow's store makes one, and MLflow's
            # next one takes the next id (the database's own sequence).
            ours = client.get_experiment_by_name(name)
            theirs = client.get_experiment(client.create_experiment(unique("made by MLflow")))
            assert ours.lifecycle_stage == theirs.lifecycle_stage == "active"
            assert before <= ours.creation_time == ours.last_update_time <= theirs.creation_time
            assert ours.artifact_location.endswith(f"/{ours.experiment_id}")
            assert int(theirs.experiment_id) > int(ours.experiment_id)
        # Samples a later sync brings, against the latest value the target holds:
        # an earlier step leaves it, a later one replaces it.
        loggers[0].log_metric("loss", 9.0 + more, 1)
        loggers[1].log_metric("loss", -1.0 - more, 1_000 + more)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="sqlite3's setlimit() is Python 3.11's")
def test_a_sqlite_that_binds_999_values_to_a_statement_takes_every_row(tmp_path: Path, sqlite_target):
    """SQLite before 3.32 (Ubuntu 20.04's, and the Pythons built on it)
    binds at most 999 values to a statement: the rows of a run go in as many
    statements as that takes."""

    def as_old_sqlite(connection, record) -> None:
        if isinstance(connection, sqlite3.Connection):
            connection.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 999)

    sqlalchemy.event.listen(sqlalchemy.engine.Engine, "connect", as_old_sqlite)
    try:
        store, name = tmp_path / "mlruns", unique("old sqlite")
        for logger in log_runs(store, name, runs=3, samples=400):
            for p in range(150):  # 450 params at 3 values a row
                logger.log_param(f"p{p}", str(p))
        uri = sqlite_target()
        result = sync(store, "--to", uri)  # in this process, where every connection takes the limit
        assert result.returncode == 0, result.stderr
        assert_target_holds_exactly(MlflowClient(tracking_uri=uri), store, only={name})
    finally:
        sqlalchemy.event.remove(sqlalchemy.engine.Engine, "connect", as_old_sqlite)


def test_a_dry_run_sends_nothing(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("dry")
    log_runs(store, name, runs=2, samples=10)
    result = sync(store, "--to", mlflow_server, "--dry-run")
    assert result.returncode == 0, result.stderr
    assert "would send: 20 samples, 2 params" in result.stdout
    assert name not in [e.name for e in MlflowClient(tracking_uri=mlflow_server).search_experiments()]

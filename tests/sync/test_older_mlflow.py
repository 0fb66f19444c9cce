"""A team's MLflow is rarely the version kivrel-sync brings. Against a real
older MLflow (scripts/run-tests installs one into a venv of its own and
names its interpreter in KIVREL_OLDER_MLFLOW): its tracking server gets the
store exactly, and its database, given to kivrel-sync straight, is refused
and left as it was, so that its own server still serves it."""

import hashlib
import os
import sqlite3
import subprocess
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel

from peers import mlflow_server
from sync_helpers import assert_target_holds_exactly, figures, log_runs, settle, sync

pytestmark = [pytest.mark.older_mlflow, pytest.mark.end_to_end]


@pytest.fixture(scope="module")
def older_mlflow() -> tuple[str, str]:
    """(its interpreter, its version)."""
    python = os.environ.get("KIVREL_OLDER_MLFLOW")
    if not python:
        pytest.fail("KIVREL_OLDER_MLFLOW names no interpreter: scripts/run-tests installs an older MLflow "
                    "(requirements/older-mlflow.txt) and sets it")
    version = subprocess.run([python, "-c", "import mlflow; print(mlflow.__version__)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert version.startswith("2."), version
    return python, version


def revision(database: Path) -> str:
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        return connection.execute("SELECT version_num FROM alembic_version").fetchone()[0]


def test_an_older_server_gets_the_store_exactly_and_its_database_is_never_migrated(tmp_path: Path,
                                                                                   older_mlflow: tuple[str, str]):
    python, version = older_mlflow
    store, database = tmp_path / "mlruns", tmp_path / "team.db"
    log_runs(store, "on an older server", runs=3, samples=500)
    with kivrel.start_run(store, "on an older server", "with kivrel") as run:
        run.log_metrics({"train/loss": float("nan"), "val/acc": float("inf"), "lr": 1e-7}, step=2**40)
        run.log_params({"optimizer/name": "sgd", "layers": [64, 32]})
    settle(store)
    with mlflow_server(f"sqlite:///{database}", tmp_path / "server", workers=2, python=python) as base:
        first = sync(store, "--to", base, "--jobs", "4")
        assert first.returncode == 0, first.stderr
        client = MlflowClient(tracking_uri=base)
        assert_target_holds_exactly(client, store, only={"on an older server"})
        again = sync(store, "--to", base)
        assert again.returncode == 0 and figures(again.stdout)["writes"] == 0, again.stdout + again.stderr
    made_by_the_older = revision(database)
    before = hashlib.sha256(database.read_bytes()).hexdigest()

    direct = sync(store, "--to", f"sqlite:///{database}")
    assert direct.returncode == 2, direct.stderr
    (line,) = direct.stderr.strip().splitlines()
    assert f"holds an older MLflow's schema, revision {made_by_the_older}" in line
    assert "sync through the team's tracking server" in line and "mlflow db upgrade" in line
    assert hashlib.sha256(database.read_bytes()).hexdigest() == before  # byte for byte as it was
    dry = sync(store, "--to", f"sqlite:///{database}", "--dry-run")
    assert dry.returncode == 2 and hashlib.sha256(database.read_bytes()).hexdigest() == before

    with mlflow_server(f"sqlite:///{database}", tmp_path / "server-again", workers=1, python=python) as base:
        names = [e.name for e in MlflowClient(tracking_uri=base).search_experiments()]
        assert "on an older server" in names  # its own MLflow still serves it


def test_an_older_postgresql_database_is_refused_before_anything_is_written(tmp_path: Path, postgres,
                                                                           older_mlflow: tuple[str, str]):
    python, _ = older_mlflow
    uri = postgres.create_database("older_pg")
    with mlflow_server(uri, tmp_path / "server", workers=1, python=python):
        pass  # the older MLflow makes its schema
    store = tmp_path / "mlruns"
    log_runs(store, "refused", runs=1, samples=5)
    import psycopg

    def tables() -> list[str]:
        with psycopg.connect(uri) as connection:
            return sorted(r[0] for r in connection.execute(
                "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"))

    before = tables()
    result = sync(store, "--to", uri)
    assert result.returncode == 2 and "holds an older MLflow's schema" in result.stderr, result.stderr
    assert tables() == before

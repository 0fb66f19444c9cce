"""kivrel-sync where its extra alone is installed: MLflow's client
(mlflow-skinny, without MLflow's server, pandas or pyarrow), SQLAlchemy,
Alembic and psycopg. scripts/run-tests makes such a venv with the release
wheel and names its interpreter in KIVREL_SYNC_EXTRA. From there the store
goes into a new SQLite file (whose schema it makes), a PostgreSQL database
and a tracking server, each holding it exactly, artifacts included."""

import os
import subprocess
import uuid
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel

from sync_helpers import assert_target_holds_exactly, log_runs, settle, unique

pytestmark = [pytest.mark.sync_extra, pytest.mark.end_to_end]


@pytest.fixture(scope="module")
def extra_python() -> str:
    python = os.environ.get("KIVREL_SYNC_EXTRA")
    if not python:
        pytest.fail("KIVREL_SYNC_EXTRA names no interpreter: scripts/run-tests installs the sync extra alone "
                    "(requirements/sync.txt) with the wheel and sets it")
    beyond = subprocess.run([python, "-c", "import importlib.metadata as m, importlib.util as u\n"
                             "print([n for n in ('pandas', 'pyarrow', 'flask') if u.find_spec(n)] + "
                             "[d.metadata['Name'] for d in m.distributions() if d.metadata['Name'] == 'mlflow'])"],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert beyond == "[]", f"the venv holds more than the extra: {beyond}"
    return python


@pytest.mark.parametrize("kind", ["sqlite", "postgresql", "server"])
def test_the_extra_alone_syncs_a_store_into_every_kind_of_target(tmp_path: Path, extra_python: str, kind: str,
                                                                postgres, mlflow_server):
    store, experiment = tmp_path / "mlruns", unique("extra alone")
    log_runs(store, experiment, runs=3, samples=20)
    with kivrel.start_run(store, experiment, "with artifacts") as run:
        run.log_params({"lr": 0.1})
        run.log_text("notes", "notes.txt")
    settle(store)
    uri = {"sqlite": f"sqlite:///{tmp_path / 'mlflow.db'}", "server": mlflow_server,
           "postgresql": postgres.create_database(f"extra_{uuid.uuid4().hex[:8]}")}[kind]
    options = ["--no-artifacts"] if kind == "postgresql" else []  # a database a server serves
    result = subprocess.run([extra_python, "-m", "kivrel_sync", str(store), "--to", uri, *options],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    client = MlflowClient(tracking_uri=uri)
    assert_target_holds_exactly(client, store, only={experiment})
    if kind != "postgresql":
        (synced,) = client.search_runs([client.get_experiment_by_name(experiment).experiment_id],
                                       filter_string="tags.`mlflow.runName` = 'with artifacts'")
        assert [a.path for a in client.list_artifacts(synced.info.run_id)] == ["notes.txt"]

"""MLflow's own client as the reader of what we write, and as the writer of
experiments we must find."""

import math
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger, get_experiments

from conftest import only_run

mlflow = pytest.importorskip("mlflow")
from mlflow import MlflowClient  # noqa: E402

pytestmark = pytest.mark.mlflow


@pytest.fixture
def client(store: Path, mlflow_file_store: None) -> MlflowClient:
    return MlflowClient(tracking_uri=store.as_uri())


def test_mlflow_reads_the_run_we_logged(store: Path, client: MlflowClient, caplog: pytest.LogCaptureFixture):
    logger = LocalLogger(str(store), "demo: résumé", "run 'one'", "train.py")
    logger.log_param("lr", "0.01")
    logger.log_param("layers", "3")
    logger.add_tag("team", "vision")
    samples = [(0.5, 0), (0.25, 1), (-1.5, 2), (float("nan"), 3), (float("inf"), 4), (1e20, 5), (0.1234567, -1)]
    for value, step in samples:
        logger.log_metric("loss", value, step)

    experiment = client.get_experiment_by_name("demo: résumé")
    assert experiment is not None and experiment.lifecycle_stage == "active"
    listed = {e.experiment_id: e.name for e in client.search_experiments()}
    assert listed[experiment.experiment_id] == "demo: résumé"
    assert get_experiments(str(store))[experiment.experiment_id] == "demo: résumé"

    (found,) = client.search_runs([experiment.experiment_id])
    run = client.get_run(found.info.run_id)
    assert run.info.run_id == only_run(store).name
    assert run.info.run_name == "run 'one'"
    assert run.info.status == "FINISHED"
    assert run.info.start_time == run.info.end_time
    assert run.info.user_id == "cpp"
    assert run.data.params == {"lr": "0.01", "layers": "3"}
    assert run.data.tags == {
        "mlflow.runName": "run 'one'",
        "mlflow.source.git.commit": "unknown",
        "mlflow.source.name": "train.py",
        "mlflow.source.type": "LOCAL",
        "mlflow.user": "cpp",
        "team": "vision",
    }
    history = client.get_metric_history(run.info.run_id, "loss")
    assert [m.step for m in history] == [s for _, s in samples]
    for metric, (value, _) in zip(history, samples):
        expected = float(f"{value:f}")
        assert math.isnan(metric.value) if math.isnan(value) else metric.value == expected
        assert metric.timestamp == run.info.start_time or metric.timestamp >= run.info.start_time
        assert metric.timestamp % 1000 == 0
    assert not [r for r in caplog.records if r.levelname in ("WARNING", "ERROR")]


@pytest.mark.parametrize(
    "name",
    # (MLflow itself can't create a name holding a single quote: its own
    # name lookup breaks on it.)
    ["Default", "123", "a: b", "true", "0x1F", "2024-01-01",
     "a long experiment name that the YAML writer of MLflow wraps over more than one line of the file",
     "résumé ✓ 実験", "line\nbreak", "  padded  ", "tab\tand \\ backslash"],
)
def test_experiments_mlflow_created_get_our_runs(store: Path, client: MlflowClient, name: str):
    experiment_id = client.get_experiment_by_name(name).experiment_id if name == "Default" else client.create_experiment(name)
    assert get_experiments(str(store))[experiment_id] == name

    LocalLogger(str(store), name, "ours", "s")
    assert [e.name for e in client.search_experiments()].count(name) == 1
    (run,) = client.search_runs([experiment_id])
    assert run.info.run_name == "ours"

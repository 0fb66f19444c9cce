"""A cluster job requeued from its checkpoints, as a scheduler does it: a real
model from the hub fine-tuned with Lightning or the transformers Trainer
(requeue_job.py), killed with SIGKILL past a checkpoint three times and
resumed each time from its last checkpoint, kivrel-sync copying the store
into SQLite between attempts. Each (key, step) is in the run as often as in
a training that was never killed, in the store as MLflow's file store
reads it and in SQLite; what the kills made twice is kept apart, by the
attempt whose resume took it out."""

import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

pytest.importorskip("lightning")
pytest.importorskip("transformers")

import kivrel  # noqa: E402

from framework_helpers import read_run  # noqa: E402

JOB = Path(__file__).with_name("requeue_job.py")
KILLS = [9, 13, 18, None]  # the last step each attempt logs before its node dies; the last one ends
# What each resume takes out of the loss's series: the steps its killed
# attempt logged after the checkpoint it resumes from (every 4 steps).
# Lightning's checkpoint after step 8 holds steps 0..7 (its global step
# counts the batches done); the Trainer's at step 8 holds steps 1..8.
CASES = {"lightning": ("train/loss", {2: [8, 9], 3: [12, 13], 4: [16, 17, 18]}),
         "transformers": ("loss", {2: [9], 3: [13], 4: [17, 18]})}


def attempt(framework: str, store: Path, workdir: Path, run_id: str, kill: int | None) -> None:
    result = subprocess.run([sys.executable, str(JOB), framework, str(store), str(workdir), run_id,
                             "-" if kill is None else str(kill)],
                            env={**os.environ, "HF_HUB_OFFLINE": "1", "OMP_NUM_THREADS": "1"}, capture_output=True,
                            text=True, timeout=900)
    assert result.returncode == (0 if kill is None else -9), result.stdout[-2000:] + result.stderr[-4000:]


def series(tracking_uri: str) -> tuple[str, dict[str, Counter]]:
    """(the run's status, each key's (step, value) pairs, counted)."""
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=tracking_uri)
    (experiment,) = [e for e in client.search_experiments() if e.name == "requeued"]
    (run,) = client.search_runs([experiment.experiment_id])
    return run.info.status, {key: Counter((m.step, m.value) for m in client.get_metric_history(run.info.run_id, key))
                             for key in run.data.metrics}


def sync(store: Path, target: str) -> None:
    # The files' times as they stand a while after a job wrote them: a sync
    # trusts a file's size and time only once they are older than the file
    # system's resolution.
    for path in store.rglob("*"):
        if path.is_file() and not path.is_symlink():
            os.utime(path, (path.stat().st_atime - 60, path.stat().st_mtime - 60))
    result = subprocess.run([sys.executable, "-m", "kivrel_sync", str(store), "--to", target, "--no-artifacts"],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("framework", CASES)
def test_a_job_killed_past_its_checkpoints_holds_each_step_once(hub_model, tmp_path: Path, framework: str,
                                                                 monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    loss_key, superseded_steps = CASES[framework]
    straight = tmp_path / "straight"
    attempt(framework, straight / "mlruns", straight, "never-killed", None)
    _, expected = series((straight / "mlruns").as_uri())
    expected_steps = {key: sorted(step for step, _ in pairs.elements()) for key, pairs in expected.items()}

    store, database = tmp_path / "requeued" / "mlruns", f"sqlite:///{tmp_path / 'mlflow.db'}"
    for kill in KILLS:
        attempt(framework, store, tmp_path / "requeued", "job-requeued", kill)
        sync(store, database)
        # The target holds what the store holds, after every attempt.
        status, in_store = series(store.as_uri())
        assert series(database) == ("KILLED" if kill is not None else "FINISHED", in_store)

    assert status == "FINISHED"
    assert {key: sorted(step for step, _ in pairs.elements()) for key, pairs in in_store.items()} == expected_steps
    _, run = read_run(store)
    assert run.data.tags["kivrel.attempt"] == "4"
    superseded = kivrel.superseded_samples(Path(store.as_posix()) / run.info.experiment_id / run.info.run_id)
    assert {attempt: [step for _, _, step in by_key[loss_key]] for attempt, by_key in superseded.items()} == \
           superseded_steps

"""A job requeued from its checkpoint, as a cluster does it: each attempt
trains from the checkpoint's step, logging again the steps after it that
the killed attempt had logged. The store's series hold one value per step
(the latest attempt's), as MLflow's file store reads them, with the
superseded values kept apart; a database target after a sync between
attempts holds exactly the same (the rows taken out in the transaction
that records the rewind, MLflow's latest values right); a tracking server,
whose API deletes no value, keeps the superseded values, and the run lists
each rewind."""

import os
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel

from sync_helpers import settle, sync, unique

pytestmark = pytest.mark.end_to_end

# (the checkpoint's step an attempt resumes from, the last step it logs)
ATTEMPTS = [(None, 29), (20, 34), (30, 41), (41, 50)]


def loss(attempt: int, step: int) -> float:
    return 100.0 * attempt + step  # each attempt's values told apart


def train(store: Path, name: str, job: str, attempt: int, resume: int | None, last: int) -> kivrel.Run:
    run = kivrel.start_run(store, name, "requeued", run_id=job, attempt=attempt, resume_step=resume)
    for step in range((resume or -1) + 1, last + 1):
        run.log_metrics({"loss": loss(attempt, step), "rank_1/loss": -loss(attempt, step)}, step=step)
    return run


def expected(attempts: list[tuple[int | None, int]]) -> dict[int, float]:
    values: dict[int, float] = {}
    for attempt, (resume, last) in enumerate(attempts, start=1):
        values = {step: value for step, value in values.items() if resume is None or step <= resume}
        values.update({step: loss(attempt, step) for step in range((resume or -1) + 1, last + 1)})
    return values


@pytest.mark.parametrize("kind", ["sqlite", "postgresql", "server"])
def test_requeues_from_checkpoints_leave_one_value_per_step(tmp_path: Path, kind: str, sqlite_target, postgres,
                                                            mlflow_server, monkeypatch: pytest.MonkeyPatch):
    store, name, job = tmp_path / "mlruns", unique("requeues"), f"job-{os.getpid()}-{kind}"
    target = {"sqlite": sqlite_target, "postgresql": lambda: postgres.create_database(f"rewinds_{job[-12:]}".replace("-", "_")),
              "server": lambda: mlflow_server}[kind]()
    client = MlflowClient(tracking_uri=target)
    for attempt, (resume, last) in enumerate(ATTEMPTS, start=1):
        run = train(store, name, job, attempt, resume, last)
        run.end("KILLED" if attempt < len(ATTEMPTS) else "FINISHED")
        settle(store, seconds_ago=30)
        result = sync(store, "--to", target, "--no-artifacts")
        assert result.returncode == 0, result.stdout + result.stderr
        if resume is not None:
            assert "rewinds (resumes from a checkpoint): 1 applied" in result.stdout, result.stdout
            assert ("superseded ones stay" in result.stdout) == (kind == "server"), result.stdout

    want = expected(ATTEMPTS)
    # The store, as MLflow's own file store reads it: one value per step.
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    local = MlflowClient(tracking_uri=f"file://{store}")
    history = local.get_metric_history(run.run_id, "loss")
    assert {m.step: m.value for m in history} == want and len(history) == len(want)
    superseded = run.superseded()
    # Kept apart, by the attempt whose resume took them out (the fourth
    # resumed where the third stopped: it took none).
    assert sorted(superseded) == [2, 3]
    assert [s for _, _, s in superseded[2]["loss"]] == list(range(21, 30))

    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    history = client.get_metric_history(synced.info.run_id, "loss")
    if kind == "server":
        assert {m.step for m in history} == set(want) and len(history) > len(want)  # the superseded values stay
        assert synced.data.tags["kivrel.rewinds"] == "2:20 3:30 4:41"
    else:
        assert sorted((m.step, m.value) for m in history) == sorted(want.items())
        assert synced.data.metrics["loss"] == want[max(want)]  # MLflow's latest value, made again
        ranks = client.get_metric_history(synced.info.run_id, "rank_1/loss")
        assert sorted((m.step, -m.value) for m in ranks) == sorted(want.items())
    again = sync(store, "--to", target, "--no-artifacts")
    assert again.returncode == 0 and "0 samples" in again.stdout, again.stdout

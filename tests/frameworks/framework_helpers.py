"""What the framework loggers' tests share besides fixtures."""

from pathlib import Path


def read_run(store: Path):
    """(client, the one run of the store) through MLflow's file store."""
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    (experiment,) = client.search_experiments()
    (run,) = client.search_runs([experiment.experiment_id])
    return client, run


def shows_progress_while_paused(run_dir: str, deadline: float = 60.0) -> bool:
    """Whether the run's writer shows progress made after this call began,
    while nothing is logged: what a pause gives (the heartbeat writes "now"
    as the run's progress); a run that is not paused shows the time it
    last logged, and this waits out its deadline."""
    import time

    from kivrel._native import read_writer

    since_ms = time.time_ns() // 1_000_000
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        writer = read_writer(run_dir)
        if writer is not None and (writer.progress_ms or 0) > since_ms:
            return True
        time.sleep(0.02)
    return False

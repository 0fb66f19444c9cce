"""What the framework loggers' tests share besides fixtures."""

from pathlib import Path


def read_run(store: Path):
    """(client, the one run of the store) through MLflow's file store."""
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    (experiment,) = client.search_experiments()
    (run,) = client.search_runs([experiment.experiment_id])
    return client, run

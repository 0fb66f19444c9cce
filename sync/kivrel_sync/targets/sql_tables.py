"""MLflow's tables, as the database holds them."""

from dataclasses import dataclass

import sqlalchemy

NAMES = ("experiments", "experiment_tags", "runs", "tags", "params", "metrics", "latest_metrics", "datasets", "inputs",
         "input_tags")


@dataclass(frozen=True)
class Tables:
    experiments: sqlalchemy.Table
    experiment_tags: sqlalchemy.Table
    runs: sqlalchemy.Table
    tags: sqlalchemy.Table
    params: sqlalchemy.Table
    metrics: sqlalchemy.Table
    latest: sqlalchemy.Table
    datasets: sqlalchemy.Table
    inputs: sqlalchemy.Table
    input_tags: sqlalchemy.Table


def reflect(engine: sqlalchemy.Engine) -> Tables:
    """Read from the database, which takes milliseconds, where importing
    MLflow's models takes a second."""
    metadata = sqlalchemy.MetaData()
    return Tables(*(sqlalchemy.Table(name, metadata, autoload_with=engine) for name in NAMES))

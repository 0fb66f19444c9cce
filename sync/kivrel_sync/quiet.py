"""The libraries' own chatter, which is ours to report or not at all."""

import logging
import warnings


def quiet_warnings() -> None:
    """The warnings of MLflow and alembic ignored, whenever MLflow is
    imported (filters match at the warning, not at the import)."""
    warnings.filterwarnings("ignore", module="mlflow")
    warnings.filterwarnings("ignore", module="alembic")


def quiet_libraries() -> None:
    """MLflow imported, and its chatter and its peers' silenced: the way
    this package imports MLflow. Calls after the first cost next to nothing."""
    quiet_warnings()
    # MLflow sets up its own logger when it is imported, so it is imported
    # first. It and alembic report at INFO what the summary says; psycopg
    # warns at exit about pipelines it closes itself.
    import mlflow  # noqa: F401

    for name in ("mlflow", "alembic", "psycopg", "sqlalchemy"):
        logging.getLogger(name).setLevel(logging.CRITICAL)

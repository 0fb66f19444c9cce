"""The libraries' own chatter, which is ours to report or not at all."""

import logging
import warnings


def quiet_libraries() -> None:
    # MLflow sets up its own logger when it is imported, so it is imported
    # first. It and alembic report at INFO what the summary says; psycopg
    # warns at exit about pipelines it closes itself.
    import mlflow  # noqa: F401

    for name in ("mlflow", "alembic", "psycopg", "sqlalchemy"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore", module="mlflow")
    warnings.filterwarnings("ignore", module="alembic")

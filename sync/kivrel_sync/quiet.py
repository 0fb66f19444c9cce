"""The libraries' own chatter, which is ours to report or not at all."""

import logging
import warnings


def quiet_libraries() -> None:
    # MLflow and alembic report at INFO what the summary says; psycopg warns
    # at exit about pipelines it closes itself.
    for name in ("mlflow", "alembic", "psycopg", "sqlalchemy"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore", module="mlflow")

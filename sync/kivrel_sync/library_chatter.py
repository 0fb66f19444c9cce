"""The libraries' own chatter, which the command reports in its own words or
not at all. Only the command (kivrel_sync.cli) and the processes it starts
quiet them: as a library, the engine leaves its caller's logging and
warnings alone."""

import logging
import os
import warnings


def silence_library_chatter() -> None:
    """For the command's process, before MLflow is imported: MLflow's and
    alembic's warnings ignored, and their loggers (MLflow sets up its own
    when it is imported, at the level MLFLOW_LOGGING_LEVEL names) and the
    drivers' at CRITICAL: they report at INFO what the summary says, and
    psycopg warns at exit about pipelines it closes itself."""
    warnings.filterwarnings("ignore", module="mlflow")
    warnings.filterwarnings("ignore", module="alembic")
    os.environ.setdefault("MLFLOW_LOGGING_LEVEL", "CRITICAL")
    for name in ("mlflow", "alembic", "psycopg", "sqlalchemy"):
        logging.getLogger(name).setLevel(logging.CRITICAL)


def silence_library_chatter_with_mlflow() -> None:
    """The same in a process of kivrel-sync's own (the schema's child), with
    MLflow imported at once."""
    silence_library_chatter()
    import mlflow  # noqa: F401

    for name in ("mlflow", "alembic", "psycopg", "sqlalchemy"):
        logging.getLogger(name).setLevel(logging.CRITICAL)

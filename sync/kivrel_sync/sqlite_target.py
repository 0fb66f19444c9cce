"""A new SQLite target, made whole or not at all.

MLflow makes its schema in a new database file by running some fifty
migrations; a sync killed meanwhile would leave a half-made database that
every later sync fails on ("table already exists"). The schema is made in a
temporary file beside the target instead, and linked to the target's name
only when it is complete. link() makes the name only if it is free, so of two
first syncs at once one puts its file in place and the other uses that one;
no lock is needed. A kill leaves at most the temporary file, named
".<name>.kivrel-<random>.tmp", which nothing takes for the database."""

import os
import secrets
from pathlib import Path


def create_database(uri: str, path: str) -> None:
    """Makes the database `path` that the sqlite URI `uri` names, unless it
    exists by the time the schema is made."""
    from mlflow import MlflowClient

    target = Path(path)
    temporary = target.with_name(f".{target.name}.kivrel-{secrets.token_hex(8)}.tmp")
    temporary_uri = uri.replace(path, str(temporary), 1) if path in uri else f"sqlite:///{temporary}"
    try:
        client = MlflowClient(tracking_uri=temporary_uri)
        client.search_experiments(max_results=1)  # MLflow makes the schema when it opens the store
        client._tracking_client.store.engine.dispose()
        try:
            os.link(temporary, target)
        except FileExistsError:
            pass  # another sync's database is in place: that one is used
    finally:
        for leftover in (temporary, temporary.with_name(temporary.name + "-journal")):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass

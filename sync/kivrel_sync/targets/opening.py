"""The one place where a parsed URI becomes a target."""

import os

from kivrel_sync.errors import TargetRefused
from kivrel_sync.target_uri import TargetUri
from kivrel_sync.targets.base import Target


def artifact_root_for(uri: TargetUri, store: str) -> str:
    """Where experiments that kivrel-sync makes keep their artifacts: for a
    SQLite file, "mlartifacts" beside it (never inside the store being
    synced: then beside the store); for a database a team's server serves,
    that server's own artifact store (mlflow-artifacts:/)."""
    path = uri.sqlite_path
    if path is None:
        return "mlflow-artifacts:/"
    folder = os.path.dirname(os.path.abspath(path))
    store = os.path.abspath(store)
    if folder == store or folder.startswith(store + os.sep):
        folder = os.path.dirname(store)
    return os.path.join(folder, "mlartifacts")


def open_target(uri: TargetUri, timeout: float, jobs: int, dry_run: bool, store: str) -> Target:
    """The target `uri` names; for a dry run, one that reads it (where it
    exists) and only counts writes. Raises TargetUnavailable, TargetRefused
    or BadUri."""
    if uri.kind == "server":
        from kivrel_sync.targets.server import ServerTarget

        target = ServerTarget(uri, timeout)
        if dry_run:
            from kivrel_sync.targets.counting import CountingTarget

            return CountingTarget(target, target.shown, target.traits)
        return target

    from kivrel_sync.targets.database import DatabaseTarget

    artifact_root = artifact_root_for(uri, store)
    path = uri.sqlite_path
    if dry_run:
        from kivrel_sync.targets.counting import CountingTarget

        reader = None
        if path is None or os.path.exists(path):
            reader = DatabaseTarget(uri, timeout, jobs, artifact_root, read_only=True)
            if reader.schema != "current":  # an empty database: nothing in it to read
                reader.close()
                reader = None
        return CountingTarget(reader, uri.shown, DatabaseTarget.traits)
    if path is not None and not os.path.exists(path):
        from kivrel_sync.targets.database import driver_of
        from kivrel_sync.targets.sqlite_file import create_database

        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):  # a typo in the URI, as MLflow's store takes it: nothing is made
            raise TargetRefused(f"can't make {uri.shown}: its folder {folder} does not exist (make it first)")
        driver_of(uri)
        create_database(path, uri.shown, artifact_root)
    return DatabaseTarget(uri, timeout, jobs, artifact_root)

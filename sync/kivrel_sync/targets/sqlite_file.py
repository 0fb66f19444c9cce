"""A new SQLite target, made whole or not at all.

MLflow makes its schema in a new database file by running some fifty
migrations; a sync killed meanwhile would leave a half-made database that
every later sync fails on ("table already exists"). The schema is made in a
temporary file beside the target instead, and linked to the target's name
only when it is complete. link() makes the name only if it is free, so of two
first syncs at once one puts its file in place and the other uses that one;
no lock is needed. A kill leaves at most the temporary file, named
".<name>.kivrel-<random>.tmp", which nothing takes for the database. So its
migrations' commits need not wait for the disk: the file is synced to it
once, whole, before it takes the name."""

import errno
import os
import secrets

from kivrel_sync.checks import mlflow_rules
from kivrel_sync.errors import TargetRefused, TargetUnavailable
from kivrel_sync.targets.schema_making import SchemaNotMade, make_schema


def _sync_to_disk(path: str) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        os.fsync(descriptor)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):  # a file system that has no disk to sync
            raise
    finally:
        os.close(descriptor)


def create_database(path: str, shown: str, artifact_root: str) -> None:
    """Makes the SQLite database `path`, unless it exists by the time its
    schema is made."""
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f".{name}.kivrel-{secrets.token_hex(8)}.tmp")
    try:
        try:
            make_schema(f"sqlite:///{temporary}", artifact_root, meanwhile=mlflow_rules, scratch=True)
        except SchemaNotMade as error:
            raise (TargetUnavailable if error.outage else TargetRefused)(f"can't make {shown}: {error}") from error
        try:
            _sync_to_disk(temporary)  # its commits did not: whole on the disk before it has the name
            os.link(temporary, path)
        except FileExistsError:
            pass  # another sync's database is in place: that one is used
        except OSError as error:
            raise TargetRefused(f"can't make {shown}: {error.strerror}: {path}") from error
    finally:
        for leftover in (temporary, temporary + "-journal"):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass

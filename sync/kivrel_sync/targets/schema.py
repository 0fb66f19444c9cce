"""A database's MLflow schema: never changed behind the team's back.

MLflow's own store makes missing tables by running every migration it
knows, which on a database an older MLflow made means migrating it: the
team's servers of that version then no longer start on it, and MLflow has
no downgrade. So before anything is written, the schema's revision (Alembic's
alembic_version) is compared with the one the installed MLflow writes. A
database with no MLflow table yet is made whole; one at another revision is
refused, read only and left byte for byte as it was."""

import functools
import os
import re
import sqlite3

import sqlalchemy

from kivrel_sync.errors import TargetRefused, TargetUnavailable
from kivrel_sync.targets.retry import first_line

EMPTY, CURRENT = "empty", "current"


_ASSIGNMENT = re.compile(r"^(revision|down_revision)\s*=\s*(.+)$", re.M)


@functools.cache
def _migrations() -> dict[str, tuple[str, ...]]:
    """The installed MLflow's migrations: revision -> the revisions it follows.
    Read from the migration files' own revision lines: loading them the way
    Alembic does imports some seventy modules and costs seconds, on every
    sync."""
    import mlflow.store.db_migrations as migrations

    folder = os.path.join(os.path.dirname(migrations.__file__), "versions")
    graph: dict[str, tuple[str, ...]] = {}
    for name in os.listdir(folder):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as file:
            fields = dict(_ASSIGNMENT.findall(file.read()))
        if "revision" in fields:
            graph[fields["revision"].strip("\"' ")] = tuple(re.findall(r"[\"']([0-9a-f]+)[\"']",
                                                                      fields.get("down_revision", "")))
    return graph


def latest_revision() -> str:
    """The revision the installed MLflow writes: the one no other follows."""
    graph = _migrations()
    followed = {parent for parents in graph.values() for parent in parents}
    (head,) = [revision for revision in graph if revision not in followed]
    return head


def _known_revision(revision: str) -> bool:
    """Whether the installed MLflow's migrations know `revision` (an older MLflow's)."""
    return revision in _migrations()


def _mlflow_version() -> str:
    from importlib.metadata import version

    return version("mlflow")


def _initial_tables() -> set[str]:
    from mlflow.store.tracking.dbmodels.initial_models import Base as InitialBase

    return set(InitialBase.metadata.tables)


def state_of(tables: list[str], revision: str | None, shown: str) -> str:
    """EMPTY or CURRENT; raises TargetRefused for any other schema."""
    mlflows = [t for t in tables if not t.startswith("alembic_")]
    if not mlflows:
        return EMPTY
    if revision is None and set(mlflows) <= _initial_tables():
        # MLflow makes its first tables, then migrates them in one
        # transaction: a first sync killed in between left these, and
        # MLflow's making takes up from there.
        return EMPTY
    latest = latest_revision()
    if revision == latest:
        return CURRENT
    if revision is None:
        raise TargetRefused(f"{shown} holds tables but no MLflow schema revision (alembic_version): it is not an "
                            "MLflow database; nothing was written")
    age = "an older" if _known_revision(revision) else "a newer (or unknown)"
    raise TargetRefused(
        f"{shown} holds {age} MLflow's schema, revision {revision}, and this kivrel-sync writes revision {latest} "
        f"(MLflow {_mlflow_version()}): nothing was written. Either sync through the team's tracking server "
        "(any MLflow version that speaks the REST API), or upgrade the database on purpose with "
        "`mlflow db upgrade <database URI>` (the team's servers must then be upgraded with it)", hint="server")


def sqlite_state(path: str, shown: str) -> str:
    """The state of an existing SQLite file, read by SELECTs alone, which
    change nothing in it. A writer killed within a transaction (an
    out-of-memory kill, a sync's SIGKILL) leaves a hot journal beside it,
    which only a connection that may write can roll back: the first reader
    does that, as SQLite means it to, and a read-only one fails with
    "attempt to write a readonly database" until someone else does."""
    mode = "rw" if os.path.exists(f"{path}-journal") else "ro"
    try:
        connection = sqlite3.connect(f"file:{path}?mode={mode}", uri=True, timeout=30)
    except sqlite3.Error as error:
        raise TargetRefused(f"can't open {shown}: {first_line(error)}") from error
    try:
        tables = [row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        revision = None
        if "alembic_version" in tables:
            row = connection.execute("SELECT version_num FROM alembic_version").fetchone()
            revision = row[0] if row else None
    except sqlite3.DatabaseError as error:
        raise TargetRefused(f"{shown} is not a SQLite database MLflow can use: {first_line(error)}") from error
    finally:
        connection.close()
    return state_of(tables, revision, shown)


def server_state(engine: sqlalchemy.Engine, shown: str) -> str:
    """The state of a PostgreSQL or MySQL database; SELECTs only."""
    try:
        with engine.connect() as connection:
            tables = sqlalchemy.inspect(connection).get_table_names()
            revision = None
            if "alembic_version" in tables:
                revision = connection.execute(sqlalchemy.text("SELECT version_num FROM alembic_version")).scalar()
    except sqlalchemy.exc.OperationalError as error:
        raise TargetUnavailable(f"can't connect to {shown}: {first_line(error.orig or error)}") from error
    return state_of(tables, revision, shown)


def make_schema_once(engine: sqlalchemy.Engine, shown: str, make) -> None:
    """Runs `make()` (MLflow's schema creation) unless another sync has made
    the schema meanwhile: first syncs into one empty database at one
    instant take turns on an advisory lock, so MLflow's creation never races
    itself (its CREATE TYPE and CREATE TABLE collide on PostgreSQL). A
    server that goes away meanwhile (a restart ends every connection) is an
    outage: what MLflow made stands, and the next try takes up from there."""
    dialect = engine.dialect.name
    try:
        with engine.connect() as connection:
            if dialect == "postgresql":
                connection.execute(sqlalchemy.text("SELECT pg_advisory_lock(hashtext('kivrel-sync schema'))"))
            elif dialect == "mysql":
                connection.execute(sqlalchemy.text("SELECT GET_LOCK('kivrel-sync schema', 600)"))
            try:
                if server_state(engine, shown) == EMPTY:
                    make()
            finally:
                if dialect == "postgresql":
                    connection.execute(sqlalchemy.text("SELECT pg_advisory_unlock(hashtext('kivrel-sync schema'))"))
                elif dialect == "mysql":
                    connection.execute(sqlalchemy.text("SELECT RELEASE_LOCK('kivrel-sync schema')"))
                connection.commit()
    except sqlalchemy.exc.DBAPIError as error:
        raise TargetUnavailable(f"{shown} went away while its schema was made: {first_line(error.orig or error)}") \
            from error

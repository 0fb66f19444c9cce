"""Metric samples straight into MLflow's own tables, for a database target
(SQLite, PostgreSQL): one insert statement run for the whole batch, the
run's latest values and the offset tag in the same transaction.

MLflow's store would insert them one ORM object at a time, several times
slower, and in transactions apart from the tags, so that a cut request
could leave samples without the record of them. The tables are MLflow's own
models (mlflow.store.tracking.dbmodels), so the rows are those its store
writes: NaN as 0 with is_nan set, the infinities as the largest doubles, and
the latest value per key by (step, timestamp, value) as MLflow orders them.
A sample that is already there (the same key, timestamp, step and value) is
kept once, as MLflow's primary key has it."""

import math
import sys

import sqlalchemy
from mlflow.store.tracking.dbmodels.models import SqlLatestMetric, SqlMetric, SqlRun, SqlTag

from kivrel_sync.target import RunNotActive



def stored(value: float) -> tuple[float, bool]:
    """(value, is_nan) as MLflow's SQL store keeps it."""
    if math.isnan(value):
        return 0.0, True
    if math.isinf(value):
        return math.copysign(sys.float_info.max, value), False
    return value, False


class SqlSamples:
    def __init__(self, engine: sqlalchemy.Engine, insert):
        self.engine, self.insert = engine, insert

    @classmethod
    def for_store(cls, store) -> "SqlSamples | None":
        """The writer for MLflow's SQL store `store`, or None for a database
        this module has no upsert for (MySQL, SQL Server, SQLite before 3.24:
        MLflow's own calls are used there)."""
        engine = store.engine
        if engine.dialect.name == "postgresql":
            from sqlalchemy.dialects.postgresql import insert

            return cls(engine, insert)
        if engine.dialect.name == "sqlite":
            import sqlite3

            from sqlalchemy.dialects.sqlite import insert

            if sqlite3.sqlite_version_info < (3, 24):  # no upsert
                return None
            return cls(engine, insert)
        return None

    def insert_rows(self, connection, metrics, rows: list[dict]) -> None:
        if self.engine.dialect.name == "postgresql":
            # All rows in one statement, as arrays: a statement per row would
            # cost a round trip each, however pipelined.
            columns = ["key", "value", "timestamp", "step", "is_nan", "run_uuid"]
            types = ["varchar", "double precision", "bigint", "bigint", "boolean", "varchar"]
            arrays = ", ".join(f"CAST(:{c} AS {t}[])" for c, t in zip(columns, types))
            statement = sqlalchemy.text(
                f'INSERT INTO {metrics.name} ({", ".join(chr(34) + c + chr(34) for c in columns)}) '
                f"SELECT * FROM unnest({arrays}) ON CONFLICT DO NOTHING")
            connection.execute(statement, {c: [row[c] for row in rows] for c in columns})
        else:
            # One statement, compiled once and cached, run for every row by
            # SQLite's executemany, which loops in C.
            connection.execute(self.insert(metrics).on_conflict_do_nothing(), rows)

    def set_run_name(self, run_id: str, name: str) -> None:
        """Also an empty name, which MLflow's own calls replace by a random one."""
        runs, tags = SqlRun.__table__, SqlTag.__table__
        with self.engine.begin() as connection:
            connection.execute(sqlalchemy.update(runs).where(runs.c.run_uuid == run_id).values(name=name))
            statement = self.insert(tags).values(key="mlflow.runName", value=name, run_uuid=run_id)
            connection.execute(statement.on_conflict_do_update(index_elements=[tags.c.key, tags.c.run_uuid],
                                                               set_={"value": statement.excluded.value}))

    def write(self, run_id: str, samples: list, tag: tuple[str, str]) -> None:
        """`samples`: (key, value, timestamp, step). Raises RunNotActive when
        the run was deleted."""
        metrics = SqlMetric.__table__
        latest = SqlLatestMetric.__table__
        tags = SqlTag.__table__
        rows = []
        newest: dict[str, tuple[int, int, float, bool]] = {}
        for key, value, timestamp, step in samples:
            value, is_nan = stored(value)
            rows.append({"key": key, "value": value, "timestamp": timestamp, "step": step, "is_nan": is_nan,
                         "run_uuid": run_id})
            order = (step, timestamp, value, is_nan)
            if key not in newest or order[:3] > newest[key][:3]:
                newest[key] = order
        with self.engine.begin() as connection:
            runs = SqlRun.__table__
            stage = connection.execute(
                sqlalchemy.select(runs.c.lifecycle_stage).where(runs.c.run_uuid == run_id)).scalar()
            if stage != "active":
                raise RunNotActive(f"The run {run_id} must be in the 'active' state. Current state is {stage}.")
            self.insert_rows(connection, metrics, rows)
            for key, (step, timestamp, value, is_nan) in newest.items():
                statement = self.insert(latest).values(key=key, value=value, timestamp=timestamp, step=step,
                                                       is_nan=is_nan, run_uuid=run_id)
                newer = sqlalchemy.tuple_(statement.excluded.step, statement.excluded.timestamp,
                                          statement.excluded.value) > sqlalchemy.tuple_(latest.c.step,
                                                                                        latest.c.timestamp,
                                                                                        latest.c.value)
                connection.execute(statement.on_conflict_do_update(
                    index_elements=[latest.c.key, latest.c.run_uuid],
                    set_={"value": statement.excluded.value, "timestamp": statement.excluded.timestamp,
                          "step": statement.excluded.step, "is_nan": statement.excluded.is_nan},
                    where=newer))
            key, value = tag
            statement = self.insert(tags).values(key=key, value=value, run_uuid=run_id)
            connection.execute(statement.on_conflict_do_update(index_elements=[tags.c.key, tags.c.run_uuid],
                                                               set_={"value": statement.excluded.value}))

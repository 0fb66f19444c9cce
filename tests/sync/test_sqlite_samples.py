"""Sample rows inserted into SQLite in C, through the sqlite3 module's own
library and connection: the same rows as the module's own statements
write, a sample sent twice kept once, within the transaction the
connection holds (begun where none is), as many rows a statement as the
connection binds, and what SQLite refuses raised as the module raises it."""

import math
import sqlite3
import sys

import pytest
import sqlalchemy
from hypothesis import given, settings
from hypothesis import strategies as st

from kivrel_sync._native import sql_sample_rows
from kivrel_sync.targets.sql_writes import SAMPLE_COLUMNS, SqlWriter
from kivrel_sync.targets.sqlite_samples import insert_samples, inserts_natively

# As MLflow's metrics table keys its rows.
TABLE = ('CREATE TABLE metrics (key VARCHAR(250) NOT NULL, value FLOAT NOT NULL, timestamp BIGINT NOT NULL, '
         'step BIGINT NOT NULL, is_nan BOOLEAN NOT NULL, run_uuid VARCHAR(32) NOT NULL, '
         'PRIMARY KEY (key, timestamp, step, run_uuid, value, is_nan){check})')
CONFLICT = "ON CONFLICT DO NOTHING"

pytestmark = pytest.mark.skipif(not inserts_natively(), reason="the sqlite3 module's library can't be reached here")


def database(path, check: str = ""):
    engine = sqlalchemy.create_engine(f"sqlite:///{path}")
    with engine.begin() as connection:
        connection.exec_driver_sql(TABLE.format(check=check))
    return engine


def parts_of(runs: dict[str, list[tuple]]) -> list:
    return [sql_sample_rows(samples, run_id)[0] for run_id, samples in runs.items()]


RUNS = {
    "run-a": [("loss", 0.5, 10, 0), ("loss", math.nan, 11, 1), ("acc", math.inf, 12, 1), ("loss", 0.5, 10, 0)],
    "run-b": [(f"m{k}", -0.0 if k == 3 else k * 1.5, 100 + k, k) for k in range(40)],
    "run-c": [("loss", -math.inf, 2**62, -(2**62)), ("ünï/cödé", 1e-300, 0, 0)],
}


@pytest.mark.parametrize("variables", [None, 13, 32])  # 13 and 32: two and five rows a statement
def test_the_rows_are_those_the_modules_statements_write(tmp_path, variables):
    written = {}
    for way in ("native", "module"):
        engine = database(tmp_path / f"{way}.db")
        with engine.begin() as connection:
            if variables is not None:
                connection.connection.driver_connection.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, variables)
            parts = parts_of(RUNS)
            if way == "native":
                insert_samples(connection, "metrics", SAMPLE_COLUMNS, parts, CONFLICT, 4096)
            else:
                SqlWriter._sqlite_rows(connection, "metrics", SAMPLE_COLUMNS, [row for rows in parts for row in rows],
                                       CONFLICT)
        with engine.connect() as connection:
            written[way] = [tuple(map(repr, row)) for row in connection.exec_driver_sql(
                "SELECT key, value, typeof(value), timestamp, step, is_nan, run_uuid FROM metrics ORDER BY rowid")]
    assert written["native"] == written["module"]
    assert len(written["native"]) == sum(len(samples) for samples in RUNS.values()) - 1  # the one sent twice


def test_the_rows_are_the_transactions_own(tmp_path):
    engine = database(tmp_path / "mlflow.db")
    raw = engine.raw_connection()
    try:
        with engine.connect() as connection:
            assert not connection.connection.driver_connection.in_transaction
            insert_samples(connection, "metrics", SAMPLE_COLUMNS, parts_of(RUNS), CONFLICT, 4096)
            assert connection.connection.driver_connection.in_transaction  # begun as the module begins one
            assert raw.driver_connection.execute("SELECT count(*) FROM metrics").fetchone() == (0,)  # not yet
            connection.rollback()
        with engine.begin() as connection:
            connection.exec_driver_sql("INSERT INTO metrics VALUES ('first', 1.0, 1, 1, 0, 'run-z')")
            insert_samples(connection, "metrics", SAMPLE_COLUMNS, parts_of(RUNS), CONFLICT, 4096)
        assert raw.driver_connection.execute("SELECT count(*) FROM metrics").fetchone() == (1 + 45,)
    finally:
        raw.close()


@pytest.mark.parametrize("case", ["read-only", "no such table", "check"])
def test_a_refusal_is_raised_as_the_module_raises_it(tmp_path, case):
    path = tmp_path / "mlflow.db"
    database(path, check=", CHECK (value < 100)" if case == "check" else "").dispose()
    url = f"sqlite:///file:{path}?mode=ro&uri=true" if case == "read-only" else f"sqlite:///{path}"
    table = "metric" if case == "no such table" else "metrics"
    row = ("loss", 1000.0, 1, 1, False, "run-a")
    columns = ", ".join('"' + c + '"' for c in SAMPLE_COLUMNS)
    head = f'INSERT INTO "{table}" ({columns}) VALUES '
    with sqlite3.connect(f"file:{path}?mode=ro" if case == "read-only" else path, uri=True) as plain:
        with pytest.raises(sqlite3.Error) as by_module:
            plain.execute(head + "(?, ?, ?, ?, ?, ?)", row)
    engine = sqlalchemy.create_engine(url)
    with engine.connect() as connection, pytest.raises(sqlalchemy.exc.DBAPIError) as by_c:
        insert_samples(connection, table, SAMPLE_COLUMNS, [sql_sample_rows([row[:4]], "run-a")[0]], "", 4096)
    orig = by_c.value.orig
    assert (type(orig), str(orig)) == (type(by_module.value), str(by_module.value))
    if sys.version_info >= (3, 11):
        assert (orig.sqlite_errorcode, orig.sqlite_errorname) == (by_module.value.sqlite_errorcode,
                                                                  by_module.value.sqlite_errorname)


LATEST = ('CREATE TABLE latest_metrics (key VARCHAR(250) NOT NULL, value FLOAT NOT NULL, timestamp BIGINT, '
          'step BIGINT NOT NULL, is_nan BOOLEAN NOT NULL, run_uuid VARCHAR(32) NOT NULL, PRIMARY KEY (key, run_uuid))')
UPSERT = ('ON CONFLICT ("key", "run_uuid") DO UPDATE SET "value" = excluded."value", "timestamp" = '
          'excluded."timestamp", "step" = excluded."step", "is_nan" = excluded."is_nan" WHERE (excluded."step", '
          'excluded."timestamp", excluded."value") > (latest_metrics."step", latest_metrics."timestamp", '
          'latest_metrics."value")')


@given(st.lists(st.tuples(st.sampled_from(["loss", "acc"]), st.sampled_from([0.5, 1.5, math.nan, -math.inf]),
                          st.integers(0, 3), st.integers(0, 3)), min_size=1, max_size=30),
       st.integers(0, 30))
@settings(max_examples=60, deadline=None)
def test_each_keys_latest_row_lands_as_mlflow_keeps_it(samples, cut):
    """Each write's latest rows, upserted write after write, leave the latest
    of all by (step, timestamp, value) of what is stored, the first of equals."""
    engine = sqlalchemy.create_engine("sqlite://")
    with engine.begin() as connection:
        connection.exec_driver_sql(LATEST)
        for written in (samples[:cut], samples[cut:]):
            if written:
                insert_samples(connection, "latest_metrics", SAMPLE_COLUMNS, [sql_sample_rows(written, "run-a")[0]],
                               UPSERT, 4096, latest=True)
        held = {key: (step, timestamp, value, bool(is_nan)) for key, value, timestamp, step, is_nan in
                connection.exec_driver_sql("SELECT key, value, timestamp, step, is_nan FROM latest_metrics")}
    expected = {}
    for key, value, timestamp, step in samples:
        stored = 0.0 if math.isnan(value) else math.copysign(sys.float_info.max, value) if math.isinf(value) else value
        if key not in expected or (step, timestamp, stored) > expected[key][:3]:
            expected[key] = (step, timestamp, stored, math.isnan(value))
    assert held == expected

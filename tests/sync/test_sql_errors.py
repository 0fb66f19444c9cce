"""Database errors sorted by the drivers' codes, on errors real drivers
raise: a race lost to another writer is worth another attempt, anything
else a write meets is not; a login or database the server refuses is a
refusal, a server out of reach an outage."""

import uuid
from pathlib import Path

import pytest
import sqlalchemy

from kivrel_sync.targets.sql_errors import lost_race, refused_login

from peers import free_port

pytestmark = pytest.mark.end_to_end

STATEMENTS = {
    "the same key twice": ("INSERT INTO t VALUES (1, 'a')", True),
    "a value refused": ("INSERT INTO t VALUES (2, NULL)", False),
    "a table that is not there": ("INSERT INTO missing VALUES (1)", False),
}


def error_of(engine: sqlalchemy.Engine, statement: str) -> sqlalchemy.exc.DBAPIError:
    with pytest.raises(sqlalchemy.exc.DBAPIError) as raised:
        with engine.begin() as connection:
            connection.execute(sqlalchemy.text(statement))
    return raised.value


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path: Path) -> sqlalchemy.Engine:
    if request.param == "sqlite":
        url = f"sqlite:///{tmp_path / 'errors.db'}"
    else:
        url = request.getfixturevalue("postgres").create_database(f"errors_{uuid.uuid4().hex[:8]}")
        url = url.replace("postgresql://", "postgresql+psycopg://")
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as connection:
        connection.execute(sqlalchemy.text("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"))
        connection.execute(sqlalchemy.text("INSERT INTO t VALUES (1, 'a')"))
    yield engine
    engine.dispose()


@pytest.mark.parametrize("case", STATEMENTS)
def test_only_a_lost_race_is_worth_another_attempt(database: sqlalchemy.Engine, case: str):
    statement, race = STATEMENTS[case]
    assert lost_race(error_of(database, statement)) is race


def test_a_database_another_writer_holds_locked_is_a_lost_race(tmp_path: Path):
    path = tmp_path / "locked.db"
    holder = sqlalchemy.create_engine(f"sqlite:///{path}")
    waiter = sqlalchemy.create_engine(f"sqlite:///{path}", connect_args={"timeout": 0})
    with holder.connect() as held:
        held.exec_driver_sql("CREATE TABLE t (id INTEGER)")
        held.commit()
        held.exec_driver_sql("BEGIN EXCLUSIVE")
        assert lost_race(error_of(waiter, "INSERT INTO t VALUES (1)"))
        held.rollback()


@pytest.mark.parametrize("how, refused", [("a wrong password", True), ("a database that is not there", True),
                                          ("no server on the port", False)])
def test_a_refused_login_is_told_from_a_server_out_of_reach(postgres, how: str, refused: bool):
    url = {"a wrong password": postgres.uri("postgres", password="wrong"),
           "a database that is not there": postgres.uri("nowhere"),
           "no server on the port": f"postgresql://postgres@127.0.0.1:{free_port()}/postgres"}[how]
    engine = sqlalchemy.create_engine(url.replace("postgresql://", "postgresql+psycopg://"))
    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        engine.connect()
    assert refused_login(raised.value) is refused

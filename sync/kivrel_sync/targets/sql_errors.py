"""What a database driver's error means for a sync, told by its codes:
SQLSTATE for PostgreSQL, SQLite's extended result codes, MySQL's error
numbers. The driver's words are only what the user reads, with two
exceptions that have nothing else to go by: libpq reports a connection it
could not make (a refused login among them) without a SQLSTATE, and
Python 3.10's sqlite3 carries no result codes."""

import sqlite3

# Lost a race with another writer of the same row or lock: worth another
# attempt (unique violation, serialization failure, deadlock, lock not
# available).
_RACE_SQLSTATES = {"23505", "40001", "40P01", "55P03"}
_RACE_SQLITE = ("SQLITE_BUSY", "SQLITE_LOCKED", "SQLITE_CONSTRAINT_UNIQUE", "SQLITE_CONSTRAINT_PRIMARYKEY")
_RACE_MYSQL = {1062, 1205, 1213}  # duplicate entry, lock wait timeout, deadlock
_RACE_WORDS_SQLITE = ("database is locked", "database table is locked", "UNIQUE constraint failed")

# The server refuses us: a login, a password, a database that isn't there.
_REFUSED_SQLSTATE_CLASSES = ("28", "3D")  # invalid authorization, invalid catalog name
_REFUSED_MYSQL = {1044, 1045, 1049, 1698}
_REFUSED_WORDS_LIBPQ = ("password authentication failed", "authentication failed", "no pg_hba.conf entry",
                        "does not exist", 'role "')


def driver_error(error: BaseException) -> BaseException | None:
    """The driver's own error behind `error` (SQLAlchemy's wraps it as
    .orig; MLflow's store raises its own from it)."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        orig = getattr(error, "orig", None)
        if isinstance(orig, BaseException):
            return orig
        if type(error).__module__.split(".")[0] in ("psycopg", "psycopg2", "sqlite3", "MySQLdb", "pymysql"):
            return error
        error = error.__cause__ or error.__context__
    return None


def _sqlstate(orig: BaseException) -> str | None:
    return getattr(orig, "sqlstate", None) or getattr(orig, "pgcode", None)


def _mysql_number(orig: BaseException) -> int | None:
    if type(orig).__module__.split(".")[0] in ("MySQLdb", "pymysql") and orig.args and isinstance(orig.args[0], int):
        return orig.args[0]
    return None


def lost_race(error: BaseException) -> bool:
    """Whether `error` is a race lost to another writer: the same write,
    sent again a moment later, goes through."""
    orig = driver_error(error)
    if orig is None:
        return False
    if (state := _sqlstate(orig)) is not None:
        return state in _RACE_SQLSTATES
    if isinstance(orig, sqlite3.Error):
        name = getattr(orig, "sqlite_errorname", None)
        if name is not None:
            return name.startswith(_RACE_SQLITE)
        return any(words in str(orig) for words in _RACE_WORDS_SQLITE)
    return _mysql_number(orig) in _RACE_MYSQL


def refused_login(error: BaseException) -> bool:
    """Whether a failed connection is the server refusing us (no retry
    mends it) rather than a server out of reach."""
    orig = driver_error(error) or error
    if (state := _sqlstate(orig)) is not None:
        return state.startswith(_REFUSED_SQLSTATE_CLASSES)
    if (number := _mysql_number(orig)) is not None:
        return number in _REFUSED_MYSQL
    if type(orig).__module__.split(".")[0] in ("psycopg", "psycopg2"):
        return any(words in str(orig) for words in _REFUSED_WORDS_LIBPQ)
    return False

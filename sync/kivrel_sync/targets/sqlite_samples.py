"""Sample rows into SQLite in C, through the connection and the library of
Python's own sqlite3 module, with the GIL released for the whole insert
(kivrel_sync._native.sqlite_insert_samples says why and how). Where that
can't be done here, `inserts_natively` says so and the rows go through the
module. What SQLite refuses is raised as the module and SQLAlchemy raise
it, so that it is sorted as every other statement's failure is."""

import functools
import sqlite3
import sys

import sqlalchemy

from kivrel_sync._native import load_sqlite, sqlite_insert_samples

# The primary result codes, as the sqlite3 module turns each into its error
# (SQLITE_NOMEM into MemoryError; any other into DatabaseError).
_ERROR_OF = {2: sqlite3.InternalError, 12: sqlite3.InternalError, 11: sqlite3.DatabaseError,
             18: sqlite3.DataError, 19: sqlite3.IntegrityError, 20: sqlite3.IntegrityError,
             21: sqlite3.InterfaceError, 25: sqlite3.InterfaceError,
             **dict.fromkeys((1, 3, 4, 5, 6, 8, 9, 10, 13, 14, 15, 16, 17), sqlite3.OperationalError)}
_NOMEM = 7
_PRIMARY_NAMES = ("SQLITE_ERROR", "SQLITE_INTERNAL", "SQLITE_PERM", "SQLITE_ABORT", "SQLITE_BUSY", "SQLITE_LOCKED",
                  "SQLITE_NOMEM", "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT",
                  "SQLITE_NOTFOUND", "SQLITE_FULL", "SQLITE_CANTOPEN", "SQLITE_PROTOCOL", "SQLITE_EMPTY",
                  "SQLITE_SCHEMA", "SQLITE_TOOBIG", "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",
                  "SQLITE_NOLFS", "SQLITE_AUTH", "SQLITE_FORMAT", "SQLITE_RANGE", "SQLITE_NOTADB")


@functools.cache
def inserts_natively() -> bool:
    """Whether the sqlite3 module's library and connections can be reached
    from C here."""
    import _sqlite3

    major, minor, patch = sqlite3.sqlite_version_info
    file = getattr(_sqlite3, "__file__", None)
    return file is not None and load_sqlite(file, major * 1_000_000 + minor * 1000 + patch, sqlite3.Connection)


def insert_samples(connection, table: str, columns: tuple[str, ...], parts: list, conflict: str,
                   most_rows: int, latest: bool = False) -> None:
    """The rows of `parts` (SampleRows; with `latest`, each key's latest row
    alone) into `table`, within the transaction of `connection`
    (SQLAlchemy's), `most_rows` at most a statement."""
    names = ", ".join(f'"{c}"' for c in columns)
    head = f'INSERT INTO "{table}" ({names}) VALUES '
    tail = f" {conflict}" if conflict else ""
    refused = sqlite_insert_samples(connection.connection.driver_connection, head, tail, parts, most_rows, latest)
    if refused is not None:
        code, extended, message = refused
        error = _driver_error(code, extended, message)
        if not isinstance(error, sqlite3.Error):
            raise error
        raise sqlalchemy.exc.DBAPIError.instance(head + "(?, ?, ?, ?, ?, ?), ..." + tail, None, error,
                                                 sqlite3.Error) from error


def _driver_error(code: int, extended: int, message: str) -> BaseException:
    """The error the sqlite3 module raises for SQLite's result codes."""
    if code == _NOMEM:
        return MemoryError()
    error = _ERROR_OF.get(code, sqlite3.DatabaseError)(message)
    if sys.version_info >= (3, 11):  # the codes that the module sets on its errors from 3.11 on
        error.sqlite_errorcode = extended
        error.sqlite_errorname = _name_of(code, extended)
    return error


@functools.cache
def _name_of(code: int, extended: int) -> str:
    primary = next((name for name in _PRIMARY_NAMES if getattr(sqlite3, name, None) == code), "SQLITE_ERROR")
    return next((name for name in dir(sqlite3) if name.startswith(primary) and getattr(sqlite3, name) == extended),
                primary)

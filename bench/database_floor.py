"""The floor of a first sync into a database: the rows that kivrel-sync put
there (runs, params, tags, metrics, latest metrics), written again into the
same schema with MLflow's indexes by the database's own fastest path, in
one transaction. Into PostgreSQL that is COPY in binary; into SQLite one
executemany a table. The rows are read out of the synced database first,
so that the floor writes exactly what the sync wrote and nothing of
reading a store."""

import shutil
import sqlite3
import time
from pathlib import Path

# Parents first, as their foreign keys want them.
TABLES = ("runs", "params", "tags", "metrics", "latest_metrics")


def postgres_floor(cluster, synced: str, floor: str) -> float:
    """Seconds to COPY the rows of database `synced` into `floor`, a copy of
    it emptied of them (its experiments and schema kept)."""
    import psycopg

    with psycopg.connect(cluster.uri("postgres"), autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{floor}" TEMPLATE "{synced}"')
    data = {}
    with psycopg.connect(cluster.uri(synced)) as source, source.cursor() as cursor:
        for table in TABLES:
            with cursor.copy(f'COPY "{table}" TO STDOUT (FORMAT BINARY)') as copy:
                data[table] = b"".join(bytes(part) for part in copy)
    with psycopg.connect(cluster.uri(floor)) as target, target.cursor() as cursor:
        cursor.execute("TRUNCATE " + ", ".join(f'"{t}"' for t in TABLES) + " CASCADE")
        target.commit()
        started = time.perf_counter()
        for table in TABLES:
            with cursor.copy(f'COPY "{table}" FROM STDIN (FORMAT BINARY)') as copy:
                copy.write(data[table])
        target.commit()
        return time.perf_counter() - started


def sqlite_floor(synced: Path, floor: Path) -> float:
    """Seconds to insert the rows of SQLite file `synced` into `floor`, a
    copy of it emptied of them, one executemany a table in one transaction."""
    shutil.copy(synced, floor)
    with sqlite3.connect(synced) as source:
        rows = {table: source.execute(f'SELECT * FROM "{table}"').fetchall() for table in TABLES}
    target = sqlite3.connect(floor, isolation_level=None)
    try:
        for table in reversed(TABLES):
            target.execute(f'DELETE FROM "{table}"')
        target.execute("VACUUM")
        started = time.perf_counter()
        target.execute("BEGIN")
        for table in TABLES:
            if rows[table]:
                marks = ", ".join("?" * len(rows[table][0]))
                target.executemany(f'INSERT INTO "{table}" VALUES ({marks})', rows[table])
        target.execute("COMMIT")
        return time.perf_counter() - started
    finally:
        target.close()

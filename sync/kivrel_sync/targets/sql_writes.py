"""Writes into MLflow's tables, many runs to a transaction.

A run's write (its params, tags, samples, the tags that record how far the
samples reach, its status) must arrive whole or not at all; it need not
arrive alone. The sync's jobs hand their writes to one writer, which puts
every write that is waiting into one transaction and one statement per
table: a database commits once for many runs (a commit of SQLite costs
milliseconds, more than the rows of a sweep's run), and the statements are
made once for a batch rather than once per run. A write the database
refuses is tried again alone, so that only the run it belongs to is told.

The rows are those MLflow's store writes: NaN as 0 with is_nan set, the
infinities as the largest doubles, the latest value per key by (step,
timestamp, value)."""

import collections
import itertools
import sqlite3
import threading
from dataclasses import dataclass, field

import sqlalchemy

from kivrel_sync._native import SampleRows, postgres_copy_rows, sql_sample_rows
from kivrel_sync.errors import ItemRefused, RunNotActive
from kivrel_sync.targets.sql_tables import Tables
from kivrel_sync.targets.sqlite_samples import insert_samples, inserts_natively

# A PostgreSQL session's own table that a transaction's samples are copied
# into first (COPY can't keep a sample sent twice once; the INSERT after it can).
_POSTGRES_STAGING = "kivrel_staged_samples"
# A SQLite transaction is committed once it holds this many rows (samples,
# params, tags); it takes the queue in TAKE_ROWS at a time, or what is there
# after TAKE_WAIT seconds; a sender is held back once QUEUE_ROWS a committer
# wait. A database server's committers (several at once) wait for
# SERVER_ROWS and commit them at once: transactions that took writes in as
# they came, as SQLite's, took a sweep's first sync into PostgreSQL from
# 17 to 24 s.
BATCH_ROWS = 100_000
TAKE_ROWS = 20_000
SERVER_ROWS = 50_000
TAKE_WAIT = 0.05
QUEUE_ROWS = 50_000
IN_CHUNK = 500
# Columns of a sample's row, in the order RunWrite keeps them.
SAMPLE_COLUMNS = ("key", "value", "timestamp", "step", "is_nan", "run_uuid")
PARAM_COLUMNS = TAG_COLUMNS = ("key", "value", "run_uuid")
LATEST_COLUMNS = ("key", "value", "timestamp", "step", "is_nan", "run_uuid")


def sqlite_variables(connection) -> int:
    """The values SQLite binds to one statement at most: the connection's
    own limit where the driver tells it (Python 3.11 on), else SQLite's
    default: 32,766 since 3.32, 999 before (Ubuntu 20.04's, among others)."""
    raw = connection.connection.driver_connection
    if hasattr(raw, "getlimit"):
        return raw.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    return 32_766 if sqlite3.sqlite_version_info >= (3, 32) else 999


# Rows to a SQLite statement, at most. The driver keeps each statement
# prepared by its text, so statements come in a few sizes (powers of two):
# one of a size for every row count would be compiled anew each time, and
# the driver's cache of them, of a few MB each, grew by hundreds of MB.
SQLITE_ROWS = 4096


def statement_sizes(rows: int, most: int) -> list[tuple[int, int]]:
    """(start, count) of each statement for `rows` rows, each count a power
    of two up to SQLITE_ROWS and `most` (at least one row)."""
    largest = 1 << (max(1, min(SQLITE_ROWS, most)).bit_length() - 1)
    sizes, start = [], 0
    while start < rows:
        count = largest
        while count > rows - start:
            count >>= 1
        sizes.append((start, count))
        start += count
    return sizes


@dataclass
class RunWrite:
    run_id: str
    what: str
    params: list[tuple[str, str]]  # (key, value): a row of the run's is made when it is written
    tags: list[tuple[str, str]]
    samples: SampleRows | list  # rows in SAMPLE_COLUMNS' order, held in C (none once committed)
    newest: dict[str, tuple]  # key -> (step, timestamp, value, is_nan) of the batch's latest
    finish: tuple[str, int | None] | None
    done: threading.Event = field(default_factory=threading.Event)
    error: BaseException | None = None
    queued: bool = True  # not yet taken into a transaction
    wanted: bool = False  # someone waits for it
    taken_into: "_Open | None" = None  # the transaction that took it in, until it is committed

    @property
    def rows(self) -> int:
        return len(self.samples) + len(self.params) + len(self.tags) + 1

    @classmethod
    def of(cls, run_id: str, what: str, params, tags, samples, finish) -> "RunWrite":
        rows, newest = sql_sample_rows(samples if isinstance(samples, list) else list(samples), run_id)
        return cls(run_id, what, list(params), list(tags), rows, newest, finish)


# The runs column that each value bound to `finish` and `rename` sets.
_RUN_COLUMN_OF = {"status": "status", "end": "end_time", "name": "name"}


class SqlWriter:
    """The statements of one database's dialect, made once."""

    def __init__(self, dialect: str, tables: Tables):
        self.dialect, self.t = dialect, tables
        if dialect == "postgresql":
            from sqlalchemy.dialects.postgresql import insert
        elif dialect == "mysql":
            from sqlalchemy.dialects.mysql import insert
        else:
            from sqlalchemy.dialects.sqlite import insert
        self._insert = insert
        self.insert_params = self.ignoring(tables.params)
        self.upsert_tags = self.upsert(tables.tags, ["key", "run_uuid"], ["value"])
        self.insert_samples = self.ignoring(tables.metrics)
        self.upsert_latest = self.upsert(tables.latest, ["key", "run_uuid"], ["value", "timestamp", "step", "is_nan"])
        runs = tables.runs
        self.finish = sqlalchemy.update(runs).where(runs.c.run_uuid == sqlalchemy.bindparam("run")).values(
            status=sqlalchemy.bindparam("status"), end_time=sqlalchemy.bindparam("end"))
        # MLflow shows a run's name from runs.name, which its own store keeps
        # with the mlflow.runName tag: a rename sets both.
        self.rename = sqlalchemy.update(runs).where(runs.c.run_uuid == sqlalchemy.bindparam("run")).values(
            name=sqlalchemy.bindparam("name"))

    def ignoring(self, table):
        """An insert that keeps a row once (a sample sent twice)."""
        if self.dialect == "mysql":
            return self._insert(table).prefix_with("IGNORE")
        return self._insert(table).on_conflict_do_nothing()

    def upsert(self, table, keys: list[str], updated: list[str]):
        statement = self._insert(table)
        if self.dialect == "mysql":
            return statement.on_duplicate_key_update({c: statement.inserted[c] for c in updated})
        return statement.on_conflict_do_update(index_elements=[table.c[k] for k in keys],
                                               set_={c: statement.excluded[c] for c in updated})

    def apply(self, connection, writes: list[RunWrite]) -> None:
        """The writes of runs that are still active, in one transaction; the
        others are marked RunNotActive."""
        stages = self._stages_unless_all_active(connection, list({w.run_id for w in writes}))
        live = []
        for write in writes:
            stage = stages.get(write.run_id, "active")
            if stage != "active":
                write.error = RunNotActive(f"The run {write.run_id} must be in the 'active' state. "
                                           f"Current state is {stage}.")
            else:
                live.append(write)
        params = [(key, value, w.run_id) for w in live for key, value in w.params]
        tags = [(key, value, w.run_id) for w in live for key, value in w.tags]
        samples = [w.samples for w in live if len(w.samples)]
        if params:
            self._triples(connection, self.t.params, params, self.insert_params, "ON CONFLICT DO NOTHING")
        if tags:
            self._triples(connection, self.t.tags, tags, self.upsert_tags,
                          'ON CONFLICT ("key", "run_uuid") DO UPDATE SET "value" = excluded."value"')
            names = [{"run": run_id, "name": value} for key, value, run_id in tags if key == "mlflow.runName"]
            if names:
                self._update_runs(connection, self.rename, names)
        if samples:
            self._samples(connection, samples)
            self._latest(connection, live)
        finished = [{"run": w.run_id, "status": w.finish[0], "end": w.finish[1]} for w in live if w.finish]
        if finished:
            self._update_runs(connection, self.finish, finished)

    def _stages_unless_all_active(self, connection, ids: list[str]) -> dict[str, str | None]:
        """The lifecycle stage of each run of `ids` (None: no such run) in a
        part of them where one is not active; of a part whose runs are all
        active (nearly always), nothing. A count is one row: SQLite's driver
        gives up the GIL for every row it steps through, and with the jobs'
        threads busy, taking it back cost the committer milliseconds a row."""
        runs = self.t.runs
        stages: dict[str, str | None] = {}
        for start in range(0, len(ids), IN_CHUNK):
            chunk = ids[start:start + IN_CHUNK]
            active = connection.execute(sqlalchemy.select(sqlalchemy.func.count()).select_from(runs).where(
                runs.c.run_uuid.in_(chunk), runs.c.lifecycle_stage == "active")).scalar_one()
            if active == len(chunk):
                continue
            stages.update(dict.fromkeys(chunk))
            for run_id, stage in connection.execute(sqlalchemy.select(runs.c.run_uuid, runs.c.lifecycle_stage)
                                                    .where(runs.c.run_uuid.in_(chunk))):
                stages[run_id] = stage
        return stages

    def _update_runs(self, connection, statement, rows: list[dict]) -> None:
        """`statement` (an UPDATE of runs by "run") for each of `rows`; into
        SQLite in as few statements as it binds, one CASE a column, since its
        driver gives up the GIL for each row of an executemany."""
        if self.dialect != "sqlite":
            connection.execute(statement, rows)
            return
        columns = [c for c in rows[0] if c != "run"]
        per_row = 2 * len(columns) + 1
        for start, count in statement_sizes(len(rows), sqlite_variables(connection) // per_row):
            part = rows[start:start + count]
            cases = ", ".join(f'"{_RUN_COLUMN_OF[c]}" = CASE "run_uuid" ' + " ".join(["WHEN ? THEN ?"] * count) + " END"
                              for c in columns)
            marks = ", ".join(["?"] * count)
            values = [value for c in columns for row in part for value in (row["run"], row[c])]
            connection.exec_driver_sql(f'UPDATE "{self.t.runs.name}" SET {cases} WHERE "run_uuid" IN ({marks})',
                                       tuple(values + [row["run"] for row in part]))

    def _triples(self, connection, table, rows: list[tuple[str, str, str]], statement, sqlite_conflict: str):
        """Rows (key, value, run_uuid) of params or tags, as `_rows` writes them."""
        if self.dialect != "sqlite":
            connection.execute(statement, [dict(zip(PARAM_COLUMNS, row)) for row in rows])
            return
        self._sqlite_rows(connection, table.name, PARAM_COLUMNS, rows, sqlite_conflict)

    def _rows(self, connection, table, columns: tuple[str, ...], rows: list[dict], statement, sqlite_conflict: str):
        """Rows by `statement`, or into SQLite in as few statements as it
        binds: its driver lets the other threads run after each row of an
        executemany, and the committer, a thread that gives up the GIL that
        often, then waited for its turn again after every row."""
        if self.dialect != "sqlite":
            connection.execute(statement, rows)
            return
        self._sqlite_rows(connection, table.name, columns, [tuple(row[c] for c in columns) for row in rows],
                          sqlite_conflict)

    def insert(self, connection, table, rows: list[dict]) -> None:
        """Rows into `table` (a conflict refuses them all), into SQLite in as
        few statements as it binds: its driver lets the other threads run
        after each row of an executemany."""
        self._rows(connection, table, tuple(rows[0]), rows, sqlalchemy.insert(table), "")

    @staticmethod
    def _sqlite_rows(connection, table: str, columns: tuple[str, ...], rows: list[tuple], conflict: str) -> None:
        names = ", ".join(f'"{c}"' for c in columns)
        one = "(" + ", ".join(["?"] * len(columns)) + ")"
        for start, count in statement_sizes(len(rows), sqlite_variables(connection) // len(columns)):
            part = rows[start:start + count]
            connection.exec_driver_sql(f'INSERT INTO "{table}" ({names}) VALUES {", ".join([one] * count)} '
                                       f"{conflict}", tuple(itertools.chain.from_iterable(part)))

    def _samples(self, connection, parts: list) -> None:
        """The rows of `parts` (each a run's SampleRows)."""
        if self.dialect == "postgresql":
            self._postgres_samples(connection, parts)
        elif self.dialect == "sqlite" and inserts_natively():
            insert_samples(connection, self.t.metrics.name, SAMPLE_COLUMNS, parts, "ON CONFLICT DO NOTHING",
                           SQLITE_ROWS)
        elif self.dialect == "sqlite":
            # Bound as they are (a double as a double), thousands to a statement.
            self._sqlite_rows(connection, self.t.metrics.name, SAMPLE_COLUMNS, [row for rows in parts for row in rows],
                              "ON CONFLICT DO NOTHING")
        else:
            connection.execute(self.insert_samples, [dict(zip(SAMPLE_COLUMNS, row)) for rows in parts for row in rows])

    def _postgres_samples(self, connection, parts: list) -> None:
        """The rows by COPY, in binary (the stream made in C), into a table of
        this session's own, then into the metrics table in one statement that
        keeps a sample sent twice once: binding them as values (or arrays)
        turned each value into SQL text in Python.
        All within the transaction that records how far the samples reach."""
        columns = ", ".join(f'"{c}"' for c in SAMPLE_COLUMNS)
        driver = connection.connection.driver_connection
        with driver.cursor() as cursor:
            # The session's table outlives the transaction, its rows don't.
            cursor.execute(f"CREATE TEMPORARY TABLE IF NOT EXISTS {_POSTGRES_STAGING} (key text, value float8, "
                           '"timestamp" int8, step int8, is_nan bool, run_uuid text) ON COMMIT DELETE ROWS')
            with cursor.copy(f"COPY {_POSTGRES_STAGING} ({columns}) FROM STDIN (FORMAT BINARY)") as copy:
                copy.write(postgres_copy_rows(parts))
            cursor.execute(f'INSERT INTO "{self.t.metrics.name}" ({columns}) SELECT {columns} FROM '
                           f"{_POSTGRES_STAGING} ON CONFLICT DO NOTHING")
            cursor.execute(f"TRUNCATE {_POSTGRES_STAGING}")

    def _latest(self, connection, writes: list[RunWrite]) -> None:
        """The latest value per key, as MLflow keeps it: by (step, timestamp, value)."""
        latest = self.t.latest
        if self.dialect == "sqlite":
            # The value held is compared in the statement: a SELECT first
            # would give up the GIL for every row it steps through.
            upsert = ('ON CONFLICT ("key", "run_uuid") DO UPDATE SET "value" = excluded."value", '
                      '"timestamp" = excluded."timestamp", "step" = excluded."step", '
                      '"is_nan" = excluded."is_nan" WHERE (excluded."step", excluded."timestamp", '
                      f'excluded."value") > ("{latest.name}"."step", "{latest.name}"."timestamp", '
                      f'"{latest.name}"."value")')
            if inserts_natively():  # each write's latest rows, as it keeps them in C
                insert_samples(connection, latest.name, LATEST_COLUMNS,
                               [w.samples for w in writes if len(w.samples)], upsert, SQLITE_ROWS, latest=True)
                return
        wanted: dict[tuple[str, str], tuple] = {}
        for write in writes:
            for key, newest in write.newest.items():
                pair = (write.run_id, key)
                if pair not in wanted or newest[:3] > wanted[pair][:3]:
                    wanted[pair] = newest
        if self.dialect == "sqlite":
            rows = [(key, value, timestamp, step, is_nan, run_id)
                    for (run_id, key), (step, timestamp, value, is_nan) in wanted.items()]
            self._sqlite_rows(connection, latest.name, LATEST_COLUMNS, rows, upsert)
            return
        have: dict[tuple[str, str], tuple] = {}
        ids = list({run_id for run_id, _ in wanted})
        for start in range(0, len(ids), IN_CHUNK):
            query = sqlalchemy.select(latest.c.run_uuid, latest.c.key, latest.c.step, latest.c.timestamp,
                                      latest.c.value).where(latest.c.run_uuid.in_(ids[start:start + IN_CHUNK]))
            query = query.with_for_update()
            for run_id, key, step, timestamp, value in connection.execute(query):
                have[(run_id, key)] = (step, timestamp, value)
        rows = [{"key": key, "step": step, "timestamp": timestamp, "value": value, "is_nan": is_nan,
                 "run_uuid": run_id}
                for (run_id, key), (step, timestamp, value, is_nan) in wanted.items()
                if (run_id, key) not in have or (step, timestamp, value) > have[(run_id, key)]]
        if rows:
            connection.execute(self.upsert_latest, rows)


    def rewind(self, connection, run_id: str, cuts, tags) -> None:
        """The run's samples of each cut's keys above its step taken out, its
        latest values made again as MLflow keeps them (by step, timestamp and
        value), and its tags set."""
        metrics, latest = self.t.metrics, self.t.latest
        for step, keys in cuts:
            for at in range(0, len(keys), IN_CHUNK):
                connection.execute(sqlalchemy.delete(metrics).where(
                    metrics.c.run_uuid == run_id, metrics.c.step > step,
                    metrics.c.key.in_(keys[at:at + IN_CHUNK])))
        connection.execute(sqlalchemy.delete(latest).where(latest.c.run_uuid == run_id))
        place = sqlalchemy.func.row_number().over(
            partition_by=metrics.c.key, order_by=(metrics.c.step.desc(), metrics.c.timestamp.desc(),
                                                   metrics.c.value.desc())).label("place")
        columns = ("key", "value", "timestamp", "step", "is_nan", "run_uuid")
        ranked = sqlalchemy.select(*(metrics.c[c] for c in columns), place).where(
            metrics.c.run_uuid == run_id).subquery()
        connection.execute(sqlalchemy.insert(latest).from_select(
            list(columns), sqlalchemy.select(*(ranked.c[c] for c in columns)).where(ranked.c.place == 1)))
        if tags:
            connection.execute(self.upsert_tags, [{"key": key, "value": value, "run_uuid": run_id}
                                                  for key, value in tags])


@dataclass(eq=False)
class _Open:
    """A committer's transaction while it takes writes in."""

    writes: list = field(default_factory=list)
    rows: int = 0
    wanted: bool = False  # someone waits for one of its writes: it is committed once what it took is in


# What a transaction that meets a refusal is called, until its writes are
# tried again alone.
_WRITES = "the runs' writes"


@dataclass
class GroupCommit:
    """Runs' writes committed by a few committer threads (SQLite: one, under
    its write lock), each with a transaction open that takes in the queued
    writes as they come and is committed once it holds a batch's worth.

    A job sends a write without waiting for its commit (`send`) and waits
    only where it must know the outcome (`wait`): one thread reads and
    builds a sweep's runs back to back while the database takes them in.
    A committer takes the queue into its transaction a part at a time
    (TAKE_ROWS, or what is there once someone waits, the target closes, or
    nothing more comes within TAKE_WAIT seconds), and commits once the
    transaction holds BATCH_ROWS rows, someone waits for one of its writes,
    or nothing more comes: a sweep's small runs go in a few large
    transactions, and the committer does not sit idle while a batch's worth
    queues. A SQLite commit flushes every page it touched: 140 of them for
    a sweep's rows took 1.8 times as long as one (docs/benchmark.md,
    "Settings chosen by measurement"). A job that sends faster than the
    database takes the writes in is held back once (committers + 1) times
    QUEUE_ROWS rows wait."""

    transaction: object  # (what, work(connection)) -> result, sorting the database's failures
    writer: SqlWriter
    committers: int = 1
    lock: "threading.Lock | None" = None  # SQLite's write lock, which the target's other writes take too
    batch_rows: int = BATCH_ROWS  # rows a transaction, at most
    take_rows: int = TAKE_ROWS  # rows a transaction takes in at a time, unless someone waits
    # Seconds it waits for them before it takes what is there; None: until
    # they are there, and what it took is committed at once.
    take_wait: float | None = TAKE_WAIT
    _queue: collections.deque = field(default_factory=collections.deque)
    _queued_rows: int = 0
    _wanted: int = 0  # writes in the queue that someone waits for
    _open: set = field(default_factory=set)  # the committers' transactions taking writes in
    _failure: BaseException | None = None  # the outage a commit met: every later write would meet it too
    _ready: threading.Condition = field(default_factory=threading.Condition)
    _threads: list[threading.Thread] = field(default_factory=list)
    _closed: bool = False

    def send(self, write: RunWrite) -> RunWrite:
        """Queues `write` for a commit and returns it, for `wait`; raises the
        outage an earlier commit met."""
        with self._ready:
            while self._queue and self._queued_rows + write.rows > (self.committers + 1) * QUEUE_ROWS \
                    and not self._closed and self._failure is None:
                self._ready.wait()
            if self._closed:
                raise RuntimeError("the target was closed")
            if self._failure is not None:
                raise self._failure
            self._queue.append(write)
            self._queued_rows += write.rows
            if not self._threads:
                for number in range(self.committers):
                    thread = threading.Thread(target=self._commit_queued, name=f"kivrel-sync-commit-{number}",
                                              daemon=True)
                    thread.start()
                    self._threads.append(thread)
            if self._queued_rows >= self.take_rows or len(self._queue) == 1:
                self._ready.notify_all()
        return write

    def wait(self, write: RunWrite) -> None:
        """Returns once `write` (sent) is committed; raises what refused it."""
        if not write.done.is_set():
            with self._ready:
                if write.queued and not write.wanted:
                    write.wanted = True
                    self._wanted += 1
                elif write.taken_into is not None:
                    write.taken_into.wanted = True
                self._ready.notify_all()
            write.done.wait()
        if write.error is not None:
            raise write.error

    def flush(self) -> None:
        """What is sent so far is committed without waiting for more: as
        though someone waited for the last write sent."""
        with self._ready:
            if self._queue and not self._queue[-1].wanted:
                self._queue[-1].wanted = True
                self._wanted += 1
            for taking in self._open:
                taking.wanted = True
            self._ready.notify_all()

    def close(self) -> None:
        """Ends the committer threads once what is queued is committed: a
        watch opens a target again after every outage, and a program that
        syncs from Python keeps running after the sync."""
        with self._ready:
            self._closed = True
            self._ready.notify_all()
        for thread in self._threads:
            thread.join()

    def _commit_queued(self) -> None:
        while True:
            with self._ready:
                while not self._queue:
                    if self._closed:
                        return
                    self._ready.wait()
            if self.lock is not None:
                with self.lock:
                    self._commit_taking()
            else:
                self._commit_taking()

    def _commit_taking(self) -> None:
        """One transaction that takes the queued writes in as they come, committed."""
        taking = _Open()
        with self._ready:
            self._open.add(taking)
        if not self._take(taking):
            with self._ready:
                self._open.discard(taking)
            return

        def work(connection) -> None:
            self.writer.apply(connection, taking.writes)  # what it took first (again, after a race lost)
            while more := self._take(taking):
                self.writer.apply(connection, more)

        try:
            self._commit(taking.writes, work)
        finally:
            with self._ready:
                self._open.discard(taking)

    def _take(self, taking: _Open) -> list[RunWrite]:
        """The queued writes for `taking` to take in next; none where it is
        to be committed."""
        with self._ready:
            waited = False
            while True:
                if taking.wanted or taking.rows >= self.batch_rows or (taking.writes and self.take_wait is None):
                    return []
                if self._queue and (self._queued_rows >= self.take_rows or self._wanted or self._closed or waited):
                    break
                if waited or (self._closed and not self._queue):
                    return []  # nothing more came: what it holds is committed
                self._ready.wait(self.take_wait)
                waited = self.take_wait is not None
            more = []
            # A write larger than a batch goes alone.
            while self._queue and (not (taking.writes or more) or taking.rows + self._queue[0].rows <= self.batch_rows):
                write = self._queue.popleft()
                write.queued, write.taken_into = False, taking
                self._wanted -= write.wanted
                taking.wanted = taking.wanted or write.wanted
                self._queued_rows -= write.rows
                taking.rows += write.rows
                more.append(write)
            taking.writes.extend(more)
            self._ready.notify_all()  # a job held back may send again
            return more

    def _commit(self, batch: list[RunWrite], work=None) -> None:
        """`batch`'s writes (or those `work(connection)` takes into it) in one
        transaction, each marked done with its outcome."""
        try:
            self.transaction(batch[0].what if work is None else _WRITES,
                             work or (lambda connection: self.writer.apply(connection, batch)))
        except ItemRefused as refusal:
            if len(batch) > 1:
                for write in batch:  # alone, so that only the write refused is told
                    write.error = None
                    self._commit([write])
                return
            if batch:
                batch[0].error = ItemRefused(str(refusal).replace(_WRITES, batch[0].what))
        except BaseException as error:  # an outage: every write of the batch shares it
            with self._ready:
                self._failure = self._failure or error
                self._ready.notify_all()
            for write in batch:
                write.error = error
        for write in batch:
            # Its rows are in the database or refused: whoever waits reads its
            # error alone, and a part's runs wait for theirs when it is told.
            write.samples, write.params, write.tags, write.newest = [], [], [], {}
            write.taken_into = None
            write.done.set()


@dataclass(frozen=True)
class SentWrite:
    """A write sent ahead of its commit: one request (a share of one transaction)."""

    group: GroupCommit
    write: RunWrite

    def wait(self) -> int:
        self.group.wait(self.write)
        return 1

"""Writes sent ahead of their commit: a database's committer takes them
into its open transaction as they come and commits a batch's worth of them
a transaction, at once for a write someone waits for, the rest when the
target closes; a job that sends faster than the database
commits is held back; an outage reaches every later write; and a run whose
last write, sent ahead, meets a run deleted meanwhile ends as it would had
it waited for each write."""

import shutil
import sqlite3
import threading
import time
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger
from kivrel_sync import engine
from kivrel_sync.errors import ItemRefused, TargetUnavailable
from kivrel_sync.redaction import Scrubber
from kivrel_sync.report import Reporter
from kivrel_sync.targets.database import DatabaseTarget
from kivrel_sync.targets.opening import open_target
from kivrel_sync.targets import sql_writes
from kivrel_sync.targets.sql_writes import BATCH_ROWS, QUEUE_ROWS, GroupCommit, RunWrite

from sync_helpers import settle, target_contents

DEADLINE = 300  # seconds; a machine ten times slower than any seen meets it


class Writer:
    """Stands in for the SQL writer: records each transaction's writes
    (which it may take in a few at a time)."""

    def __init__(self):
        self.transactions: list[list[str]] = []
        self.open: list[str] = []

    def apply(self, connection, writes: list[RunWrite]) -> None:
        self.open.extend(write.run_id for write in writes)


def run_write(run_id: str, samples: int = 100) -> RunWrite:
    return RunWrite.of(run_id, f"the run {run_id}", [], [], [("loss", 0.5, 1, step) for step in range(samples)], None)


def group_of(writer: Writer, transaction=None) -> GroupCommit:
    def committed(what, work):
        writer.open = []
        result = (transaction or (lambda what, work: work(None)))(what, work)
        if writer.open:
            writer.transactions.append(writer.open)
        return result

    return GroupCommit(committed, writer)


def in_thread(work) -> threading.Thread:
    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    return thread


def test_writes_sent_ahead_go_in_transactions_of_a_batchs_worth(monkeypatch):
    """The committer takes them in as they come, and commits a transaction
    once it holds a batch's worth (here they are all queued first)."""
    monkeypatch.setattr(sql_writes, "QUEUE_ROWS", 10**9)
    writer, sent = Writer(), threading.Event()
    group = group_of(writer, lambda what, work: sent.wait(DEADLINE) and work(None))
    writes = [group.send(run_write(f"r{n}")) for n in range(5 * BATCH_ROWS // 202)]
    sent.set()
    group.close()
    assert [run for batch in writer.transactions for run in batch] == [w.run_id for w in writes]  # once, in order
    sizes = [sum(101 for _ in batch) for batch in writer.transactions]
    assert all(size <= BATCH_ROWS for size in sizes)
    assert all(size > BATCH_ROWS - 101 for size in sizes[:-1])  # full but for the last
    assert all(w.done.is_set() and w.error is None for w in writes)


def test_a_write_waited_for_is_committed_at_once_with_what_queued_before_it():
    writer = Writer()
    group = group_of(writer)
    writes = [group.send(run_write(f"r{n}")) for n in range(3)]
    waiter = in_thread(lambda: group.wait(writes[1]))
    waiter.join(DEADLINE)
    assert not waiter.is_alive(), "a write waited for stayed queued below a batch's worth"
    assert writer.transactions[0][:2] == ["r0", "r1"]
    group.close()
    assert [run for batch in writer.transactions for run in batch] == ["r0", "r1", "r2"]


def test_a_job_that_sends_faster_than_the_database_commits_is_held_back():
    writer, release = Writer(), threading.Event()

    def slow(what, work):  # a database busy with the first transaction until released
        release.wait(DEADLINE)
        return work(None)

    group = group_of(writer, slow)
    held = (group.committers + 1) * QUEUE_ROWS
    runs = 3 * held // 101  # more than the queue may hold
    sent = []
    sender = in_thread(lambda: sent.extend(group.send(run_write(f"r{n}")).run_id for n in range(runs)))
    deadline = time.monotonic() + DEADLINE
    while group._queued_rows + 101 <= held and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sender.is_alive(), "the sender was not held back"
    assert group._queued_rows <= held
    release.set()
    sender.join(DEADLINE)
    assert not sender.is_alive()
    group.close()
    assert [run for batch in writer.transactions for run in batch] == sent == [f"r{n}" for n in range(runs)]


@pytest.mark.parametrize("error, later", [
    (TargetUnavailable("the database went away"), TargetUnavailable),  # every later write would meet it
    (ItemRefused("the target refused r0"), None),  # the write's own: the others go on
])
def test_what_a_commit_meets_reaches_the_write_sent_ahead(error, later):
    writer = Writer()

    def failing(what, work):
        if not writer.transactions:
            writer.transactions.append(["failed"])
            raise error
        return work(None)

    group = group_of(writer, failing)
    first = group.send(run_write("r0"))
    with pytest.raises(type(error)):
        group.wait(first)
    if later is not None:
        with pytest.raises(later):
            group.send(run_write("r1"))
    else:
        group.wait(group.send(run_write("r1")))
    group.close()


def test_a_run_deleted_before_its_write_sent_ahead_is_committed_ends_as_if_each_write_waited(
        tmp_path: Path, sqlite_template: Path, monkeypatch):
    """Someone deletes the run that a write sent ahead goes into, after the
    sync planned it and before the commit: the run is looked at again, as
    it is where each write is waited for, and the deletion stands."""
    store = tmp_path / "mlruns"
    for r in range(3):
        logger = LocalLogger(str(store), "deleted meanwhile", f"run {r}", "train.py")
        logger.log_param("r", str(r))
        for step in range(5):
            logger.log_metric("loss", 1.0 / (step + 1), step)
    settle(store)
    held = {}
    for ahead in (False, True):
        database = tmp_path / f"ahead-{ahead}.db"
        shutil.copy(sqlite_template, database)
        monkeypatch.setattr(DatabaseTarget, "traits", DatabaseTarget.traits.__class__(
            **{**DatabaseTarget.traits.__dict__, "writes_ahead": ahead}))

        def opener(*args, database=database):
            target = open_target(*args)
            commit = target._group.transaction
            deleted = []

            def transaction(what, work):
                if not deleted:  # the first runs' write: a user deletes its run first
                    with sqlite3.connect(database) as connection:
                        (run_id,) = connection.execute(
                            "SELECT run_uuid FROM runs ORDER BY start_time LIMIT 1").fetchone()
                        connection.execute("UPDATE runs SET lifecycle_stage = 'deleted' WHERE run_uuid = ?", (run_id,))
                    deleted.append(run_id)
                return commit(what, work)

            target._group.transaction = transaction
            return target

        result = engine.sync(str(store), f"sqlite:///{database}", engine.SyncOptions(jobs=2), threading.Event(),
                             Reporter(Scrubber.from_environment()), opener=opener)
        assert result.error is None
        held[ahead] = (target_contents(MlflowClient(tracking_uri=f"sqlite:///{database}")), result.counts.runs_created,
                       result.counts.runs_updated, result.problems_told)
    assert held[True] == held[False]
    assert len(held[True][0]["deleted meanwhile"]) == 2  # the other runs arrived

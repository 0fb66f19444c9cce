"""The tracking server or database that a store is synced into, through
MLflow's own client: the one library that speaks every tracking backend.

Failures are told apart here. A target that can't be reached or used is a
TargetError and ends the round. Anything else the target refuses (a name too
long for its column, a value its validators reject) concerns that item only:
it is an ItemRefused, which the round reports and passes over. The two are
told apart by asking the target something trivial after a failure: if it
answers, the failure was the item's."""

import json
import math
import os
import random
import re
import threading
import time
from dataclasses import dataclass, field

from kivrel_sync import uris
from kivrel_sync.progress import SOURCE_RUN_TAG

PAGE = 1000

# Failures that trying again a moment later mends. MLflow's stores look a row
# up and then insert it, so two syncs that write the same tag or latest value
# of one run at once can have one insert refused by the database's key; the
# database may also end one of two transactions that wait on each other. And
# a busy server may drop a connection without an answer (a worker restarted),
# which MLflow's client does not retry for a POST.
PASSING = re.compile(r"UniqueViolation|duplicate key value|UNIQUE constraint failed|Duplicate entry"
                     r"|deadlock detected|Deadlock found|could not serialize access|database is locked"
                     r"|Connection aborted|RemoteDisconnected|Connection reset by peer")
ATTEMPTS = 5


def passing(error: BaseException, attempt: int) -> bool:
    """Whether `error` is worth another attempt; waits before it if so."""
    if attempt + 1 >= ATTEMPTS or not PASSING.search(str(error)):
        return False
    time.sleep(random.uniform(0.05, 0.1) * 2**attempt)
    return True


class TargetError(Exception):
    """The target can't be reached, refuses us, or its URI is no good."""


class ItemRefused(Exception):
    """The target refused one item; the rest can go on."""


class RunNotActive(Exception):
    """The target run was deleted meanwhile (by another sync that won a race
    for it, or by a user)."""


def first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


def transport_reason(error: BaseException) -> str:
    """The cause inside a transport error's nested message: "Connection
    refused", "Name or service not known"."""
    found = re.findall(r"\[Errno -?\d+\] ([^'\")\]]+)", str(error))
    return found[-1].strip() if found else first_line(error)


def configure_mlflow(timeout: float) -> None:
    """Settings MLflow reads from the environment, before it is imported. A
    user's own settings win, except for printing run URLs (which hold the
    server's address, and did hold its password)."""
    os.environ["MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT"] = "true"
    os.environ.setdefault("MLFLOW_HTTP_REQUEST_TIMEOUT", str(max(1, round(timeout))))
    # Fail fast on a target that does not answer, rather than after MLflow's
    # default of seven retries with a growing back-off.
    os.environ.setdefault("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "2")
    os.environ.setdefault("MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR", "1")


def json_double(value: float) -> float | str:
    """A double as protobuf's JSON has it: NaN and the infinities as words."""
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


@dataclass
class TargetExperiment:
    experiment_id: str
    name: str
    stage: str
    tags: dict[str, str] = field(default_factory=dict)


class Target:
    """One target, shared by the sync's threads: each thread talks through a
    client of its own."""

    def __init__(self, uri: str, timeout: float, shown: str):
        self.uri, self.kind = uris.resolve(uri, timeout)
        self.shown = shown
        self.timeout = timeout
        self._local = threading.local()
        # SQLite takes one writer at a time: the sync's threads take turns
        # rather than wait on each other's locks.
        self._write_lock = threading.Lock() if uris.scheme_of(self.uri)[1] == "sqlite" else None
        self.samples_writer = None
        if self.kind == "sql":
            self._check_database()
            self._prepare_sqlite()
        else:
            self._check_server()
        self.probe()
        if self.kind == "sql":
            from kivrel_sync.sql_samples import SqlSamples

            self.samples_writer = SqlSamples.for_store(self._store)

    # --- reaching the target ----------------------------------------------

    @property
    def client(self):
        if not hasattr(self._local, "client"):
            from mlflow import MlflowClient

            self._local.client = MlflowClient(tracking_uri=self.uri)
        return self._local.client

    @property
    def _store(self):
        return self.client._tracking_client.store

    def _check_server(self) -> None:
        """Once, plainly, with no retries: a server that accepts connections
        and never answers is told within the time limit."""
        import requests

        try:
            requests.get(self.uri.rstrip("/") + "/health", timeout=(self.timeout, self.timeout))
        except requests.Timeout:
            raise TargetError(f"{self.shown} did not answer within {self.timeout:g} s "
                              "(--timeout sets how long to wait)") from None
        except requests.RequestException as error:
            raise TargetError(f"{self.shown} can't be reached: {transport_reason(error)}") from None

    def _check_database(self) -> None:
        """Once, plainly: MLflow would retry a refused login for minutes."""
        if uris.scheme_of(self.uri)[1] == "sqlite":
            return
        import sqlalchemy

        try:
            engine = sqlalchemy.create_engine(self.uri, poolclass=sqlalchemy.pool.NullPool)
            with engine.connect():
                pass
            engine.dispose()
        except Exception as error:  # the driver's own errors, whatever they are
            raise TargetError(f"can't connect to {self.shown}: {first_line(error)}") from None

    def _prepare_sqlite(self) -> None:
        path = uris.sqlite_path(self.uri)
        if path is not None and not os.path.exists(path):
            from kivrel_sync.sqlite_target import create_database

            try:
                create_database(self.uri, path)
            except OSError as error:
                raise TargetError(f"can't make {self.shown}: {error.strerror}: {error.filename}") from None
            except Exception as error:
                raise TargetError(f"can't make {self.shown}: {first_line(error)}") from None

    def probe(self) -> None:
        """Raises TargetError unless the target answers."""
        try:
            self.client.search_experiments(max_results=1)
        except Exception as error:  # MlflowException, a transport or a driver error
            raise TargetError(f"{self.shown} refused or did not answer: {first_line(error)}") from None

    def call(self, what: str, action, *args, **kwargs):
        """`action(*args)`, its failures sorted: TargetError when the target is
        gone, RunNotActive, or ItemRefused naming `what`. A write that lost a
        race with another writer of the same rows is tried again: every write
        sent through here may be repeated (a tag set again to its value, a
        sample MLflow keeps once, a run made twice settled as if another sync
        had made it)."""
        for attempt in range(ATTEMPTS):
            try:
                return action(*args, **kwargs)
            except (TargetError, ItemRefused, RunNotActive):
                raise
            except Exception as error:
                message = first_line(error)
                if "must be in the 'active' state" in message:
                    raise RunNotActive(message) from None
                if passing(error, attempt):
                    continue
                self.probe()
                raise ItemRefused(f"the target refused {what}: {message}") from None

    def writing(self):
        return self._write_lock or _NO_LOCK

    # --- experiments --------------------------------------------------------

    def experiments(self) -> list[TargetExperiment]:
        """Every experiment, deleted ones too, with its tags."""
        from mlflow.entities import ViewType

        found, token = [], None
        while True:
            page = self.call("the experiment listing", self.client.search_experiments, view_type=ViewType.ALL,
                             max_results=PAGE, page_token=token)
            found += [TargetExperiment(e.experiment_id, e.name, e.lifecycle_stage, dict(e.tags)) for e in page]
            token = page.token
            if not token:
                return found

    def create_experiment(self, name: str, tags: dict[str, str]) -> tuple[str, bool]:
        """(id, whether this call made it). An experiment of that name that
        another sync made a moment ago is read back and used."""
        from mlflow.exceptions import MlflowException

        for attempt in range(ATTEMPTS):
            try:
                with self.writing():
                    return self.client.create_experiment(name, tags=tags), True
            except Exception as error:
                if isinstance(error, MlflowException) and error.error_code == "RESOURCE_ALREADY_EXISTS":
                    break  # made by another sync, or by an attempt whose answer was lost
                if passing(error, attempt):
                    continue
                self.probe()
                raise ItemRefused(f"the target refused the experiment {name!r}: {first_line(error)}") from None
        for experiment in self.experiments():
            if experiment.name == name:
                return experiment.experiment_id, False
        raise ItemRefused(f"the target says the experiment {name!r} exists, but does not list it")

    def set_experiment_tags(self, experiment_id: str, tags: dict[str, str]) -> None:
        with self.writing():
            for key, value in tags.items():
                self.call(f"the experiment tag {key!r}", self.client.set_experiment_tag, experiment_id, key, value)

    # --- runs ---------------------------------------------------------------

    def synced_runs(self, experiment_id: str, source_run_id: str | None = None) -> list:
        """Every run of the experiment made by a sync (deleted ones too), or
        only those of one store run."""
        from mlflow.entities import ViewType

        if source_run_id is None:
            condition = f"tags.`{SOURCE_RUN_TAG}` LIKE '%'"
        else:
            condition = f"tags.`{SOURCE_RUN_TAG}` = '{source_run_id.replace(chr(39), chr(39) * 2)}'"
        found, token = [], None
        while True:
            page = self.call("the run search", self.client.search_runs, [experiment_id], filter_string=condition,
                             run_view_type=ViewType.ALL, max_results=PAGE, page_token=token)
            found += list(page)
            token = page.token
            if not token:
                return found

    def create_run(self, experiment_id: str, source_run_id: str, name: str, start_time: int | None, user: str):
        # The source id goes in with the run itself: a run that exists in the
        # target is always found again, whenever a sync is cut short.
        tags = {SOURCE_RUN_TAG: source_run_id}
        if user:
            tags["mlflow.user"] = user
        with self.writing():
            run = self.call(f"the run {source_run_id}", self.client.create_run, experiment_id, start_time=start_time,
                            tags=tags, run_name=name or None)
            if not name and self.samples_writer is not None:
                # MLflow names a run without a name at random; a database is
                # given the store's empty name (a server's API has no way to).
                self.call(f"the run {source_run_id}", self.samples_writer.set_run_name, run.info.run_id, "")
                run = self.get_run(run.info.run_id)
        return run

    @property
    def keeps_empty_run_names(self) -> bool:
        return self.samples_writer is not None

    def get_run(self, run_id: str):
        return self.call(f"the run {run_id}", self.client.get_run, run_id)

    def finish(self, run_id: str, status: str, end_time: int | None) -> None:
        with self.writing():
            self.call(f"the run {run_id}", self.client.set_terminated, run_id, status=status, end_time=end_time)

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        """Deletes the run (MLflow's soft delete), after tagging why."""
        with self.writing():
            for key, value in tags.items():
                self.call(f"the run {run_id}", self.client.set_tag, run_id, key, value)
            self.call(f"the run {run_id}", self.client.delete_run, run_id)

    def restore_run(self, run_id: str, untag: str) -> None:
        with self.writing():
            self.call(f"the run {run_id}", self.client.restore_run, run_id)
            self.call(f"the run {run_id}", self.client.delete_tag, run_id, untag)

    def log_batch(self, run_id: str, what: str, metrics=(), params=(), tags=()) -> None:
        with self.writing():
            self.call(what, self._log_batch, run_id, metrics, params, tags)

    def _log_batch(self, run_id: str, metrics, params, tags) -> None:
        from mlflow.store.tracking.rest_store import RestStore

        store = self._store
        if isinstance(store, RestStore):
            from mlflow.protos.service_pb2 import LogBatch

            # The same request MLflow's client sends, with its body made by
            # json.dumps: MLflow builds it through protobuf's pure-Python JSON
            # writer, which costs more per sample than the whole rest of a sync.
            body = json.dumps({
                "run_id": run_id,
                "metrics": [{"key": key, "value": json_double(value), "timestamp": timestamp, "step": step}
                            for key, value, timestamp, step in metrics],
                "params": [{"key": key, "value": value} for key, value in params],
                "tags": [{"key": key, "value": value} for key, value in tags],
            })
            store._call_endpoint(LogBatch, body)
            return
        from mlflow.entities import Metric, Param, RunTag

        self.client.log_batch(
            run_id,
            metrics=[Metric(key, value, timestamp, step) for key, value, timestamp, step in metrics],
            params=[Param(key, value) for key, value in params],
            tags=[RunTag(key, value) for key, value in tags],
            synchronous=True,
        )

    def log_samples(self, run_id: str, what: str, samples: list, tag: tuple[str, str]) -> None:
        """Metric samples (key, value, timestamp, step) and the tag that
        records how far they reach. Into a database in one transaction, so
        the record and the samples arrive together or not at all."""
        if self.samples_writer is None:
            return self.log_batch(run_id, what, metrics=samples, tags=[tag])
        with self.writing():
            self.call(what, self.samples_writer.write, run_id, samples, tag)

    def close(self) -> None:
        if self.kind == "sql":
            try:
                self._store.engine.dispose()
            except Exception:  # closing is best effort: the command is ending
                pass


class _NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


_NO_LOCK = _NoLock()

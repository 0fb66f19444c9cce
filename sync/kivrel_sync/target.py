"""The tracking server or database that a store is synced into, through
MLflow's own client: the one library that speaks every tracking backend."""

import hashlib
import importlib.util
import json
import math
import os
import threading
from urllib.parse import urlsplit, urlunsplit

# Fail fast on a target that does not answer, rather than after MLflow's
# default of seven retries with a growing back-off; a user's own settings win.
os.environ.setdefault("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "3")
os.environ.setdefault("MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR", "1")

from mlflow import MlflowClient  # noqa: E402
from mlflow.entities import Metric, Param, RunTag, ViewType  # noqa: E402
from mlflow.exceptions import MlflowException  # noqa: E402
from mlflow.protos.service_pb2 import LogBatch  # noqa: E402
from mlflow.store.tracking.rest_store import RestStore  # noqa: E402

SOURCE_RUN_TAG = "kivrel.source_run_id"
# Per metric file, the byte offset up to which its lines are in the target.
# Kept as a tag of the target run, written in the same request as the lines
# it covers, so the progress is never ahead of the data.
OFFSET_TAG_PREFIX = "kivrel.sync.offset."
PAGE = 1000

SQL_SCHEMES = {"postgresql", "mysql", "sqlite", "mssql"}


class TargetError(Exception):
    """The target can't be reached, refuses us, or its URI is no good."""


def offset_tag(metric_key: str) -> str:
    """The tag that holds a metric's offset: metric keys may be as long as a
    tag key may be, so the key is named by a digest."""
    return OFFSET_TAG_PREFIX + hashlib.sha256(metric_key.encode()).hexdigest()[:16]


def redact(uri: str) -> str:
    """The URI as it may be shown: without its password."""
    parts = urlsplit(uri)
    if parts.password is None:
        return uri
    host = parts.hostname or ""
    if parts.port:
        host += f":{parts.port}"
    return urlunsplit(parts._replace(netloc=f"{parts.username}:***@{host}"))


def resolve(uri: str) -> str:
    """The URI MLflow is given. postgresql:// as users type it names no
    driver, and which one SQLAlchemy then picks depends on its version: the
    installed one is named instead. A file store can't be a target: it keeps
    a sample sent twice as two lines, so no sync to it could be exactly once."""
    scheme = urlsplit(uri).scheme
    base = scheme.split("+", 1)[0]
    if base == "postgres":
        uri, scheme, base = "postgresql" + uri[len(scheme):], "postgresql", "postgresql"
    if scheme == "postgresql":
        for module, driver in (("psycopg", "psycopg"), ("psycopg2", "psycopg2")):
            if importlib.util.find_spec(module):
                return f"postgresql+{driver}" + uri[len(scheme):]
    if base in ("http", "https", "databricks") or base in SQL_SCHEMES:
        return uri
    if base in ("", "file"):
        raise TargetError(f"a file store can't be a sync target: {redact(uri)} (use a tracking server or a database)")
    raise TargetError(f"not a tracking URI: {redact(uri)} (use http://host:port, postgresql://..., mysql://... or sqlite:///...)")


def json_double(value: float) -> float | str:
    """A double as protobuf's JSON has it: NaN and the infinities as words."""
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


def first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


class Target:
    """One target, shared by the sync's threads: each thread talks through a
    client of its own."""

    def __init__(self, uri: str):
        self.uri = resolve(uri)
        self.shown = redact(uri)
        self._local = threading.local()
        self._check_reachable()

    @property
    def client(self) -> MlflowClient:
        if not hasattr(self._local, "client"):
            self._local.client = MlflowClient(tracking_uri=self.uri)
        return self._local.client

    def _check_reachable(self) -> None:
        if urlsplit(self.uri).scheme.split("+", 1)[0] in SQL_SCHEMES:
            # Once, plainly: MLflow would retry a refused login for minutes.
            import sqlalchemy

            try:
                engine = sqlalchemy.create_engine(self.uri)
                with engine.connect():
                    pass
                engine.dispose()
            except Exception as error:  # the driver's own errors, whatever they are
                raise TargetError(f"can't connect to {self.shown}: {first_line(error)}") from None
        try:
            self.client.search_experiments(max_results=1)
        except Exception as error:  # MlflowException, or a transport error
            raise TargetError(f"{self.shown} refused or did not answer: {first_line(error)}") from None

    def experiments_by_name(self) -> dict[str, tuple[str, str]]:
        """Name to (id, lifecycle stage) of every experiment, deleted ones too."""
        found, token = {}, None
        while True:
            page = self.client.search_experiments(view_type=ViewType.ALL, max_results=PAGE, page_token=token)
            for experiment in page:
                found[experiment.name] = (experiment.experiment_id, experiment.lifecycle_stage)
            token = page.token
            if not token:
                return found

    def create_experiment(self, name: str) -> str:
        try:
            return self.client.create_experiment(name)
        except MlflowException as error:
            if error.error_code != "RESOURCE_ALREADY_EXISTS":
                raise
        # Another node's sync made it a moment ago.
        return self.experiments_by_name()[name][0]

    def synced_runs(self, experiment_id: str) -> dict:
        """Source run id to the target run of every run synced into the experiment."""
        found, token = {}, None
        while True:
            page = self.client.search_runs(
                [experiment_id], filter_string=f"tags.`{SOURCE_RUN_TAG}` LIKE '%'", run_view_type=ViewType.ALL,
                max_results=PAGE, page_token=token)
            for run in page:
                found[run.data.tags[SOURCE_RUN_TAG]] = run
            token = page.token
            if not token:
                return found

    def create_run(self, experiment_id: str, source_run_id: str, name: str, start_time: int | None, user: str):
        # The source id goes in with the run itself: a run that exists in the
        # target is always found again, whenever a sync is cut short.
        tags = {SOURCE_RUN_TAG: source_run_id}
        if user:
            tags["mlflow.user"] = user
        return self.client.create_run(experiment_id, start_time=start_time, tags=tags, run_name=name or None)

    def finish(self, run_id: str, status: str, end_time: int | None) -> None:
        self.client.set_terminated(run_id, status=status, end_time=end_time)

    def rename(self, run_id: str, name: str) -> None:
        self.client.update_run(run_id, name=name)

    def log_batch(self, run_id: str, metrics=(), params=(), tags=()) -> None:
        store = self.client._tracking_client.store
        if isinstance(store, RestStore):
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
        self.client.log_batch(
            run_id,
            metrics=[Metric(key, value, timestamp, step) for key, value, timestamp, step in metrics],
            params=[Param(key, value) for key, value in params],
            tags=[RunTag(key, value) for key, value in tags],
            synchronous=True,
        )

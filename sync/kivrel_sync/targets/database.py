"""An MLflow database (SQLite, PostgreSQL, MySQL), written straight into
MLflow's own tables (mlflow.store.tracking.dbmodels) with SQLAlchemy Core,
so that the rows are those MLflow's store writes (NaN as 0 with is_nan set,
the infinities as the largest doubles, the latest value per key by (step,
timestamp, value)) while a run's params, tags, samples and the offsets that
record them go in one transaction: they arrive together or not at all.
MLflow's store would add one ORM object at a time, several times slower,
and in transactions apart from the tags.

MLflow's store itself makes the schema of an empty database, in a process of
its own (targets.schema_making). The schema is checked first
(targets.schema): a database at another revision is refused before anything
is written."""

import threading
import time
from collections.abc import Sequence

import sqlalchemy

from kivrel_sync.checks import mlflow_rules, run_name_refusal
from kivrel_sync.errors import BadUri, ItemRefused, RunNotActive, TargetRefused, TargetUnavailable
from kivrel_sync.progress import SOURCE_RUN_TAG
from kivrel_sync.target_uri import TargetUri
from kivrel_sync.targets import schema
from kivrel_sync.targets.artifact_files import copy_into
from kivrel_sync.run_inputs import DatasetInput
from kivrel_sync.targets.base import ArtifactSource, Limits, NewRun, Sample, TargetExperiment, TargetRun, Traits
from kivrel_sync.targets.retry import ATTEMPTS, another_attempt, first_line
from kivrel_sync.targets.run_ids import kept_run_id, new_run_id
from kivrel_sync.targets.schema_making import SchemaNotMade, make_schema
from kivrel_sync.targets.sql_errors import lost_race, refused_login
from kivrel_sync.targets.sql_reads import read_experiments, read_synced_runs
from kivrel_sync.targets.sql_tables import reflect
from kivrel_sync.targets.sql_writes import SERVER_ROWS, GroupCommit, RunWrite, SentWrite, SqlWriter

def driver_of(uri: TargetUri) -> str | None:
    """The driver SQLAlchemy is to use, named, since which one it picks for
    a bare postgresql:// depends on its version; raises BadUri when none is
    installed."""
    import importlib.util

    if uri.driver or uri.scheme == "sqlite":
        return uri.driver
    if uri.scheme == "postgresql":
        driver = next((d for d in ("psycopg", "psycopg2") if importlib.util.find_spec(d)), None)
        if driver is None:
            raise BadUri("postgresql:// needs a PostgreSQL driver: pip install 'psycopg[binary]'")
        return driver
    if uri.scheme == "mysql":
        if importlib.util.find_spec("MySQLdb"):
            return None
        if importlib.util.find_spec("pymysql"):
            return "pymysql"
        raise BadUri("mysql:// needs a MySQL driver: pip install mysqlclient (or PyMySQL)")
    raise BadUri(f"{uri.scheme}:// can't be written into directly: sync through a tracking server on it",
                 hint="server")


# Committers into a database server, at most: each holds the GIL while it
# turns rows into statements, and more of them than this only took turns
# for it (docs/benchmark.md, "Settings chosen by measurement").
COMMITTERS = 4
# SQLite's page cache of the committer's connection, KiB: a sweep's metrics
# table grows to hundreds of MB, and its index pages are read and written
# again and again, which SQLite's default of 2 MB made the inserts' cost.
# The sync's other writes take the same connection, in their turn; the
# other connections (the round's reads, which go on while the committer
# works) keep SQLite's default.
SQLITE_CACHE_KIB = 16384


def _sqlite_cache(connection, record) -> None:
    connection.execute(f"PRAGMA cache_size = -{SQLITE_CACHE_KIB}")


def time_limits(uri: TargetUri, timeout: float) -> dict[str, str]:
    """The driver's own time limits, where the user set none."""
    seconds = str(max(1, round(timeout)))
    if uri.scheme == "postgresql":
        # libpq's: the connection, and data a dead peer leaves unacknowledged.
        return {"connect_timeout": seconds, "tcp_user_timeout": str(int(seconds) * 1000), "keepalives": "1",
                "keepalives_idle": "10", "keepalives_interval": "5", "keepalives_count": "3"}
    if uri.scheme == "mysql":
        return {"connect_timeout": seconds, "read_timeout": seconds, "write_timeout": seconds}
    return {"timeout": seconds}  # SQLite: how long to wait for another writer's lock


_IDS_PER_LOOK = 500


class DatabaseTarget:
    # Writes go ahead of their commit to a few committers, each of which
    # commits a batch's worth of them at once (a commit of SQLite costs two
    # fsyncs and rewrites every page it touched).
    traits = Traits(Limits(samples=20_000, params=10_000, tags=10_000, entities=1_000_000), keeps_empty_run_names=True,
                    has_summaries=True, runs_per_request=None, finishes_apart=False, deletes_samples=True,
                    writes_ahead=True)

    def __init__(self, uri: TargetUri, timeout: float, jobs: int, artifact_root: str, read_only: bool = False):
        self.shown = uri.shown
        self.timeout = timeout
        self._uri = uri
        self._artifact_root = artifact_root
        driver = driver_of(uri)
        uri = TargetUri(uri.kind, uri.scheme, driver, uri.host, uri.path, uri.query, uri.query_text, uri.user,
                        uri.password, uri.shown, uri.secrets)
        # The password goes to the driver as a connect argument: no URL that a
        # library may print holds it, and the process's environment (which
        # its children and a program that syncs from Python share) is left
        # alone. MLflow's store, which makes the schema, takes a URL only: its
        # process gets one with the password on its stdin (SQLAlchemy shows
        # such a URL's password as ***, and every line we print is scrubbed).
        self.url = uri.database_url(time_limits(uri, timeout), with_password=uri.scheme == "mysql")
        self._store_url = uri.database_url(time_limits(uri, timeout), with_password=uri.scheme != "sqlite")
        connect_args = {"password": uri.password} if uri.scheme == "postgresql" and uri.password is not None else {}
        # A connection for every job, and the listing's: a pool smaller than
        # --jobs made syncs wait for connections, and fail.
        pool = {} if uri.scheme == "sqlite" else {"pool_size": jobs + 2, "max_overflow": jobs,
                                                  "pool_timeout": max(timeout, 30)}
        self.engine = sqlalchemy.create_engine(self.url, pool_pre_ping=uri.scheme != "sqlite",
                                               connect_args=connect_args, **pool)
        self.dialect = self.engine.dialect.name
        # SQLite takes one writer at a time: the sync's threads take turns
        # rather than wait on each other's locks.
        self._write_lock = threading.Lock() if self.dialect == "sqlite" else None
        self._commit_engine = self.engine
        if self.dialect == "sqlite":
            self._commit_engine = sqlalchemy.create_engine(self.url, pool_size=1, connect_args=connect_args)
            sqlalchemy.event.listen(self._commit_engine, "connect", _sqlite_cache)
        self._connect_check()
        self.schema = schema.sqlite_state(uri.sqlite_path, self.shown) if self.dialect == "sqlite" and \
            uri.sqlite_path else schema.server_state(self.engine, self.shown)
        if self.schema == schema.EMPTY and not read_only:
            if self.dialect == "sqlite":
                self._make_schema()
            else:
                schema.make_schema_once(self.engine, self.shown, self._make_schema)
            self.schema = schema.CURRENT
        if self.schema != schema.CURRENT:  # a dry run into an empty database: nothing to read or write
            return
        try:
            self.tables = reflect(self.engine)
        except sqlalchemy.exc.DBAPIError as error:
            raise TargetUnavailable(f"{self.shown} did not answer: {first_line(error.orig or error)}") from error
        self._writer = SqlWriter(self.dialect, self.tables)
        # Writers at once: SQLite takes one (its own rule; the sync's other
        # writes take the same turn), a database server one per job up to
        # COMMITTERS. The writes that wait for a writer share its transaction.
        commit = lambda what, work: self._unlocked_transaction(what, work, self._commit_engine)  # noqa: E731
        if self._write_lock is not None:
            self._group = GroupCommit(commit, self._writer, lock=self._write_lock)
        else:
            self._group = GroupCommit(commit, self._writer, committers=max(1, min(jobs, COMMITTERS)),
                                      batch_rows=SERVER_ROWS, take_rows=SERVER_ROWS, take_wait=None)

    # --- reaching the database ----------------------------------------------

    def _connect_check(self) -> None:
        """Once, plainly: a login or database the server refuses is told at
        once, an unreachable server within the time limit."""
        try:
            with self.engine.connect():
                pass
        except Exception as error:  # the driver's own errors, whatever they are
            message = first_line(getattr(error, "orig", None) or error)
            if refused_login(error):
                raise TargetRefused(f"{self.shown} refused the connection: {message}") from error
            raise TargetUnavailable(f"can't connect to {self.shown}: {message}") from error

    def _make_schema(self) -> None:
        """MLflow's own store makes the schema of an empty database."""
        try:
            make_schema(self._store_url, self._artifact_root, meanwhile=mlflow_rules)
        except SchemaNotMade as error:
            raise TargetUnavailable(f"can't use {self.shown}: {error}") from error

    def _transaction(self, what: str, work):
        if self._write_lock is not None:
            # On the committer's connection: a write by another connection
            # makes SQLite drop a connection's whole page cache at its next
            # transaction, and the committer then read its indexes' pages
            # again after every part's runs were made (its samples took 10 %
            # longer).
            with self._write_lock:
                return self._unlocked_transaction(what, work, self._commit_engine)
        return self._unlocked_transaction(what, work)

    def _unlocked_transaction(self, what: str, work, engine=None):
        """`work(connection)` in one transaction (of `engine`, else the
        target's), its failures sorted: a lost race is tried again, a lost
        connection is an outage, anything else a refusal of `what`."""
        for attempt in range(ATTEMPTS):
            try:
                with (engine or self.engine).begin() as connection:
                    return work(connection)
            except (RunNotActive, ItemRefused):
                raise
            except sqlalchemy.exc.DBAPIError as error:
                if error.connection_invalidated:
                    raise TargetUnavailable(f"{self.shown} went away: {first_line(error.orig or error)}") from error
                if lost_race(error) and another_attempt(attempt):
                    continue
                self._still_answers()
                raise ItemRefused(f"the target refused {what}: {first_line(error.orig or error)}") from error
        raise AssertionError("unreachable")

    def _read(self, work):
        try:
            with self.engine.connect() as connection:
                return work(connection)
        except sqlalchemy.exc.DBAPIError as error:
            raise TargetUnavailable(f"{self.shown} did not answer: {first_line(error.orig or error)}") from error

    def _still_answers(self) -> None:
        try:
            with self.engine.connect() as connection:
                connection.execute(sqlalchemy.text("SELECT 1"))
        except sqlalchemy.exc.DBAPIError as error:
            raise TargetUnavailable(f"{self.shown} went away: {first_line(error.orig or error)}") from error

    # --- experiments --------------------------------------------------------

    def experiments(self) -> list[TargetExperiment]:
        return self._read(lambda connection: read_experiments(connection, self.tables))

    def create_experiment(self, name: str, tags: dict[str, str]) -> tuple[str, bool]:
        """The experiment as MLflow's store makes one (active, made and
        updated now, its artifact location the root and its id) with its
        tags, in one transaction. One that another sync made meanwhile under
        that name is used instead: their inserts collide on the name, and
        the next attempt finds it."""
        from mlflow.utils.uri import append_to_uri_path

        experiments = self.tables.experiments
        default_workspace = {"workspace": "default"} if "workspace" in experiments.c else {}

        def work(connection):
            named = sqlalchemy.select(experiments.c.experiment_id).where(experiments.c.name == name)
            if default_workspace:
                named = named.where(experiments.c.workspace == "default")
            held = connection.execute(named).first()
            if held is not None:
                return str(held[0]), False
            now = int(time.time() * 1000)
            (experiment_id,) = connection.execute(sqlalchemy.insert(experiments).values(
                name=name, lifecycle_stage="active", creation_time=now, last_update_time=now,
                **default_workspace)).inserted_primary_key
            connection.execute(sqlalchemy.update(experiments).where(experiments.c.experiment_id == experiment_id)
                               .values(artifact_location=append_to_uri_path(self._artifact_root, str(experiment_id))))
            if tags:
                connection.execute(sqlalchemy.insert(self.tables.experiment_tags),
                                   [{"key": k, "value": v, "experiment_id": experiment_id} for k, v in tags.items()])
            return str(experiment_id), True

        return self._transaction(f"the experiment {name!r}", work)

    def set_experiment_tags(self, experiment_id: str, tags: dict[str, str]) -> None:
        rows = [{"key": k, "value": v, "experiment_id": int(experiment_id)} for k, v in tags.items()]
        statement = self._writer.upsert(self.tables.experiment_tags, ["key", "experiment_id"], ["value"])
        self._transaction("the experiment's tags", lambda connection: connection.execute(statement, rows))

    # --- runs ---------------------------------------------------------------

    def synced_runs(self, experiment_id: str, source_run_ids: Sequence[str] | None = None,
                    summary: bool = False, started_within: tuple[int, int] | None = None) -> list[TargetRun]:
        return self._read(lambda connection: read_synced_runs(connection, self.tables, experiment_id, source_run_ids,
                                                               summary))

    def create_runs(self, experiment_id: str, new: list[NewRun]) -> tuple[list[TargetRun], int]:
        """The runs in one transaction, as MLflow's store makes them (its
        artifact location, RUNNING, the name and user as tags too)."""
        if self.dialect != "sqlite":
            for run in new:
                refusal = run_name_refusal(run.name)
                if refusal:
                    raise ItemRefused(f"the target refused the run {run.source_run_id}: {refusal}")
        made = []
        now = int(time.time() * 1000)
        for run in new:
            tags = {SOURCE_RUN_TAG: run.source_run_id, "mlflow.runName": run.name,
                    **({"mlflow.user": run.user} if run.user else {})}
            started = run.start_time if run.start_time is not None else now
            made.append(TargetRun("", "active", "RUNNING", started, None, {}, tags))
        wanted = [kept_run_id(run.source_run_id) for run in new]

        def work(connection):
            experiments = self.tables.experiments
            row = connection.execute(sqlalchemy.select(experiments.c.artifact_location, experiments.c.lifecycle_stage)
                                     .where(experiments.c.experiment_id == int(experiment_id))).first()
            if row is None or row[1] != "active":
                raise ItemRefused(f"the target refused the runs of experiment {experiment_id}: it is not active")
            from mlflow.utils.uri import append_to_uri_path

            # A run keeps its store id unless the target holds a run of
            # that id already (another store's, or one MLflow made).
            runs = self.tables.runs
            candidates = [run_id for run_id in wanted if run_id]
            taken = set()
            for start in range(0, len(candidates), _IDS_PER_LOOK):  # within SQLite's bound parameters
                chunk = candidates[start:start + _IDS_PER_LOOK]
                taken.update(found for (found,) in connection.execute(
                    sqlalchemy.select(runs.c.run_uuid).where(runs.c.run_uuid.in_(chunk))))
            for target, run_id in zip(made, wanted):
                keep = run_id is not None and run_id not in taken
                target.run_id = run_id if keep else new_run_id()
                taken.add(target.run_id)

            for target in made:
                target.artifact_uri = append_to_uri_path(row[0] or "", target.run_id, "artifacts")
            self._writer.insert(connection, self.tables.runs, [dict(
                run_uuid=target.run_id, name=new_run.name,
                artifact_uri=target.artifact_uri,
                experiment_id=int(experiment_id), source_type="UNKNOWN", source_name="", entry_point_name="",
                user_id=new_run.user or None, status="RUNNING", start_time=target.start_time, end_time=None,
                deleted_time=None, source_version="", lifecycle_stage="active") for new_run, target in zip(new, made)])
            self._writer.insert(connection, self.tables.tags, [{"key": k, "value": v, "run_uuid": target.run_id}
                                                               for target in made for k, v in target.tags.items()])

        what = f"the run {new[0].source_run_id}" if len(new) == 1 else f"{len(new):,} runs"
        try:
            self._transaction(what, work)
        except ItemRefused as error:
            if not isinstance(error.__cause__, sqlalchemy.exc.IntegrityError):
                raise
            # Another sync made a run of a kept id between our look and our
            # insert (two copies of a store at once): the look sees it now.
            self._transaction(what, work)
        return made, 1

    def write(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
              tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
              finish: tuple[str, int | None] | None = None) -> int:
        return self.send(run_id, what, params=params, tags=tags, samples=samples, finish=finish).wait()

    def send(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
             tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
             finish: tuple[str, int | None] | None = None) -> SentWrite:
        return SentWrite(self._group, self._group.send(RunWrite.of(run_id, what, params, tags, samples, finish)))

    def flush(self) -> None:
        self._group.flush()

    def upload_artifact(self, artifact_uri: str, relative: str, source: ArtifactSource) -> str:
        """Into the run's artifact root where it is a local folder (kivrel-sync's
        SQLite targets keep theirs beside the database), by the kernel's copy."""
        return copy_into(artifact_uri, relative, source)

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        def work(connection):
            connection.execute(self._writer.upsert_tags, [{"key": k, "value": v, "run_uuid": run_id}
                                                          for k, v in tags.items()])
            done = connection.execute(sqlalchemy.update(self.tables.runs).where(
                self.tables.runs.c.run_uuid == run_id, self.tables.runs.c.lifecycle_stage == "active").values(
                lifecycle_stage="deleted", deleted_time=int(time.time() * 1000)))
            if done.rowcount == 0:
                raise RunNotActive(f"The run {run_id} must be in the 'active' state.")

        self._transaction(f"the run {run_id}", work)

    def log_inputs(self, run_id: str, inputs: Sequence[DatasetInput]) -> int:
        """The rows MLflow's store makes for a run's datasets: a dataset
        once an experiment (by its name and digest), an input once a run
        (by its dataset), each input with its tags."""
        import uuid

        firsts: dict[tuple[str, str], DatasetInput] = {}
        for item in inputs:
            firsts.setdefault((item.name, item.digest), item)
        unique = list(firsts.values())

        def work(connection):
            t = self.tables
            row = connection.execute(sqlalchemy.select(t.runs.c.experiment_id, t.runs.c.lifecycle_stage)
                                     .where(t.runs.c.run_uuid == run_id)).first()
            if row is None or row[1] != "active":
                raise RunNotActive(f"The run {run_id} must be in the 'active' state.")
            experiment_id = row[0]
            known = {(name, digest): found for name, digest, found in connection.execute(
                sqlalchemy.select(t.datasets.c.name, t.datasets.c.digest, t.datasets.c.dataset_uuid).where(
                    t.datasets.c.experiment_id == experiment_id,
                    t.datasets.c.name.in_(sorted({item.name for item in unique}))))}
            new_datasets = []
            for item in unique:
                if (item.name, item.digest) not in known:
                    known[(item.name, item.digest)] = uuid.uuid4().hex
                    new_datasets.append({"dataset_uuid": known[(item.name, item.digest)],
                                         "experiment_id": experiment_id, "name": item.name, "digest": item.digest,
                                         "dataset_source_type": item.source_type, "dataset_source": item.source,
                                         "dataset_schema": item.schema, "dataset_profile": item.profile})
            if new_datasets:
                connection.execute(sqlalchemy.insert(t.datasets), new_datasets)
            held = {found for (found,) in connection.execute(
                sqlalchemy.select(t.inputs.c.source_id).where(
                    t.inputs.c.destination_type == "RUN", t.inputs.c.destination_id == run_id,
                    t.inputs.c.source_type == "DATASET"))}
            new_inputs, new_tags = [], []
            for item in unique:
                dataset_uuid = known[(item.name, item.digest)]
                if dataset_uuid in held:
                    continue
                held.add(dataset_uuid)
                input_uuid = uuid.uuid4().hex
                new_inputs.append({"input_uuid": input_uuid, "source_type": "DATASET", "source_id": dataset_uuid,
                                   "destination_type": "RUN", "destination_id": run_id})
                new_tags += [{"input_uuid": input_uuid, "name": key, "value": value} for key, value in item.tags]
            if new_inputs:
                connection.execute(sqlalchemy.insert(t.inputs), new_inputs)
            if new_tags:
                connection.execute(sqlalchemy.insert(t.input_tags), new_tags)

        self._transaction(f"the datasets of the run {run_id}", work)
        return 1

    def rewind(self, run_id: str, cuts: Sequence[tuple[int, Sequence[str]]], tags: Sequence[tuple[str, str]]) -> int:
        self._transaction(f"the run {run_id}", lambda connection: self._writer.rewind(connection, run_id, cuts, tags))
        return 1

    def delete_tags(self, run_id: str, keys: Sequence[str]) -> int:
        tags = self.tables.tags
        self._transaction(f"the run {run_id}", lambda connection: connection.execute(
            sqlalchemy.delete(tags).where(tags.c.run_uuid == run_id, tags.c.key.in_(list(keys)))))
        return 1

    def restore_run(self, run_id: str, untag: str) -> TargetRun:
        def work(connection):
            connection.execute(sqlalchemy.update(self.tables.runs).where(self.tables.runs.c.run_uuid == run_id).values(
                lifecycle_stage="active", deleted_time=None))
            connection.execute(sqlalchemy.delete(self.tables.tags).where(self.tables.tags.c.run_uuid == run_id,
                                                                  self.tables.tags.c.key == untag))

        self._transaction(f"the run {run_id}", work)
        return TargetRun(run_id, "active")

    def close(self) -> None:
        group = getattr(self, "_group", None)
        if group is not None:
            group.close()
        for engine in {self.engine, getattr(self, "_commit_engine", self.engine)}:
            try:
                engine.dispose()
            except Exception:  # closing is best effort: the command is ending
                pass

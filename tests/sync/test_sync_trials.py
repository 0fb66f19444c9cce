"""Faults a team met, each as the case that showed it, against the real
peers: a watch whose target goes away in the middle of a round or refuses
the listing for a while, logins the target refuses, a dry run, folders that
can't be read, URIs with every character that a parser can get wrong,
databases made by several first syncs at once and filled by many jobs,
stores that share an experiment id or were cloned, torn lines, a closed
standard error, a run synced while it still trains."""

import base64
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel
from kivrel_cpp import LocalLogger

from proxy import Proxy
from sync_helpers import (assert_target_holds_exactly, figures, holds_exactly, log_runs, sync, sync_process, unique,
                          warnings_of)

pytestmark = pytest.mark.end_to_end

SYNC = [sys.executable, "-m", "kivrel_sync"]


@pytest.fixture
def proxy(mlflow_server: str):
    server = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    yield server
    server.close()


class Watcher:
    """kivrel-sync --watch in the background, its standard error collected."""

    def __init__(self, *args: str | Path):
        self.process = subprocess.Popen([*SYNC, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.said: list[str] = []
        self.out: list[str] = []
        self._readers = [threading.Thread(target=lambda: self.said.extend(self.process.stderr), daemon=True),
                         threading.Thread(target=lambda: self.out.extend(self.process.stdout), daemon=True)]
        for reader in self._readers:
            reader.start()

    def wait_for(self, condition, seconds: float = 600) -> None:
        deadline = time.monotonic() + seconds
        while not condition():
            assert time.monotonic() < deadline, "".join(self.said)
            assert self.process.poll() is None, f"the watch ended with {self.process.returncode}: {''.join(self.said)}"
            time.sleep(0.2)

    def stop(self, signum: int = signal.SIGTERM) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signum)
        code = self.process.wait(timeout=600)
        for reader in self._readers:
            reader.join(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    @property
    def err(self) -> str:
        return "".join(self.said)


def test_a_watch_rides_out_an_outage_that_starts_mid_round(tmp_path: Path, proxy: Proxy, mlflow_server: str):
    # The proxy cuts the target while the round sends samples, and stays cut.
    store, name = tmp_path / "mlruns", unique("cut mid-round")
    log_runs(store, name, runs=6, samples=3000)
    proxy.cut_on = "/runs/log-batch"
    watcher = Watcher(store, "--to", f"http://127.0.0.1:{proxy.port}", "--watch", "1", "--timeout", "5",
                      "--jobs", "2")
    watcher.wait_for(lambda: "trying again in" in watcher.err)
    cuts = proxy.cuts
    watcher.wait_for(lambda: proxy.cuts >= cuts + 2)  # rounds that meet the outage again: the watch goes on
    assert watcher.process.poll() is None, watcher.err
    assert watcher.stop() == 143, watcher.err  # its last round could not be done: no success
    assert watcher.err.count("trying again in") == 1, watcher.err
    assert "Traceback" not in watcher.err

    # Once the target is back, a watch syncs everything and ends with 0.
    proxy.cut_on = None
    proxy.down.clear()
    watcher = Watcher(store, "--to", f"http://127.0.0.1:{proxy.port}", "--watch", "1")
    client = MlflowClient(tracking_uri=mlflow_server)
    watcher.wait_for(lambda: holds_exactly(client, store, name))
    assert watcher.stop() == 0, watcher.err


def test_a_listing_refused_for_a_while_is_an_outage(tmp_path: Path, proxy: Proxy, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("503")
    log_runs(store, name, runs=1, samples=10)
    proxy.refuse_on, proxy.refusals = "/experiments/search", 6
    watcher = Watcher(store, "--to", f"http://127.0.0.1:{proxy.port}", "--watch", "1")
    watcher.wait_for(lambda: holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, name))
    assert watcher.stop() == 0, watcher.err
    assert "can't serve now: HTTP 503" in watcher.err and "bug of kivrel-sync" not in watcher.err
    # Without --watch, a refusal that lasts is an outage too: exit 2, one line.
    proxy.refusals = 10**6
    once = sync(store, "--to", f"http://127.0.0.1:{proxy.port}")
    assert once.returncode == 2 and "can't serve now: HTTP 503" in once.stderr, once.stderr


@pytest.mark.parametrize("watch", [False, True])
def test_a_login_the_target_refuses_ends_it_at_once(tmp_path: Path, postgres, watch: bool):
    store = tmp_path / "mlruns"
    log_runs(store, "refused", runs=1, samples=5)
    database = postgres.create_database(f"login_{uuid.uuid4().hex[:8]}")
    wrong = database.replace(f":{postgres.password}@", ":wrong@")
    # "At once": about as long as a dry run with the right login, which
    # starts, connects and reads the database, measured now on this machine.
    started = time.monotonic()
    assert sync_process(store, "--to", database, "--dry-run").returncode == 0
    reference = time.monotonic() - started
    started = time.monotonic()
    result = sync_process(store, "--to", wrong, *(["--watch", "1"] if watch else []))
    assert result.returncode == 2, result.stderr
    assert time.monotonic() - started < 3 * reference
    assert "refused the connection: " in result.stderr and "password authentication failed" in result.stderr
    assert "wrong" not in result.stderr.replace("wrong@", "")  # the password is never shown


def test_a_watch_that_never_reached_its_target_is_no_success(tmp_path: Path):
    store = tmp_path / "mlruns"
    log_runs(store, "unreached", runs=1, samples=5)
    from peers import free_port

    watcher = Watcher(store, "--to", f"http://127.0.0.1:{free_port()}", "--watch", "1")
    watcher.wait_for(lambda: "can't be reached" in watcher.err)
    assert watcher.stop(signal.SIGTERM) == 143, watcher.err


def test_a_dry_run_makes_nothing_and_counts_what_a_real_run_sends(tmp_path: Path):
    store, database = tmp_path / "mlruns", tmp_path / "new" / "mlflow.db"
    log_runs(store, "dry", runs=3, samples=2500)
    database.parent.mkdir()
    dry = sync(store, "--to", f"sqlite:///{database}", "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert list(database.parent.iterdir()) == []  # no file, not even a temporary one
    real = sync(store, "--to", f"sqlite:///{database}")
    assert real.returncode == 0, real.stderr
    would = figures(dry.stdout.replace("would send:", "sent:").replace("to create", "created")
                    .replace("to update", "updated").replace("to delete", "deleted"))
    sent = figures(real.stdout)
    assert would == sent and sent["tags"] > 0 and sent["writes"] > 0
    # And into a database that exists: the counts of what is new.
    LocalLogger(str(store), "dry", "later", "s").log_metric("loss", 1.0, 0)
    before = database.read_bytes()
    dry_again = sync(store, "--to", f"sqlite:///{database}", "--dry-run")
    assert "runs: 1 to create, 0 to update" in dry_again.stdout and database.read_bytes() == before


def test_folders_that_can_not_be_read_are_named_and_the_rest_arrives(tmp_path: Path, sqlite_target):
    store, database = tmp_path / "mlruns", sqlite_target()
    log_runs(store, "unreadable", runs=3, samples=10)
    folders = {}
    for number, fault in enumerate(("params loop", "metrics file")):
        run_dir = next(p for p in store.glob("*/*") if (p / "tags" / "mlflow.runName").is_file()
                       and (p / "tags" / "mlflow.runName").read_text() == f"run {number}")
        if fault == "params loop":
            shutil.rmtree(run_dir / "params")
            (run_dir / "params").symlink_to(run_dir / "params")
            folders[fault] = run_dir / "params"
        else:
            shutil.rmtree(run_dir / "metrics")
            (run_dir / "metrics").write_text("a file where a folder belongs")
            folders[fault] = run_dir / "metrics"
    result = sync(store, "--to", database)
    assert result.returncode == 1, result.stderr
    warned = warnings_of(result.stderr)
    assert any(f"{folders['params loop']}: is a symbolic link, or lies below one: not followed" in w for w in warned)
    assert any(f"{folders['metrics file']}: is a file where a folder belongs" in w for w in warned)
    client = MlflowClient(tracking_uri=database)
    synced = client.search_runs([client.get_experiment_by_name("unreadable").experiment_id])
    assert len(synced) == 3 and sum(1 for r in synced if "loss" in r.data.metrics) == 2


def test_uris_are_sent_and_shown_as_given(tmp_path: Path, proxy: Proxy, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("uris")
    log_runs(store, name, runs=1, samples=5)
    port = proxy.port
    token = f"http://:tok3n@127.0.0.1:{port}?owner=a@b"
    result = sync(store, "--to", token)
    assert result.returncode == 0, result.stderr
    assert f"-> http://:***@127.0.0.1:{port}?owner=a@b" in result.stdout and "tok3n" not in result.stdout
    heads = [head.decode(errors="replace") for head in proxy.heads]
    assert all("?owner=a@b HTTP/1.1" in head.splitlines()[0] for head in heads), heads[:2]
    assert all("Authorization: Bearer tok3n" in head for head in heads)

    proxy.heads.clear()
    basic = f"http://bob:pw1@127.0.0.1:{port}/"
    result = sync(store, "--to", basic)
    assert result.returncode == 0, result.stderr
    assert f"-> http://bob:***@127.0.0.1:{port}/" in result.stdout
    credentials = base64.b64encode(b"bob:pw1").decode()
    assert all(f"Authorization: Basic {credentials}" in head.decode() for head in proxy.heads)
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, only={name})


def test_a_closed_standard_error_does_not_stop_a_sync(tmp_path: Path, sqlite_target):
    store, database = tmp_path / "mlruns", tmp_path / "mlflow.db"
    sqlite_target(database)
    log_runs(store, "no stderr", runs=2, samples=10)
    result = subprocess.run([*SYNC, str(store), "--to", f"sqlite:///{database}"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=1800, close_fds=True,
                            preexec_fn=lambda: os.close(2))
    assert result.returncode == 0
    assert_target_holds_exactly(MlflowClient(tracking_uri=f"sqlite:///{database}"), store, only={"no stderr"})


def test_many_jobs_and_first_syncs_at_once_into_one_empty_postgresql(tmp_path: Path, postgres):
    database = postgres.create_database(f"crowd_{uuid.uuid4().hex[:8]}")
    stores = [tmp_path / f"node-{n}" / "mlruns" for n in range(4)]
    for n, store in enumerate(stores):
        log_runs(store, f"crowd {n}", runs=4, samples=200)
    processes = [subprocess.Popen([*SYNC, store, "--to", database], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for store in stores]
    results = [(p.communicate(timeout=1800)[1], p.returncode) for p in processes]
    assert [code for _, code in results] == [0, 0, 0, 0], results
    client = MlflowClient(tracking_uri=database)
    for n, store in enumerate(stores):
        assert_target_holds_exactly(client, store, only={f"crowd {n}"})

    many = tmp_path / "many" / "mlruns"
    log_runs(many, "sixteen jobs", runs=40, samples=300)
    result = sync(many, "--to", database, "--jobs", "16")
    assert result.returncode == 0, result.stderr
    assert_target_holds_exactly(client, many, only={"sixteen jobs"})


def mlflow_layout_store(root: Path, experiment_name: str, created: int) -> None:
    """A store as MLflow's own file store writes it, with the integer id
    older MLflow gave its first experiment: "1"."""
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    from mlflow.entities import Metric
    from mlflow.store.tracking.file_store import FileStore

    store = FileStore(str(root))
    experiment_id = store.create_experiment(experiment_name)
    run = store.create_run(experiment_id, "u", created, [], "r").info
    store.log_metric(run.run_id, Metric("loss", 0.5, created, 0))
    (root / experiment_id).rename(root / "1")
    for meta in [root / "1" / "meta.yaml", root / "1" / run.run_id / "meta.yaml"]:
        meta.write_text(meta.read_text().replace(experiment_id, "1"))


def test_stores_whose_experiments_share_an_id_stay_apart(tmp_path: Path, mlflow_server: str):
    names = [unique("alpha"), unique("beta")]
    roots = [tmp_path / "a" / "mlruns", tmp_path / "b" / "mlruns"]
    for root, name in zip(roots, names):
        mlflow_layout_store(root, name, int(time.time() * 1000))
        time.sleep(0.01)
    for root in roots:
        result = sync(root, "--to", mlflow_server)
        assert result.returncode == 0, result.stderr
    client = MlflowClient(tracking_uri=mlflow_server)
    for root, name in zip(roots, names):
        assert_target_holds_exactly(client, root, only={name})


def test_a_clone_that_keeps_writing_sends_nothing_into_the_originals_run(tmp_path: Path, mlflow_server: str):
    first, name = tmp_path / "n1" / "mlruns", unique("clone writes")
    log_runs(first, name, runs=1, samples=20)
    assert sync(first, "--to", mlflow_server).returncode == 0
    clone = tmp_path / "n2" / "mlruns"
    shutil.copytree(first, clone, symlinks=True)
    for store, value in ((first, "0.25"), (clone, "0.75")):
        run = next(store.glob("*/*/metrics")).parent
        with open(run / "metrics" / "loss", "a") as f:
            f.write(f"1797600000000 {value} 20\n")
        (run / "params" / f"from_{store.parent.name}").write_text("1")
        (run / "tags" / "mlflow.runName").write_text(f"renamed on {store.parent.name}")
    assert sync(first, "--to", mlflow_server).returncode == 0
    for _ in range(2):  # again and again: the clone never rewrites the original's run
        result = sync(clone, "--to", mlflow_server)
        assert result.returncode == 1, result.stderr
        assert figures(result.stdout)["writes"] == 0
        (warning,) = warnings_of(result.stderr)
        assert "follows another copy of this store" in warning and f":{first}" in warning
    client = MlflowClient(tracking_uri=mlflow_server)
    (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert "from_n2" not in run.data.params and run.data.tags["mlflow.runName"] == "renamed on n1"
    assert sync(first, "--to", mlflow_server).stdout.count("0 tags") == 1


def test_a_fragment_joined_to_the_next_line_is_never_sent(tmp_path: Path, sqlite_target):
    store, database = tmp_path / "mlruns", sqlite_target()
    logger = LocalLogger(str(store), "joined", "run", "s")
    logger.log_metric("loss", 1.0, 0)
    loss = next(store.glob("*/*/metrics/loss"))
    with open(loss, "a") as f:
        f.write("17976" + "1797658966001 2.5 2\n")  # a torn first field, then the next line
        f.write("1797658966001 3.5 3\n")
    result = sync(store, "--to", database)
    assert result.returncode == 1, result.stderr
    (warning,) = warnings_of(result.stderr)
    assert "1 torn or malformed metric line(s) passed over" in warning
    client = MlflowClient(tracking_uri=database)
    (run,) = client.search_runs([client.get_experiment_by_name("joined").experiment_id])
    assert sorted(m.step for m in client.get_metric_history(run.info.run_id, "loss")) == [0, 3]


@pytest.mark.parametrize("cut_on", ["/runs/update", "/runs/log-batch"])
def test_a_sync_cut_between_a_runs_data_and_its_status_still_ends_it_so(tmp_path: Path, proxy: Proxy,
                                                                         mlflow_server: str, cut_on: str):
    # Through a server a finished run takes two requests: its last batch and
    # the status. The record that the run is synced whole must not arrive
    # before both, or every later sync passes over a run left RUNNING.
    store, name = tmp_path / "mlruns", unique("cut before the status")
    log_runs(store, name, runs=1, samples=20)
    proxy.cut_on = cut_on
    cut = sync(store, "--to", f"http://127.0.0.1:{proxy.port}", "--timeout", "5")
    assert cut.returncode == 2, cut.stderr
    proxy.cut_on = None
    proxy.down.clear()
    resumed = sync(store, "--to", f"http://127.0.0.1:{proxy.port}")
    assert resumed.returncode == 0, resumed.stderr
    client = MlflowClient(tracking_uri=mlflow_server)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert synced.info.status == "FINISHED"
    assert_target_holds_exactly(client, store, only={name})


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_run_synced_while_it_trains_arrives_finished_later(tmp_path: Path, mlflow_server: str, kind: str,
                                                             sqlite_target):
    store, name = tmp_path / "mlruns", unique("still training")
    target = mlflow_server if kind == "server" else sqlite_target()
    run = kivrel.start_run(store, name, "live")
    run.log_metrics({"train/loss": 1.0, "lr": 0.1}, step=0)
    run.log_param("optimizer/name", "sgd")
    assert sync(store, "--to", target).returncode == 0
    client = MlflowClient(tracking_uri=target)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert synced.info.status == "RUNNING" and synced.info.end_time is None
    assert synced.data.params == {"optimizer/name": "sgd"} and synced.info.user_id == run.user
    time.sleep(0.01)
    run.log_metric("train/loss", 0.5, step=1)
    run.end("FAILED")
    result = sync(store, "--to", target)
    assert result.returncode == 0 and figures(result.stdout)["updated"] == 1, result.stderr
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert (synced.info.status, synced.info.start_time, synced.info.end_time) == ("FAILED", run.start_time,
                                                                                  run.end_time)
    assert [m.step for m in client.get_metric_history(synced.info.run_id, "train/loss")] == [0, 1]
    assert_target_holds_exactly(client, store, only={name})


@pytest.mark.parametrize("where", ["beside the store", "inside the store"])
def test_experiments_made_in_a_sqlite_file_keep_artifacts_beside_it(tmp_path: Path, where: str):
    store = tmp_path / "mlruns"
    log_runs(store, "artifacts", runs=1, samples=5)
    database = (tmp_path if where == "beside the store" else store) / "mlflow.db"
    result = sync(store, "--to", f"sqlite:///{database}")
    assert result.returncode == 0, result.stderr
    client = MlflowClient(tracking_uri=f"sqlite:///{database}")
    experiment = client.get_experiment_by_name("artifacts")
    # Never inside the store: beside the database, or beside the store that holds it.
    assert experiment.artifact_location == f"{tmp_path / 'mlartifacts'}/{experiment.experiment_id}"
    (run,) = client.search_runs([experiment.experiment_id])
    assert run.info.artifact_uri.startswith(f"{tmp_path / 'mlartifacts'}/")


# A writer killed in the middle of its transaction: the changed pages spill
# into the file (one page of cache) with the journal that undoes them beside
# it, then SIGKILL.
KILLED_MID_TRANSACTION = r"""
import os, signal, sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("PRAGMA cache_size = 1")
connection.execute("BEGIN IMMEDIATE")
connection.execute("CREATE TABLE half_made (x BLOB)")
for _ in range(200):
    connection.execute("INSERT INTO half_made VALUES (zeroblob(4096))")
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_sqlite_target_left_with_a_hot_journal_is_rolled_back_and_synced(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("hot journal")
    log_runs(store, name, runs=2, samples=5)
    target = sqlite_target()
    path = target.removeprefix("sqlite:///")
    killed = subprocess.run([sys.executable, "-c", KILLED_MID_TRANSACTION, path])
    assert killed.returncode == -signal.SIGKILL and os.path.getsize(f"{path}-journal") > 0
    for round_ in ("first", "next"):  # and every later sync, a watch restarted after the kill
        result = sync(store, "--to", target)
        assert result.returncode == 0, (round_, result.stderr)
    assert not os.path.exists(f"{path}-journal")
    import sqlite3

    with sqlite3.connect(path) as connection:
        tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert "half_made" not in tables and "experiments" in tables
    assert_target_holds_exactly(MlflowClient(tracking_uri=target), store, only={name})


def test_a_database_gone_while_its_schema_is_made_is_an_outage_a_watch_rides_out(tmp_path: Path, postgres):
    # The test holds the lock that first syncs take turns on to make the
    # schema; the watch's connection, waiting on it, is ended by the server
    # as a restart ends it. Then the lock is free.
    import psycopg

    store, name = tmp_path / "mlruns", unique("schema outage")
    log_runs(store, name, runs=1, samples=5)
    database = postgres.create_database(f"schema_{uuid.uuid4().hex[:8]}")
    with psycopg.connect(database, autocommit=True) as holder:
        holder.execute("SELECT pg_advisory_lock(hashtext('kivrel-sync schema'))")
        watcher = Watcher(store, "--to", database, "--watch", "0.5")
        waiting = "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
        watcher.wait_for(lambda: holder.execute(waiting).fetchall())
        holder.execute(f"SELECT pg_terminate_backend(pid) FROM ({waiting}) AS w")
    client = MlflowClient(tracking_uri=database)
    watcher.wait_for(lambda: holds_exactly(client, store, name))
    assert watcher.stop(signal.SIGTERM) == 0, watcher.err
    assert "bug" not in watcher.err and "Traceback" not in watcher.err
    assert any("warning" in line and "terminat" in line for line in watcher.said), watcher.err


def test_a_run_renamed_in_the_store_is_renamed_in_a_database_target(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("renamed run")
    (logger,) = log_runs(store, name, runs=1, samples=3)
    target = sqlite_target()
    assert sync(store, "--to", target).returncode == 0
    logger.add_tag("mlflow.runName", "second name")
    assert sync(store, "--to", target).returncode == 0
    client = MlflowClient(tracking_uri=target)
    (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    # MLflow's client and UI show runs.name; the tag alone would leave the old one.
    assert run.info.run_name == "second name" == run.data.tags["mlflow.runName"]

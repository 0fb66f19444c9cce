"""kivrel-sync as a command people trust: no password in any output, one
line and an honest exit code for every failure, no hang on a silent target
or a FIFO in the store, signals that end it promptly, and SQLite as the way
to open the runs in MLflow. Each case asserts the output and the exit code."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import json
import urllib.parse
import urllib.request
import uuid
from contextlib import contextmanager
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger
from kivrel_sync.cli import STOP_GRACE

from peers import free_port, mlflow_server as start_mlflow_server
from proxy import Proxy
from sync_helpers import (assert_target_holds_exactly, figures, log_runs, mlflow_import_seconds, settle, sync,
                          sync_process, unique, wait_until_it_holds)

pytestmark = pytest.mark.end_to_end

SYNC = [sys.executable, "-m", "kivrel_sync"]
PASSWORD = "Sek#r3t@X%y:z"  # the characters that defeat a naive redaction


def one_error_line(result: subprocess.CompletedProcess) -> str:
    assert result.returncode == 2, (result.returncode, result.stderr)
    assert "Traceback" not in result.stderr
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("kivrel-sync: error: "), line
    return line


def shows_no_password(result: subprocess.CompletedProcess, password: str = PASSWORD) -> None:
    output = result.stdout + result.stderr
    for form in {password, urllib.parse.quote(password, safe=""), urllib.parse.quote(password)}:
        assert form not in output, output


@pytest.fixture(scope="module")
def kivrel_role(postgres):
    """A PostgreSQL login whose password holds #, @, % and /."""
    import psycopg

    database = f"pw_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(postgres.uri("postgres"), autocommit=True) as connection:
        connection.execute("CREATE ROLE kivrel LOGIN PASSWORD %s" % psycopg.sql.quote(PASSWORD))
        connection.execute(f'CREATE DATABASE "{database}" OWNER kivrel')
    return postgres.port, database


@contextmanager
def listening_socket():
    """A loopback port that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield server.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        for connection in held:
            connection.close()
        server.close()


@pytest.fixture
def proxy(mlflow_server: str):
    server = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    yield server
    server.close()


@pytest.mark.parametrize("form", ["raw", "escaped"])
def test_no_output_ever_holds_the_password(tmp_path: Path, kivrel_role, mlflow_server: str, form: str):
    store, name = tmp_path / "mlruns", unique("passwords")
    log_runs(store, name, runs=2, samples=20)
    port, database = kivrel_role
    password = PASSWORD if form == "raw" else urllib.parse.quote(PASSWORD, safe="")
    server_port = mlflow_server.rsplit(":", 1)[1]
    good = {
        "postgresql": f"postgresql://kivrel:{password}@127.0.0.1:{port}/{database}",
        # The tracking server has no login of its own: it takes any.
        "http": f"http://alice:{password}@127.0.0.1:{server_port}",
    }
    bad = {
        "postgresql wrong password": f"postgresql://kivrel:{password}x@127.0.0.1:{port}/{database}",
        "http unreachable": f"http://alice:{password}@127.0.0.1:{free_port()}",
        "postgresql unreachable": f"postgresql://kivrel:{password}@127.0.0.1:1/{database}",
    }
    for kind, uri in good.items():
        result = sync_process(store, "--to", uri)  # a driver's own output too
        assert result.returncode == 0, result.stderr
        assert result.stderr == "", result.stderr  # nothing stray from the drivers either
        shows_no_password(result)
        assert "kivrel:***@" in result.stdout or "alice:***@" in result.stdout
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, only={name})
    for kind, uri in bad.items():
        result = sync_process(store, "--to", uri)
        one_error_line(result)
        shows_no_password(result)


@pytest.mark.parametrize(("uri", "message"), [
    ("http://127.0.0.1:notaport", "not a valid URI: Port could not be cast to integer value as 'notaport'"),
    ("postgresql://u@[::1:5432/db", "not a valid URI: Invalid IPv6 URL"),
    ("mysql://root@127.0.0.1/mlflow", "mysql:// needs a MySQL driver: pip install mysqlclient"),
    ("ftp://example/x", "not a tracking URI"),
])
def test_a_uri_that_can_not_work_is_one_line(tmp_path: Path, uri: str, message: str):
    store = tmp_path / "mlruns"
    LocalLogger(str(store), "e", "r", "s").log_metric("loss", 1.0, 0)
    assert message in one_error_line(sync(store, "--to", uri))


@pytest.mark.parametrize("kind", ["http", "postgresql"])
def test_a_target_that_never_answers_is_given_up_within_the_timeout(tmp_path: Path, kind: str):
    store = tmp_path / "mlruns"
    LocalLogger(str(store), "e", "r", "s").log_metric("loss", 1.0, 0)
    start_up = mlflow_import_seconds()
    with listening_socket() as port:
        uri = f"http://127.0.0.1:{port}" if kind == "http" else f"postgresql://u@127.0.0.1:{port}/db"
        started = time.monotonic()
        result = sync_process(store, "--to", uri, "--timeout", "2")
        elapsed = time.monotonic() - started
    line = one_error_line(result)
    assert ("did not answer within 2 s" if kind == "http" else "can't connect to") in line
    # Its start-up, then the 2 s it was given (a connection and an answer).
    assert elapsed < 3 * start_up + 2 * 2, (elapsed, start_up)


def test_a_target_gone_while_the_round_is_planned_is_one_line(tmp_path: Path, proxy: Proxy):
    store, name = tmp_path / "mlruns", unique("gone while planned")
    log_runs(store, name, runs=2, samples=10)
    proxy.cut_on = "/runs/search"
    line = one_error_line(sync(store, "--to", f"http://127.0.0.1:{proxy.port}", "--timeout", "5"))
    assert f"http://127.0.0.1:{proxy.port}" in line


@pytest.mark.parametrize("request_line", ["/experiments/create", "/runs/log-batch"])
def test_a_write_whose_answer_was_lost_is_made_once(tmp_path: Path, proxy: Proxy, mlflow_server: str,
                                                   request_line: str):
    # A busy server that drops a connection after doing the work: the write
    # is sent again, and the target still holds it once.
    store, name = tmp_path / "mlruns", unique("answer lost")
    log_runs(store, name, runs=2, samples=50)
    proxy.lose_answer_on = request_line
    result = sync(store, "--to", f"http://127.0.0.1:{proxy.port}", "--jobs", "1")
    assert result.returncode == 0, result.stderr
    assert proxy.lose_answer_on is None  # an answer was lost
    client = MlflowClient(tracking_uri=mlflow_server)
    assert [e.name for e in client.search_experiments()].count(name) == 1
    assert_target_holds_exactly(client, store, only={name})


def test_watch_rides_out_an_outage_and_syncs_after_it(tmp_path: Path, proxy: Proxy, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("outage")
    logger = LocalLogger(str(store), name, "watched", "s")
    logger.log_metric("loss", 1.0, 0)
    proxy.down.set()
    watcher = subprocess.Popen([*SYNC, store, "--to", f"http://127.0.0.1:{proxy.port}", "--watch", "1",
                                "--timeout", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    said: list[str] = []
    reader = threading.Thread(target=lambda: said.extend(watcher.stderr), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 600
        while not any("trying again in" in line for line in said):
            assert time.monotonic() < deadline and watcher.poll() is None, said
            time.sleep(0.2)
        cuts = proxy.cuts
        while proxy.cuts < cuts + 2:  # rounds that meet the same outage again
            assert time.monotonic() < deadline and watcher.poll() is None, said
            time.sleep(0.2)
        assert watcher.poll() is None, said
        proxy.down.clear()
        wait_until_it_holds(MlflowClient(tracking_uri=mlflow_server), store, name, process=watcher)
    finally:
        watcher.send_signal(signal.SIGTERM)
        watcher.wait(timeout=600)
        reader.join(timeout=30)
        watcher.stderr.close()
    err = "".join(said)
    assert watcher.returncode == 0, err
    assert "Traceback" not in err
    assert err.count("trying again in") == 1, err  # an outage that stays the same is told once
    assert "the target answers again" in err
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, only={name})


def test_a_fifo_in_the_store_is_passed_over_without_waiting(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("fifo")
    logger = LocalLogger(str(store), name, "run", "s")
    logger.log_metric("loss", 0.5, 0)
    run = next(p for p in store.glob("*/*") if p.is_dir())
    os.mkfifo(run / "tags" / "fifo")
    os.mkfifo(run / "metrics" / "pipe")
    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 1, result.stderr
    warned = [line for line in result.stderr.splitlines() if "warning" in line]
    assert sorted(warned) == sorted(f"kivrel-sync: warning: {run}/{where}: is not a regular file; passed over"
                                    for where in ("tags/fifo", "metrics/pipe"))
    client = MlflowClient(tracking_uri=mlflow_server)
    (found,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert found.data.metrics == {"loss": 0.5}


def catches(pid: int, signum: int) -> bool:
    """Whether the process has a handler for the signal (/proc's SigCgt)."""
    status = Path(f"/proc/{pid}/status").read_text()
    mask = int(next(line.split()[1] for line in status.splitlines() if line.startswith("SigCgt:")), 16)
    return bool(mask >> (signum - 1) & 1)


@pytest.mark.parametrize(("when", "signum", "code"), [
    ("start-up", signal.SIGINT, 130), ("start-up", signal.SIGTERM, 143),
    ("mid-round", signal.SIGINT, 130), ("mid-round", signal.SIGTERM, 143),
    ("watch", signal.SIGINT, 0), ("watch", signal.SIGTERM, 0),
])
def test_signals_end_it_promptly_with_an_honest_exit_code(tmp_path: Path, mlflow_server: str, proxy: Proxy,
                                                          when: str, signum: int, code: int):
    store, name = tmp_path / "mlruns", unique(f"signal {when}")
    target = mlflow_server
    if when == "mid-round":
        # Two batches of samples get through, the next ones are held by the
        # proxy: the signal comes with the round surely in its middle and
        # batches in flight, however fast or slow the machine.
        log_runs(store, name, runs=4, samples=2_500)
        proxy.hold_on, proxy.hold_after = "/runs/log-batch", 2
        target = f"http://127.0.0.1:{proxy.port}"
    else:
        log_runs(store, name, runs=1, samples=10)
    extra = ["--watch", "0.5"] if when == "watch" else []
    process = subprocess.Popen([*SYNC, store, "--to", target, "--jobs", "2", *extra], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lines: list[str] = []
    readers = [threading.Thread(target=lambda stream=stream: lines.extend(stream), daemon=True)
               for stream in (process.stdout, process.stderr)]
    for reader in readers:
        reader.start()
    client = MlflowClient(tracking_uri=mlflow_server)
    deadline = time.monotonic() + 600

    def wait(condition) -> None:
        while not condition():
            assert time.monotonic() < deadline and process.poll() is None, "".join(lines)
            time.sleep(0.01)

    try:
        if when == "start-up":
            # Once the command holds SIGTERM (its first step), while it imports
            # MLflow for seconds. Before that, it is the interpreter's own start.
            wait(lambda: catches(process.pid, signal.SIGTERM))
        elif when == "mid-round":
            wait(proxy.holding.is_set)
        else:
            # A watch whose first round was done (its summary printed), waiting for its next.
            wait(lambda: any(line.startswith("kivrel-sync: ") for line in lines))
        process.send_signal(signum)
        started = time.monotonic()
        proxy.release.set()  # the batches in flight are answered within their grace
        process.wait(timeout=1800)
        elapsed = time.monotonic() - started
    finally:  # stopped also when the test fails
        if process.poll() is None:
            process.kill()
        process.wait()
        for reader in readers:
            reader.join(timeout=600)
        process.stdout.close()
        process.stderr.close()
    out = err = "".join(lines)
    # Within the grace the batches in flight get, and what a start-up costs
    # this machine now (a signal during MLflow's import ends it after).
    assert elapsed < STOP_GRACE + 2 * mlflow_import_seconds(), elapsed
    assert process.returncode == code, err
    assert "Traceback" not in err
    if code:
        assert f"stopped by {signal.Signals(signum).name}" in err or "stopped before the end" in out
    if when == "mid-round":
        held = client.search_runs([client.get_experiment_by_name(name).experiment_id])
        assert sum(len(client.get_metric_history(run.info.run_id, "loss")) for run in held) < 4 * 2_500
        final = sync(store, "--to", mlflow_server, "--jobs", "4")  # the next sync goes on from there
        assert final.returncode == 0, final.stderr
        assert_target_holds_exactly(client, store, only={name})


def test_version_and_exit_codes_in_the_help():
    version = subprocess.run([*SYNC, "--version"], capture_output=True, text=True)
    assert version.returncode == 0 and version.stdout.startswith("kivrel-sync ")
    assert version.stdout.split()[1][0].isdigit()
    shown = subprocess.run([*SYNC, "--help"], capture_output=True, text=True).stdout
    for words in ("0    everything was synced", "130  stopped by SIGINT", "--timeout SECONDS", "PGPASSWORD"):
        assert words in shown


def test_an_empty_run_name_stays_empty_and_costs_nothing_later(tmp_path: Path, mlflow_server: str, sqlite_target):
    store, name = tmp_path / "mlruns", unique("no name")
    LocalLogger(str(store), name, "", "s").log_metric("loss", 1.0, 0)
    settle(store)
    database = sqlite_target()
    for target in (database, mlflow_server):
        assert sync(store, "--to", target).returncode == 0
        again = sync(store, "--to", target)
        assert again.returncode == 0, again.stderr
        assert figures(again.stdout)["writes"] == 0
    client = MlflowClient(tracking_uri=database)
    (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert run.info.run_name == "" and run.data.tags["mlflow.runName"] == ""


def test_runs_synced_into_sqlite_open_in_mlflow_without_the_file_store(tmp_path: Path, sqlite_target):
    # The way to view runs that the README leads with: no MLFLOW_ALLOW_FILE_STORE.
    store, name = tmp_path / "mlruns", unique("viewed")
    log_runs(store, name, runs=2, samples=100)
    database = sqlite_target()
    result = sync(store, "--to", database)
    assert result.returncode == 0, result.stderr
    environment = {k: v for k, v in os.environ.items() if k != "MLFLOW_ALLOW_FILE_STORE"}
    with start_mlflow_server(database, tmp_path / "server", workers=1, budget=90, env=environment) as base:
        request = urllib.request.Request(base + "/api/2.0/mlflow/experiments/search",
                                         data=json.dumps({"max_results": 100}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            experiments = {e["name"]: e["experiment_id"] for e in json.load(response)["experiments"]}
        assert name in experiments
        assert_target_holds_exactly(MlflowClient(tracking_uri=base), store, only={name})


ENGINE_IN_A_PROGRAM = """
import json, logging, sys, warnings
import mlflow, sqlalchemy  # a program that uses MLflow itself (its import sets up their loggers)
logging.getLogger("psycopg").setLevel(logging.INFO)
before = {name: logging.getLogger(name).level for name in ("mlflow", "alembic", "psycopg", "sqlalchemy")}
filters = list(warnings.filters)
from kivrel_sync.engine import sync
result = sync(sys.argv[1], sys.argv[2])
after = {name: logging.getLogger(name).level for name in before}
json.dump({"changed": before != after, "filters": filters != list(warnings.filters), "error": str(result.error),
           "problems": result.problems_told, "runs": result.counts.runs_created}, sys.stderr)
"""


def test_the_engine_called_from_a_program_prints_nothing_and_leaves_its_logging_alone(tmp_path: Path):
    store = tmp_path / "mlruns"
    log_runs(store, unique("library"), runs=2, samples=3)
    (next(store.glob("*/*/params")) / "linked").symlink_to("/etc/hostname")  # a problem, told through the result
    result = subprocess.run([sys.executable, "-c", ENGINE_IN_A_PROGRAM, store, f"sqlite:///{tmp_path / 'x.db'}"],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and result.stdout == "", result.stdout + result.stderr
    said = json.loads(result.stderr)  # the program's own line, and nothing else
    assert said == {"changed": False, "filters": False, "error": "None", "problems": 1, "runs": 2}

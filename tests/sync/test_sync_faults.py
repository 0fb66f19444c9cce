"""What kivrel-sync does with a bad item in the store (a warning naming the
path and the reason, the rest goes on, exit code 1) and with a store or a
target it can't use (one line, exit code 2, nothing sent)."""

import contextlib
import socket
import threading
import uuid
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger

from peers import free_port
from sync_helpers import sync, warnings_of

pytestmark = pytest.mark.end_to_end


def test_bad_items_are_named_and_the_rest_arrives(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", f"bad items {uuid.uuid4().hex[:8]}"
    good = LocalLogger(str(store), name, "good", "s")
    good.log_param("lr", "0.1")
    good.log_metric("loss", 0.5, 0)
    bad = LocalLogger(str(store), name, "bad", "s")
    bad.log_metric("loss", 0.25, 1)
    run = next(p for p in store.glob("*/*") if p.is_dir() and (p / "tags" / "mlflow.runName").read_text() == "bad")
    with open(run / "metrics" / "loss", "a") as f:
        f.write("1797607856000 0.1797607856000 0.500000 4\n")  # a torn line, then a good one
        f.write("1797607856000 0.750000 5\n")
    bad.log_param("..0", "a name MLflow refuses")  # a file name, but MLflow's rule for names says no
    bad.log_param("long", "x" * 6001)
    bad.log_param(b"bytes-\xff", "name not UTF-8")
    bad.log_param("value", b"\xfe not UTF-8")
    bad.log_param("kept", "fine")
    LocalLogger(str(store), name, "broken meta", "s")
    broken_meta = next(p for p in store.glob("*/*/meta.yaml") if "broken meta" in p.read_text())
    broken_meta.write_text("run_id: [unclosed\n")

    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    warned = warnings_of(result.stderr)
    expected = {
        f"{run}/metrics/loss": "1 torn or malformed metric line(s) passed over, at byte(s) ",
        f"{run}/params/..0": "",
        f"{run}/params/long": "param value is 6,001 characters, over the target's limit of 6,000",
        f"{run}/params/value": "param value is not UTF-8",
        f"{run}/params/bytes-\\xff": "param name is not UTF-8",
        str(broken_meta): "meta.yaml does not parse",
    }
    for path, reason in expected.items():
        assert any(w.startswith(f"kivrel-sync: warning: {path}") and reason in w for w in warned), (path, warned)
    assert len(warned) == len(expected), warned

    client = MlflowClient(tracking_uri=mlflow_server)
    experiment = client.get_experiment_by_name(name)
    runs = {r.info.run_name: r for r in client.search_runs([experiment.experiment_id])}
    assert set(runs) == {"good", "bad"}
    assert runs["bad"].data.params == {"kept": "fine"}
    history = client.get_metric_history(runs["bad"].info.run_id, "loss")
    assert sorted((m.step, m.value) for m in history) == [(1, 0.25), (5, 0.75)]

    again = sync(store, "--to", mlflow_server)  # the torn line is behind the offset now
    assert not any("metric line" in w for w in warnings_of(again.stderr)), again.stderr


@contextlib.contextmanager
def hanging_up_server():
    """A loopback port whose server takes each connection and closes it
    without an answer, as a server that crashes on every request does."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                continue
            connection.recv(65536)
            connection.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        done.set()
        thread.join()
        listener.close()


@pytest.mark.parametrize("case", ["missing store", "store is a file", "unreachable server", "a server that hangs up",
                                  "not a tracking URI", "a file store", "wrong password", "a SQLite file's missing folder"])
def test_what_can_not_be_synced_at_all_is_one_line_and_exit_code_2(tmp_path: Path, postgres, case: str):
    store = tmp_path / "mlruns"
    LocalLogger(str(store), "e", "r", "s").log_metric("loss", 1.0, 0)
    target = f"sqlite:///{tmp_path / 'unused.db'}"
    with hanging_up_server() as port:
        result = sync(*what_fails(case, tmp_path, store, target, postgres, port))
    assert result.returncode == 2, result.stderr
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith("kivrel-sync: error: ")
    expected = {"missing store": "store not found: ", "store is a file": "store is not a directory: ",
                "unreachable server": "can't be reached: Connection refused", "not a tracking URI": "not a tracking URI",
                "a server that hangs up": "can't be reached: the server closed the connection without an answer",
                "a file store": "a file store can't be a sync target",
                "wrong password": "password authentication failed",
                "a SQLite file's missing folder": f"its folder {tmp_path / 'missing' / 'dir'} does not exist"}[case]
    assert expected in line
    assert "Error(" not in line and "('" not in line  # words, never a library's repr
    assert "not-the-password" not in line and postgres.password not in line
    assert not (tmp_path / "unused.db").exists() and not (tmp_path / "missing").exists()


def what_fails(case: str, tmp_path: Path, store: Path, target: str, postgres, port: int) -> tuple:
    if case == "missing store":
        store = tmp_path / "nowhere"
    elif case == "store is a file":
        store = tmp_path / "file"
        store.write_text("x")
    elif case == "unreachable server":
        target = f"http://127.0.0.1:{free_port()}"
    elif case == "not a tracking URI":
        target = "ftp://example/x"
    elif case == "a file store":
        target = str(tmp_path / "other-mlruns")
    elif case == "wrong password":
        target = postgres.uri("postgres", password="not-the-password")
    elif case == "a server that hangs up":
        target = f"http://127.0.0.1:{port}"
    elif case == "a SQLite file's missing folder":
        target = f"sqlite:///{tmp_path / 'missing' / 'dir' / 'x.db'}"
    return store, "--to", target


@pytest.mark.parametrize(("target", "missing"), [
    ("sqlite", "mlflow-skinny, pyyaml, requests, tqdm, sqlalchemy, alembic are"),
    ("server", "mlflow-skinny, pyyaml, requests, tqdm are"),  # a server target needs no SQL
])
def test_without_its_extra_it_says_what_to_install(tmp_path: Path, target: str, missing: str):
    # A venv with kivrel-sync and none of what the extra brings (MLflow, PyYAML, ...).
    import shutil
    import subprocess
    import venv

    import kivrel_sync

    environment = tmp_path / "bare"
    venv.create(environment, with_pip=False)
    site = next((environment / "lib").glob("python3.*/site-packages"))
    shutil.copytree(Path(kivrel_sync.__file__).parent, site / "kivrel_sync")
    store = tmp_path / "mlruns"
    LocalLogger(str(store), "e", "r", "s").log_metric("loss", 1.0, 0)
    uri = f"sqlite:///{tmp_path / 'x.db'}" if target == "sqlite" else "http://127.0.0.1:9"
    result = subprocess.run([environment / "bin" / "python", "-m", "kivrel_sync", store, "--to", uri],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 2
    (line,) = result.stderr.strip().splitlines()
    assert line.startswith(f"kivrel-sync: error: {missing} not installed") and 'pip install "kivrel_cpp[sync]"' in line
    assert not (tmp_path / "x.db").exists()

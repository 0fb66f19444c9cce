"""Real peers for the sync tests: a PostgreSQL cluster started from Debian's
packages in a temporary directory, and `mlflow server` on it. Both listen on
127.0.0.1 only and are stopped at the end, also when a test fails."""

import glob
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest

from sync_helpers import free_port


def postgres_bin() -> Path:
    # Debian keeps initdb and pg_ctl off PATH, one folder per major version.
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if not found:
        pytest.fail("PostgreSQL is not installed: apt-get install postgresql (scripts/run-tests does)")
    return Path(found[-1]).parent


def as_postgres(*args: str | Path, **kwargs) -> subprocess.CompletedProcess:
    # PostgreSQL refuses to run as root, which the tests are.
    return subprocess.run(["runuser", "-u", "postgres", "--", *map(str, args)], capture_output=True, text=True,
                          timeout=120, **kwargs)


@dataclass
class Postgres:
    port: int
    password: str

    def uri(self, database: str, password: str | None = None) -> str:
        return f"postgresql://postgres:{password or self.password}@127.0.0.1:{self.port}/{database}"

    def create_database(self, name: str) -> str:
        import psycopg

        with psycopg.connect(self.uri("postgres"), autocommit=True) as connection:
            connection.execute(f'CREATE DATABASE "{name}"')
        return self.uri(name)


@pytest.fixture(scope="session")
def postgres():
    bindir = postgres_bin()
    # Not under pytest's own temporary folder, which only root may enter.
    root = Path(tempfile.mkdtemp(prefix="kivrel-pg-"))
    password = secrets.token_hex(16)  # made for this run, never built in
    (root / "pwfile").write_text(password + "\n")
    shutil.chown(root, "postgres")
    shutil.chown(root / "pwfile", "postgres")
    port = free_port()
    data, log = root / "data", root / "log"
    result = as_postgres(bindir / "initdb", "-D", data, "-U", "postgres", "--auth=scram-sha-256",
                         f"--pwfile={root / 'pwfile'}", "--encoding=UTF8", "--no-sync")
    assert result.returncode == 0, result.stderr
    try:
        result = as_postgres(bindir / "pg_ctl", "-D", data, "-l", log, "-w", "-t", "60", "-o",
                             f"-p {port} -h 127.0.0.1 -k {root} -c fsync=off", "start")
        assert result.returncode == 0, result.stderr + (log.read_text() if log.exists() else "")
        yield Postgres(port, password)
    finally:
        as_postgres(bindir / "pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "60", "stop")
        shutil.rmtree(root, ignore_errors=True)


def wait_for_health(base: str, process: subprocess.Popen, log: Path, budget: float) -> None:
    deadline = time.monotonic() + budget
    while True:
        try:
            with urllib.request.urlopen(base + "/health", timeout=2):
                return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"mlflow server did not come up:\n{log.read_text()[-4000:]}")
            time.sleep(0.25)


def stop_process_group(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass


@pytest.fixture(scope="session")
def mlflow_server(postgres: Postgres, tmp_path_factory: pytest.TempPathFactory):
    """`mlflow server` on a database of its own in the cluster; its base URL."""
    uri = postgres.create_database("served")
    folder = tmp_path_factory.mktemp("server")
    port = free_port()
    log = folder / "server.log"
    with open(log, "w") as out:
        process = subprocess.Popen(
            [sys.executable, "-m", "mlflow", "server", "--backend-store-uri", uri, "--host", "127.0.0.1",
             "--port", str(port), "--workers", "4", "--default-artifact-root", str(folder / "artifacts")],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_for_health(base, process, log, budget=180)
        yield base
    finally:
        stop_process_group(process)

"""Starting the real peers of kivrel-sync, for the tests and the benchmark:
a PostgreSQL cluster from Debian's packages in a temporary directory, and
`mlflow server` on one of its databases. Both listen on 127.0.0.1 only and
are stopped when their context ends, also after a failure."""

import contextlib
import glob
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path


class PeerError(Exception):
    pass


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def postgres_bin() -> Path:
    # Debian keeps initdb and pg_ctl off PATH, one folder per major version.
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if not found:
        raise PeerError("PostgreSQL is not installed: apt-get install postgresql (scripts/run-tests does)")
    return Path(found[-1]).parent


def as_postgres(*args: str | Path) -> subprocess.CompletedProcess:
    # PostgreSQL refuses to run as root, which the tests are.
    return subprocess.run(["runuser", "-u", "postgres", "--", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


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


@contextlib.contextmanager
def postgres_cluster() -> Iterator[Postgres]:
    bindir = postgres_bin()
    # Not under pytest's temporary folder, which only root may enter.
    root = Path(tempfile.mkdtemp(prefix="kivrel-pg-"))
    password = secrets.token_hex(16)  # made for this run, never built in
    (root / "pwfile").write_text(password + "\n")
    shutil.chown(root, "postgres")
    shutil.chown(root / "pwfile", "postgres")
    port = free_port()
    data, log = root / "data", root / "log"
    try:
        result = as_postgres(bindir / "initdb", "-D", data, "-U", "postgres", "--auth=scram-sha-256",
                             f"--pwfile={root / 'pwfile'}", "--encoding=UTF8", "--no-sync")
        if result.returncode != 0:
            raise PeerError(f"initdb failed: {result.stderr}")
        result = as_postgres(bindir / "pg_ctl", "-D", data, "-l", log, "-w", "-t", "60", "-o",
                             f"-p {port} -h 127.0.0.1 -k {root} -c fsync=off -c max_connections=200", "start")
        if result.returncode != 0:
            raise PeerError(f"PostgreSQL did not start: {result.stderr}{log.read_text() if log.exists() else ''}")
        yield Postgres(port, password)
    finally:
        if data.exists():
            as_postgres(bindir / "pg_ctl", "-D", data, "-m", "fast", "-w", "-t", "60", "stop")
        shutil.rmtree(root, ignore_errors=True)


def stop_process_group(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass


@contextlib.contextmanager
def mlflow_server(backend_uri: str, folder: Path, workers: int = 4, budget: float = 180,
                  env: dict[str, str] | None = None) -> Iterator[str]:
    """`mlflow server` on `backend_uri`, on a free loopback port; its base URL."""
    folder.mkdir(parents=True, exist_ok=True)
    port = free_port()
    log = folder / "server.log"
    with open(log, "w") as out:
        process = subprocess.Popen(
            [sys.executable, "-m", "mlflow", "server", "--backend-store-uri", backend_uri, "--host", "127.0.0.1",
             "--port", str(port), "--workers", str(workers), "--default-artifact-root", str(folder / "artifacts")],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True, env=env)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + budget  # a bounded wait: migrations on a new database take seconds
        while True:
            try:
                with urllib.request.urlopen(base + "/health", timeout=2):
                    break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise PeerError(f"mlflow server did not come up:\n{log.read_text()[-4000:]}") from None
                time.sleep(0.25)
        yield base
    finally:
        stop_process_group(process)

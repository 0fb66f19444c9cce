"""Starting the real peers of kivrel-sync, for the tests and the benchmark:
a PostgreSQL cluster from Debian's packages in a temporary directory, and
`mlflow server` on one of its databases. Both listen on 127.0.0.1 only and
are stopped when their context ends, also after a failure, and by a watcher
of their own when the process that started them is killed before it could."""

import contextlib
import glob
import os
import secrets
import shlex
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


# Waits for EOF on its stdin, which comes when the process holding the other
# end is gone, however it ended (a SIGKILL, pytest-xdist stopping a worker
# in the middle of its teardown), and then runs the shell command it was
# given. Its own session keeps it out of a signal sent to the test run's group.
_WATCHER = "import subprocess, sys; sys.stdin.buffer.read(); subprocess.run(['sh', '-c', sys.argv[1]])"


@contextlib.contextmanager
def cleaned_up_if_orphaned(command: str) -> Iterator[None]:
    """Runs `command` should this process end inside the context; a normal
    exit from the context dismisses the watcher instead."""
    watcher = subprocess.Popen([sys.executable, "-c", _WATCHER, command], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        yield
    finally:
        watcher.kill()
        watcher.wait()
        if watcher.stdin:
            watcher.stdin.close()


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
    orphaned = (f"runuser -u postgres -- {shlex.quote(str(bindir / 'pg_ctl'))} -D {shlex.quote(str(data))} "
                f"-m immediate -w -t 30 stop; rm -rf {shlex.quote(str(root))}")
    with cleaned_up_if_orphaned(orphaned), _cluster(bindir, root, password, port, data, log) as cluster:
        yield cluster


@contextlib.contextmanager
def _cluster(bindir: Path, root: Path, password: str, port: int, data: Path, log: Path) -> Iterator[Postgres]:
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
                  env: dict[str, str] | None = None, python: str = sys.executable,
                  artifacts: Path | None = None) -> Iterator[str]:
    """`mlflow server` on `backend_uri`, on a free loopback port; its base URL.
    `python`: the interpreter of the MLflow to serve with (an older one's);
    `artifacts`: where it keeps the artifacts it serves (by default in
    `folder`)."""
    folder.mkdir(parents=True, exist_ok=True)
    port = free_port()
    log = folder / "server.log"
    # MLflow's job consumers (some eight processes, 1.7 GB) serve none of
    # what the tests and the benchmark ask of a server.
    environment = {**(os.environ if env is None else env), "MLFLOW_SERVER_ENABLE_JOB_EXECUTION": "false"}
    with open(log, "w") as out:
        process = subprocess.Popen(
            [python, "-m", "mlflow", "server", "--backend-store-uri", backend_uri, "--host", "127.0.0.1",
             "--port", str(port), "--workers", str(workers), "--artifacts-destination", str(artifacts or folder / "artifacts")],
            stdout=out, stderr=subprocess.STDOUT, start_new_session=True, env=environment)
    base = f"http://127.0.0.1:{port}"
    # The server leads a process group of its own (its workers and job runners).
    orphaned = f"kill -TERM -{process.pid}; sleep 10; kill -KILL -{process.pid} 2>/dev/null"
    with cleaned_up_if_orphaned(orphaned), _serving(process, base, log, budget):
        yield base


@contextlib.contextmanager
def _serving(process: subprocess.Popen, base: str, log: Path, budget: float) -> Iterator[None]:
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
        yield
    finally:
        stop_process_group(process)

"""A dead run told apart from a live one, with real processes and signals:
SIGTERM ends a run KILLED and the process as SIGTERM would, a program's own
handler is kept, a run killed outright keeps a heartbeat that stops, which
tells its end; system metrics sampled on the same thread."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
import yaml

import kivrel
from kivrel._runs_in_store import Writer, read_writer, writer_state


def child(store: Path, body: str, env: dict[str, str] | None = None) -> subprocess.Popen:
    program = "import os, signal, sys, time, kivrel\nstore = sys.argv[1]\n" + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", program, str(store)], stdout=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})})


def status(run_dir: Path) -> tuple[int, int | None]:
    meta = yaml.safe_load((run_dir / "meta.yaml").read_text())
    return meta["status"], meta["end_time"]


OPEN = """
run = kivrel.start_run(store, "signals", "r")
run.log_metric("loss", 1.0)
print(run.run_dir, flush=True)
"""


def test_sigterm_ends_the_run_killed_and_the_process_as_sigterm_would(store: Path):
    process = child(store, OPEN + "time.sleep(600)\n")
    run_dir = Path(process.stdout.readline().strip())
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=600) == -signal.SIGTERM  # died by the signal: 143 to a shell
    process.stdout.close()
    code, end_time = status(run_dir)
    assert code == 5 and end_time is not None


def test_a_programs_own_sigterm_handler_is_kept(store: Path):
    body = ('signal.signal(signal.SIGTERM, lambda *_: print("own handler", flush=True) or sys.exit(3))\n' + OPEN
            + "assert not kivrel._native.sigterm_handler_installed()\ntime.sleep(600)\n")
    process = child(store, body)
    run_dir = Path(process.stdout.readline().strip())
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=600) == 3
    assert process.stdout.read() == "own handler\n"
    process.stdout.close()
    # The program's handler decided how it ends (sys.exit, an orderly end): the
    # run ends as such a program's does, FINISHED, and not KILLED by us.
    assert status(run_dir)[0] == 3


def test_a_run_killed_outright_is_ended_from_its_last_heartbeat(store: Path):
    process = child(store, OPEN + "time.sleep(600)\n", env={"KIVREL_HEARTBEAT_SECONDS": "0.05"})
    run_dir = Path(process.stdout.readline().strip())
    writer = run_dir / ".kivrel" / "writer"
    first = writer.stat().st_mtime_ns
    deadline = time.monotonic() + 600
    while writer.stat().st_mtime_ns == first:  # the heartbeat is renewed
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert kivrel.end_dead_runs(store) == []  # alive: left alone
    process.kill()
    assert process.wait(timeout=600) == -signal.SIGKILL
    process.stdout.close()
    assert status(run_dir) == (1, None)
    heartbeat = int(writer.stat().st_mtime * 1000)
    assert kivrel.end_dead_runs(store) == [str(run_dir)]
    assert status(run_dir) == (5, heartbeat)
    assert kivrel.end_dead_runs(store) == []


def test_a_writer_on_another_host_is_silent_only_after_the_time_set():
    writer = Writer(host=socket.gethostname() + "-elsewhere", boot_id="another boot", pid=1, process_start=1,
                    attempt=1, heartbeat_ms=1_000_000)
    assert writer_state(writer, now_ms=1_000_000 + 599_000) == "alive"
    assert writer_state(writer, now_ms=1_000_000 + 601_000) == "silent"
    assert writer_state(writer, now_ms=1_000_000 + 61_000, dead_after=60) == "silent"
    here = Writer(socket.gethostname(), "another boot", os.getpid(), 0, 1, 0)
    assert writer_state(here) == "gone"  # this host booted since it wrote


def test_system_metrics_are_mlflows_and_plausible(store: Path):
    run = kivrel.start_run(store, "system", log_system_metrics=True, system_metrics_interval=0.05)
    metrics = Path(run.run_dir) / "metrics" / "system"
    deadline = time.monotonic() + 600
    while not (metrics / "cpu_utilization_percentage").exists() or \
            len((metrics / "cpu_utilization_percentage").read_text().splitlines()) < 3:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert read_writer(run.run_dir).pid == os.getpid()
    run.end()
    assert read_writer(run.run_dir) is None  # an ended run has no writer
    names = sorted(p.name for p in metrics.iterdir())
    assert names == ["cpu_utilization_percentage", "disk_available_megabytes", "disk_usage_megabytes",
                     "disk_usage_percentage", "network_receive_megabytes", "network_transmit_megabytes",
                     "system_memory_usage_megabytes", "system_memory_usage_percentage"]  # no GPU here
    def values(name: str) -> list[float]:
        return [float(line.split()[1]) for line in (metrics / name).read_text().splitlines()]
    total_mb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 1e6
    for name in ("cpu_utilization_percentage", "system_memory_usage_percentage", "disk_usage_percentage"):
        assert all(0 <= v <= 100 for v in values(name)), name
    assert all(0 < v <= total_mb for v in values("system_memory_usage_megabytes"))
    assert [int(line.split()[2]) for line in (metrics / "disk_usage_megabytes").read_text().splitlines()] == \
        list(range(len(values("disk_usage_megabytes"))))  # steps 0, 1, 2, ...

"""Runs that hang, told from live ones, with a real training process and a
real watch: a job whose heartbeat goes on while it logs nothing (its loop
blocked on a lock, as a rank stuck in a collective is) is stalled within the
bound, its --on-stall command run once, kivrel.stalled_since set in the
target and taken away once it logs again; a run whose pauses (validation,
a checkpoint) last longer than the bound is never stalled."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from mlflow import MlflowClient

from sync_helpers import unique

pytestmark = pytest.mark.end_to_end

TRAINING = """
import os, sys, threading, time
import kivrel
store, name, mode, gate = sys.argv[1:5]
run = kivrel.start_run(store, name, "trained")
for step in range(20):  # a rhythm: a value every few milliseconds
    run.log_metric("loss", 1.0 / (step + 1), step=step)
print("logging", flush=True)
held = threading.Lock()
held.acquire()  # as another thread of the job holds it
while not os.path.exists(gate):  # hangs, or pauses, until the test opens the gate
    if mode == "paused":
        with run.paused("validation"):
            time.sleep(0.05)
    else:
        held.acquire(timeout=0.05)
for step in range(20, 25):
    run.log_metric("loss", 1.0 / (step + 1), step=step)
print("logged again", flush=True)
sys.stdin.readline()
run.end()
"""


class Process:
    def __init__(self, *command, env=None, stdin=False):
        self.popen = subprocess.Popen(command, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})

    def line(self) -> str:
        return self.popen.stdout.readline().strip()

    def stop(self) -> None:
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        for stream in (self.popen.stdin, self.popen.stdout):
            if stream:
                stream.close()


@pytest.fixture
def processes():
    started: list[Process] = []
    yield lambda *command, **kwargs: started.append(Process(*command, **kwargs)) or started[-1]
    for process in reversed(started):
        process.stop()


def stalled_since(client: MlflowClient, name: str) -> str | None:
    found = client.get_experiment_by_name(name)
    if found is None:
        return None
    runs = client.search_runs([found.experiment_id])
    return runs[0].data.tags.get("kivrel.stalled_since") if runs else None


def wait_for(condition, what: str, seconds: float = 600) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.mark.parametrize("mode", ["hung", "paused"])
def test_a_run_that_logs_nothing_while_it_beats_is_stalled_unless_it_paused(tmp_path: Path, sqlite_target,
                                                                             processes, mode: str):
    store, name, gate, told = tmp_path / "mlruns", unique(f"stall {mode}"), tmp_path / "gate", tmp_path / "told"
    target = sqlite_target()
    job = processes(sys.executable, "-c", textwrap.dedent(TRAINING), store, name, mode, gate,
                    env={"KIVREL_HEARTBEAT_SECONDS": "0.05"}, stdin=True)
    assert job.line() == "logging"
    watch = processes(sys.executable, "-m", "kivrel_sync", store, "--to", target, "--watch", "0.2",
                      "--stall-after", "1", "--on-stall", f'echo "$KIVREL_RUN_STATE $KIVREL_RUN_NAME" >> {told}')
    client = MlflowClient(tracking_uri=target)
    if mode == "hung":
        wait_for(lambda: stalled_since(client, name) is not None, "the run is tagged stalled")
        assert told.read_text() == "stalled trained\n"  # once, however many rounds saw it stalled
        time.sleep(1)
        assert told.read_text() == "stalled trained\n"
    else:
        # Paused past the bound, several times over: never stalled.
        run_dir = next(store.glob("*/*/meta.yaml")).parent
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert stalled_since(client, name) is None and not told.exists()
            time.sleep(0.1)
        assert (run_dir / ".kivrel" / "progress").stat().st_mtime > time.time() - 1  # the pause counts as progress
    gate.touch()
    assert job.line() == "logged again"
    if mode == "hung":
        wait_for(lambda: stalled_since(client, name) is None, "the tag is taken away once it logs again")
    assert told.read_text() == "stalled trained\n" if mode == "hung" else not told.exists()
    job.popen.stdin.write("\n")
    job.popen.stdin.flush()
    assert job.popen.wait(timeout=600) == 0

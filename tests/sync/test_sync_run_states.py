"""What a run's status is in the target when its writer died, lives on
another host, or comes back (a requeued job); and a child run's parent,
named by the target's id."""

import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import yaml
from mlflow.tracking import MlflowClient

import kivrel
from sync_helpers import STATUS, sync, unique

pytestmark = pytest.mark.end_to_end

KILLED_WRITER = """
import os, signal, sys
import kivrel
run = kivrel.start_run(sys.argv[1], sys.argv[2], "killed")
run.log_metric("loss", 0.5, step=0)
print(run.run_dir, flush=True)
os.kill(os.getpid(), signal.SIGKILL)  # as the out-of-memory killer ends it
"""


def killed_run(store: Path, experiment: str) -> Path:
    """A run whose process was SIGKILLed while it trained: RUNNING in its
    meta.yaml, its liveness file left behind."""
    child = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(store), experiment], capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == -9, child.stderr
    return Path(child.stdout.strip())


def meta(run_dir: Path) -> dict:
    return yaml.safe_load((run_dir / "meta.yaml").read_text())


def heartbeat_ms(run_dir: Path) -> int:
    return int((run_dir / ".kivrel" / "writer").stat().st_mtime * 1000)


def moved_to(run_dir: Path, host: str, age: float) -> None:
    """The liveness file as a writer on `host` leaves it, its last heartbeat
    `age` seconds ago."""
    writer = run_dir / ".kivrel" / "writer"
    writer.write_text("".join(f"host: {host}\n" if line.startswith("host: ") else line + "\n"
                              for line in writer.read_text().splitlines()))
    then = time.time() - age
    os.utime(writer, (then, then))


def target_run(client: MlflowClient, name: str):
    (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    return run


def test_a_killed_writer_of_this_host_leaves_its_run_killed_at_its_last_heartbeat(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("killed")
    run_dir = killed_run(store, name)
    last = heartbeat_ms(run_dir)
    target = sqlite_target()
    assert sync(store, "--to", target, "--dry-run").returncode == 0
    assert meta(run_dir)["status"] == 1  # a dry run changes nothing, in the store either

    assert sync(store, "--to", target).returncode == 0
    synced = target_run(MlflowClient(tracking_uri=target), name)
    assert (synced.info.status, synced.info.end_time) == ("KILLED", last)
    # The store's own meta.yaml too, for mlflow ui on the store as it is.
    assert (STATUS[meta(run_dir)["status"]], meta(run_dir)["end_time"]) == ("KILLED", last)
    assert not (run_dir / ".kivrel" / "writer").exists()


@pytest.mark.parametrize("age, dead_after, shown", [
    (30, None, "RUNNING"),  # a heartbeat half a minute old: alive (2 minutes by default)
    (30, 10, "KILLED"),  # silent longer than --dead-after
    (4000, None, "KILLED"),
])
def test_a_writer_on_another_host_is_judged_by_its_heartbeat(tmp_path: Path, sqlite_target, age: float,
                                                             dead_after: float | None, shown: str):
    store, name = tmp_path / "mlruns", unique("elsewhere")
    run_dir = killed_run(store, name)
    moved_to(run_dir, f"not-{socket.gethostname()}", age)
    target = sqlite_target()
    options = [] if dead_after is None else ["--dead-after", str(dead_after)]
    assert sync(store, "--to", target, *options).returncode == 0
    client = MlflowClient(tracking_uri=target)
    synced = target_run(client, name)
    assert synced.info.status == shown
    if shown == "KILLED":
        assert synced.info.end_time == heartbeat_ms(run_dir)
    assert meta(run_dir)["status"] == 1  # another host's writer is never provably gone: the store is left as it is

    moved_to(run_dir, f"not-{socket.gethostname()}", 0)  # its heartbeat again: the writer lives
    assert sync(store, "--to", target, *options).returncode == 0
    synced = target_run(client, name)
    assert (synced.info.status, synced.info.end_time) == ("RUNNING", None)


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_requeued_job_runs_again_in_the_target_and_ends_there(tmp_path: Path, kind: str, mlflow_server,
                                                               sqlite_target):
    store, name = tmp_path / "mlruns", unique("requeued")
    target = mlflow_server if kind == "server" else sqlite_target()
    job = f"job-{os.getpid()}-{kind}"
    first = kivrel.start_run(store, name, run_id=job)
    first.log_metric("loss", 1.0, step=0)
    first.end("KILLED")  # preempted
    assert sync(store, "--to", target).returncode == 0
    client = MlflowClient(tracking_uri=target)
    assert target_run(client, name).info.status == "KILLED"

    second = kivrel.start_run(store, name, run_id=job)  # the requeue opens the same run
    second.log_metric("loss", 0.5, step=1)
    assert sync(store, "--to", target).returncode == 0
    synced = target_run(client, name)
    # A tracking server's runs/update can't take an end time away: the
    # first attempt's stays until the run ends again.
    open_end = first.end_time if kind == "server" else None
    assert (synced.info.status, synced.info.end_time, synced.data.tags["kivrel.attempt"]) == ("RUNNING", open_end, "2")
    second.end()
    assert sync(store, "--to", target).returncode == 0
    synced = target_run(client, name)
    assert (synced.info.status, synced.info.end_time) == ("FINISHED", second.end_time)
    assert [m.step for m in client.get_metric_history(synced.info.run_id, "loss")] == [0, 1]


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_child_run_names_its_parent_by_the_targets_id(tmp_path: Path, kind: str, mlflow_server, sqlite_target):
    store, name = tmp_path / "mlruns", unique("sweep")
    with kivrel.start_run(store, name, "parent") as parent:
        for trial in range(2):
            with kivrel.start_run(store, name, f"trial {trial}", parent=parent):
                pass
    target = mlflow_server if kind == "server" else sqlite_target()
    assert sync(store, "--to", target).returncode == 0
    client = MlflowClient(tracking_uri=target)
    runs = {r.info.run_name: r for r in client.search_runs([client.get_experiment_by_name(name).experiment_id])}
    assert {runs[f"trial {t}"].data.tags["mlflow.parentRunId"] for t in range(2)} == {runs["parent"].info.run_id}
    # A server draws its own ids; a database keeps the store's.
    assert (runs["parent"].info.run_id == parent.run_id) == (kind == "sqlite")


@pytest.mark.parametrize("first", ["the child's experiment", "the parent's experiment"])
def test_a_child_run_whose_parent_is_in_another_experiment_names_it(tmp_path: Path, sqlite_target, first: str):
    store = tmp_path / "mlruns"
    parents, children = unique("studies"), unique("trials")
    with kivrel.start_run(store, parents, "study") as parent:
        with kivrel.start_run(store, children, "trial", parent=parent) as child:
            pass
    # Experiments are synced in the order of their folders' names.
    early, late = (child, parent) if first == "the child's experiment" else (parent, child)
    os.rename(store / early.experiment_id, store / ("0" + early.experiment_id[1:]))
    os.rename(store / late.experiment_id, store / ("f" + late.experiment_id[1:]))
    target = sqlite_target()
    result = sync(store, "--to", target)
    assert result.returncode == 0, result.stderr
    client = MlflowClient(tracking_uri=target)
    for name in (parents, children):  # each made once (no duplicate deleted), whichever experiment came first
        assert len(client.search_runs([client.get_experiment_by_name(name).experiment_id], run_view_type=3)) == 1
    assert target_run(client, children).data.tags["mlflow.parentRunId"] == target_run(client, parents).info.run_id


ATTEMPT = """
import os, signal, sys
import kivrel
run = kivrel.start_run(sys.argv[1], sys.argv[2], "resumed", run_id=sys.argv[3], attempt=int(sys.argv[4]))
for step in range(int(sys.argv[5]), int(sys.argv[6])):
    run.log_metric("loss", 1.0 / (step + 1), step=step)
if sys.argv[4] == "1":
    os.kill(os.getpid(), signal.SIGKILL)  # the first attempt is killed; the job is requeued on another node
run.end()
"""


@pytest.mark.parametrize("order", ["first attempt's store first", "second attempt's store first"])
def test_attempts_of_a_run_in_two_nodes_stores_are_one_run_in_the_target(tmp_path: Path, sqlite_target, order: str):
    """A job killed on node A and requeued on node B, each with a store of
    its own on local disk: the run id is the job's in both, each store holds
    one attempt, made apart."""
    name, job = unique("node-local"), f"job-{os.getpid()}"
    nodes = {}
    for node, attempt, steps in (("a", 1, (0, 30)), ("b", 2, (30, 60))):
        nodes[node] = tmp_path / f"node-{node}" / "mlruns"
        done = subprocess.run([sys.executable, "-c", ATTEMPT, nodes[node], name, job, str(attempt), *map(str, steps)],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == (-9 if attempt == 1 else 0), done.stderr
    target = sqlite_target()
    for node in ("a", "b") if order.startswith("first") else ("b", "a"):
        result = sync(nodes[node], "--to", target)
        assert result.returncode == 0, result.stdout + result.stderr
    client = MlflowClient(tracking_uri=target)
    synced = target_run(client, name)
    assert (synced.info.status, synced.data.tags["kivrel.attempt"]) == ("FINISHED", "2")
    steps = sorted(m.step for m in client.get_metric_history(synced.info.run_id, "loss"))
    assert steps == list(range(60))
    again = [sync(nodes[node], "--to", target) for node in ("a", "b")]
    assert all(r.returncode == 0 and "0 samples" in r.stdout for r in again), [r.stdout + r.stderr for r in again]


def test_a_writer_file_that_is_no_writer_file_is_named_and_judged_by_its_time(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("garbled")
    run_dir = killed_run(store, name)
    writer = run_dir / ".kivrel" / "writer"
    writer.write_text("host: node17\npid: 4")  # cut short as a full disk leaves it
    long_ago = time.time() - 3600
    os.utime(writer, (long_ago, long_ago))
    target = sqlite_target()
    result = sync(store, "--to", target)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"kivrel-sync: warning: {writer}: is empty, cut short or no writer file" in result.stderr
    synced = target_run(MlflowClient(tracking_uri=target), name)
    assert (synced.info.status, synced.info.end_time) == ("KILLED", int(long_ago * 1000))


HOUR = 3600.0


def faking(writer: Path, offset: float, stop: threading.Event) -> None:
    """The heartbeat of a writer whose clock is `offset` seconds off, beating."""
    while not stop.wait(0.05):
        then = time.time() + offset
        os.utime(writer, (then, then))


def status_in(client: MlflowClient, name: str) -> str:
    return target_run(client, name).info.status


@pytest.mark.parametrize("offset", [HOUR, -HOUR])
@pytest.mark.parametrize("alive", [True, False])
def test_a_writer_whose_clock_is_an_hour_off_is_judged_as_a_correct_clock_would(tmp_path: Path, sqlite_target,
                                                                               offset: float, alive: bool):
    """A writer on another host (the reader can't ask its pid) whose clock
    runs an hour ahead or behind: its silence is measured by the reader's
    own clock. A dead one is KILLED within --dead-after and a round or two;
    a live one is never taken for dead. (A reader whose clock is off is the
    same difference, seen from the other side.)"""
    store, name = tmp_path / "mlruns", unique("skewed")
    run_dir = killed_run(store, name)
    moved_to(run_dir, f"not-{socket.gethostname()}", -offset)  # its last heartbeat, by its own clock
    writer = run_dir / ".kivrel" / "writer"
    stop = threading.Event()
    beating = threading.Thread(target=faking, args=(writer, offset, stop), daemon=True)
    if alive:
        beating.start()
    target = sqlite_target()
    client = MlflowClient(tracking_uri=target)
    try:
        # One-shot syncs a while apart: the first look is kept in the store
        # (.kivrel/seen), so the next judges the silence since.
        started = time.monotonic()
        assert sync(store, "--to", target, "--dead-after", "2").returncode == 0
        while time.monotonic() - started < 5:  # more than twice --dead-after, whatever the machine's speed
            time.sleep(0.5)
            assert sync(store, "--to", target, "--dead-after", "2").returncode == 0
            if not alive and status_in(client, name) == "KILLED":
                break
        assert status_in(client, name) == ("RUNNING" if alive else "KILLED")
    finally:
        stop.set()
        if alive:
            beating.join()
    assert meta(run_dir)["status"] == 1  # judged by its heartbeat: the store keeps it RUNNING

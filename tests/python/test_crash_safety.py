"""What a crash, a full disk or a sweep that starts at once can leave in the
store: never a file that MLflow can't read, never twin experiments.

A file-size limit stands in for a disk that fills in the middle of a line."""

import fcntl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger, get_experiments

from store_tree import experiment_dirs, run_dirs
from together import AT_THE_GATE, gate_in, open_the_gate
from kill_harness import METRIC_LINE, damaged_files, kill_at_random, read_everything_with_mlflow

pytestmark = [pytest.mark.mlflow, pytest.mark.end_to_end]


def test_processes_killed_at_random_instants_leave_a_store_mlflow_reads(store: Path, mlflow_file_store):
    kills = 300
    finished = kill_at_random(store, kills)
    assert finished < kills // 10, "most victims must die mid-work for this to test anything"

    assert damaged_files(store) == []
    names = list(get_experiments(str(store)).values())
    assert "shared" in names and len(names) == len(set(names)), "one experiment per name"
    assert read_everything_with_mlflow(store) >= kills // 2


def test_processes_killed_on_a_file_system_of_round_trips_leave_a_store_mlflow_reads(tmp_path: Path,
                                                                                   mlflow_file_store):
    """The same on the tests' slow file system: every metadata call 0.5 ms,
    times to the second, no unnamed files (a metric's first line goes
    through a named temporary file, as on NFS). Victims die within the
    8 ms, now in the middle of a run's making."""
    from slow_file_system import slow_file_system

    with slow_file_system(tmp_path / "backing", tmp_path / "mount", seconds=True) as rig:
        store = rig.mountpoint / "mlruns"
        kill_at_random(store, 60)
        assert damaged_files(store) == []
        names = list(get_experiments(str(store)).values())
        assert "shared" in names and len(names) == len(set(names)), "one experiment per name"
        assert read_everything_with_mlflow(store) >= 1


def test_a_file_size_limit_inside_a_line_leaves_only_whole_lines(store: Path, mlflow_file_store):
    # The limit is set in a child, where exceeding it can't end the test run.
    code = f"""
import os, resource, signal
from kivrel_cpp import LocalLogger
logger = LocalLogger({str(store)!r}, "limits", "run", "s")
for step in range(3):
    logger.log_metric("loss", 0.125, step)
(metric,) = [os.path.join(d, f) for d, _, fs in os.walk({str(store)!r}) for f in fs if f == "loss"]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
# The limit falls inside the next line's value: "<13 digits> 0.1" would be left.
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(metric) + 17, hard))
try:
    logger.log_metric("loss", 0.125, 3)
    print("no error")
except RuntimeError as error:
    print(error)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
logger.log_metric("loss", 0.5, 4)
print(metric)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    message, metric = result.stdout.splitlines()
    assert message == f"Failed to write file: {metric}"
    lines = Path(metric).read_text().splitlines(keepends=True)
    assert all(METRIC_LINE.fullmatch(line[:-1]) for line in lines), lines
    assert [line.split(" ")[1:] for line in lines] == [
        ["0.125000", "0\n"], ["0.125000", "1\n"], ["0.125000", "2\n"], ["0.500000", "4\n"]]

    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    run_id = Path(metric).parent.parent.name
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "loss")] == [
        (0, 0.125), (1, 0.125), (2, 0.125), (4, 0.5)]


def test_a_first_line_that_cannot_be_written_leaves_no_file(store: Path):
    code = f"""
import resource, signal
from kivrel_cpp import LocalLogger
logger = LocalLogger({str(store)!r}, "limits", "run", "s")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (10, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    logger.log_metric("loss", 0.125, 3)
except RuntimeError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    (run,) = run_dirs(store)
    assert result.stdout == f"Failed to write file: {run}/metrics/loss\n"
    assert list((run / "metrics").iterdir()) == []


OPEN_AT_ONCE = AT_THE_GATE + """
import sys
from kivrel_cpp import LocalLogger
store, worker, gate = sys.argv[1], sys.argv[2], sys.argv[3]
at_the_gate(gate, worker)
LocalLogger(store, "sweep", f"worker-{worker}", "sweep.py")
"""


def test_runs_started_together_share_one_new_experiment(store: Path, mlflow_file_store, tmp_path: Path):
    workers = 32
    gate = gate_in(tmp_path)
    procs = [subprocess.Popen([sys.executable, "-c", OPEN_AT_ONCE, str(store), str(w), str(gate)])
             for w in range(workers)]
    open_the_gate(gate, workers, procs)
    assert [p.wait(timeout=1200) for p in procs] == [0] * workers

    assert list(get_experiments(str(store)).values()) == ["sweep"]
    assert len(run_dirs(store)) == workers

    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    experiment = client.get_experiment_by_name("sweep")
    names = {r.info.run_name for r in client.search_runs([experiment.experiment_id], max_results=1000)}
    assert names == {f"worker-{w}" for w in range(workers)}


# Bursts of runs with short pauses between them, until the reader says it
# is done or a count is reached: a store of thousands of runs would make
# each of MLflow's passes take many seconds, and its removal as long.
CREATE_RUNS = """
import os, sys, time
from kivrel_cpp import LocalLogger
store, worker, done, most = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
n = 0
while n < most and not os.path.exists(done):
    for _ in range(5):
        logger = LocalLogger(store, f"busy-{n % 3}", f"{worker}-{n}", "busy.py")
        logger.log_param("n", str(n))
        logger.log_metric("loss", 1.0 / (n + 1), n)
        n += 1
    time.sleep(0.05)
"""


def test_mlflow_reads_the_store_while_runs_are_being_created(store: Path, mlflow_file_store, tmp_path: Path):
    from mlflow import MlflowClient

    LocalLogger(str(store), "busy-0", "first", "busy.py")
    done = tmp_path / "reads done"
    writers = [subprocess.Popen([sys.executable, "-c", CREATE_RUNS, str(store), str(w), str(done), "150"])
               for w in range(8)]
    client = MlflowClient(tracking_uri=store.as_uri())
    reads = 0
    try:
        deadline = time.monotonic() + 600
        while len(run_dirs(store)) < 40:  # every writer at work
            assert time.monotonic() < deadline and all(w.poll() is None for w in writers)
            time.sleep(0.01)
        assert all(w.poll() is None for w in writers), "the first read starts while runs are being created"
        while reads < 3 and any(w.poll() is None for w in writers):
            ids = [e.experiment_id for e in client.search_experiments()]
            client.search_runs(ids, max_results=50_000)  # reads every run's files
            reads += 1
    finally:
        done.touch()
        codes = [w.wait(timeout=600) for w in writers]
    assert codes == [0] * 8
    assert reads >= 1
    assert sorted(get_experiments(str(store)).values()) == ["busy-0", "busy-1", "busy-2"]


def test_leftover_temporary_files_are_ignored(store: Path, mlflow_file_store):
    # What a kill between writing a meta.yaml's temporary file and renaming it
    # leaves: a stray file beside meta.yaml, in the experiment and in the run.
    logger = LocalLogger(str(store), "leftovers", "run", "s")
    logger.log_metric("loss", 0.5, 1)
    (experiment,) = experiment_dirs(store)
    (run,) = run_dirs(store)
    for folder in (store, experiment, run):
        (folder / ".kivrel-0123456789abcdef0123456789abcdef.tmp").write_text("name: stray\n")
    (experiment / "half-made").mkdir()  # a run directory whose meta.yaml never appeared

    assert list(get_experiments(str(store)).values()) == ["leftovers"]
    LocalLogger(str(store), "leftovers", "second", "s")
    assert len(experiment_dirs(store)) == 1
    assert read_everything_with_mlflow(store) == 2


OPEN_NEW = """
import sys
from kivrel_cpp import LocalLogger
LocalLogger(sys.argv[1], "new while locked", "run", "s")
"""


def blocked_on_flock(pid: int) -> bool:
    """Whether the kernel lists `pid` as waiting for a flock: a line
    "<n>: -> FLOCK ADVISORY WRITE <pid> ..." of /proc/locks."""
    return any(fields[1:3] == ["->", "FLOCK"] and fields[5] == str(pid)
               for fields in (line.split() for line in Path("/proc/locks").read_text().splitlines()))


def test_runs_wait_for_the_lock_file_and_every_reader_passes_it_over(store: Path, mlflow_file_store):
    # The lock is a regular file in the store's root, opened for writing, so
    # that NFS shares it between hosts (it does not share a lock on a
    # directory or a read-only descriptor).
    LocalLogger(str(store), "first", "run", "s")
    lock = store / ".kivrel.lock"
    assert lock.is_file() and not lock.is_symlink()
    with open(lock, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # another host's sweep making an experiment
        waiting = subprocess.Popen([sys.executable, "-c", OPEN_NEW, str(store)])
        deadline = time.monotonic() + 600
        while not blocked_on_flock(waiting.pid):
            assert waiting.poll() is None, "the new experiment was made without the lock"
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert list(get_experiments(str(store)).values()) == ["first"]
    assert waiting.wait(timeout=600) == 0
    assert sorted(get_experiments(str(store)).values()) == ["first", "new while locked"]
    assert len(experiment_dirs(store)) == 2

    from mlflow import MlflowClient

    names = sorted(e.name for e in MlflowClient(tracking_uri=store.as_uri()).search_experiments())
    assert names == ["first", "new while locked"]
    assert read_everything_with_mlflow(store) == 2

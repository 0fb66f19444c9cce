"""Runs of cluster jobs, with real processes: one run for every rank and
requeue of a job, whose id the scheduler's environment gives; only rank 0
writes unless every rank's series is asked for; the run's status is the
job's, whichever rank failed; a requeued job opens its run again."""

import hashlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
import yaml

import kivrel

JOB_VARIABLES = ("KIVREL_RUN_ID", "SLURM_JOB_ID", "SLURM_STEP_ID", "SLURM_CLUSTER_NAME", "SLURM_ARRAY_JOB_ID", "SLURM_ARRAY_TASK_ID",
                 "SLURM_RESTART_COUNT", "SLURM_PROCID", "SLURM_LOCALID", "PBS_JOBID", "LSB_JOBID", "LSB_JOBINDEX",
                 "LSB_SUB_HOST", "TORCHELASTIC_RUN_ID", "TORCHELASTIC_RESTART_COUNT", "MASTER_ADDR", "RANK",
                 "LOCAL_RANK", "WORLD_SIZE")


@pytest.fixture
def no_job(monkeypatch: pytest.MonkeyPatch) -> pytest.MonkeyPatch:
    for name in JOB_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def derived(*fields: str) -> str:
    """The id a job's key gives, derived here independently of the library."""
    return hashlib.sha256(b"kivrel job run\0" + "\0".join(fields).encode()).hexdigest()[:32]


@pytest.mark.parametrize(("environment", "expected"), [
    ({}, None),
    ({"SLURM_JOB_ID": "77", "SLURM_CLUSTER_NAME": "alps"}, derived("slurm", "alps", "77")),
    ({"SLURM_JOB_ID": "77", "SLURM_CLUSTER_NAME": "leonardo"}, derived("slurm", "leonardo", "77")),
    ({"SLURM_JOB_ID": "80", "SLURM_CLUSTER_NAME": "alps", "SLURM_ARRAY_JOB_ID": "77", "SLURM_ARRAY_TASK_ID": "3"},
     derived("slurm", "alps", "77_3")),
    # Two sruns of one job: the first step keeps the job's run, the second has its own.
    ({"SLURM_JOB_ID": "77", "SLURM_CLUSTER_NAME": "alps", "SLURM_STEP_ID": "0"}, derived("slurm", "alps", "77")),
    ({"SLURM_JOB_ID": "77", "SLURM_CLUSTER_NAME": "alps", "SLURM_STEP_ID": "1"},
     derived("slurm", "alps", "77", "step", "1")),
    ({"PBS_JOBID": "1234.pbs01"}, derived("pbs", "1234.pbs01")),
    ({"LSB_JOBID": "55", "LSB_JOBINDEX": "0", "LSB_SUB_HOST": "login2"}, derived("lsf", "login2", "55", "0")),
    ({"TORCHELASTIC_RUN_ID": "none", "MASTER_ADDR": "n1"}, None),  # torchrun's default: no id
    ({"TORCHELASTIC_RUN_ID": "f3a9", "MASTER_ADDR": "n1"}, derived("torchelastic", "n1", "f3a9")),
    ({"KIVREL_RUN_ID": "my-run-7", "SLURM_JOB_ID": "77"}, "my-run-7"),  # ours over any scheduler's
])
def test_a_job_gives_one_run_id_and_two_clusters_two(no_job: pytest.MonkeyPatch, environment: dict, expected):
    for name, value in environment.items():
        no_job.setenv(name, value)
    found = kivrel.job_run_id()
    assert found == expected
    if found is not None and "KIVREL_RUN_ID" not in environment:
        assert len(found) == 32 and set(found) <= set("0123456789abcdef")


def run_job(store: Path, body: str, environment: dict[str, str], expect: int = 0) -> subprocess.CompletedProcess:
    """A process of the job: `body` with `run` opened by the job's run id."""
    program = "import os, signal, sys, kivrel\nstore = sys.argv[1]\n" + textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if k not in JOB_VARIABLES} | environment
    result = subprocess.run([sys.executable, "-c", program, str(store)], env=env, capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == expect, result.stderr
    return result


def the_run(store: Path) -> Path:
    (run,) = [p.parent for p in store.glob("*/*/meta.yaml")]
    return run


def meta(run: Path) -> dict:
    return yaml.safe_load((run / "meta.yaml").read_text())


def steps(run: Path, key: str) -> list[int]:
    path = run / "metrics" / key
    return [int(line.split()[2]) for line in path.read_text().splitlines()] if path.exists() else []


OPEN = "run = kivrel.start_run(store, 'job', 'train', run_id=kivrel.job_run_id())\n"


def test_a_requeued_job_opens_its_run_again_with_its_attempt(store: Path, no_job: pytest.MonkeyPatch):
    slurm = {"SLURM_JOB_ID": "901", "SLURM_CLUSTER_NAME": "alps", "SLURM_PROCID": "0"}
    # The first attempt is killed outright in the middle of training.
    run_job(store, OPEN + "for step in range(5): run.log_metric('loss', 1.0 / (step + 1), step)\n"
                          "os.kill(os.getpid(), signal.SIGKILL)\n", slurm | {"SLURM_RESTART_COUNT": "0"},
            expect=-9)
    run = the_run(store)
    assert meta(run)["status"] == 1 and (run / "tags" / "kivrel.attempt").read_text() == "1"
    first_start = meta(run)["start_time"]
    # Requeued: the same run, RUNNING again, attempt 2, the steps going on.
    run_job(store, OPEN + "assert run.status == 'RUNNING' and run.attempt == 2\n"
                          "for step in range(5, 10): run.log_metric('loss', 1.0 / (step + 1), step)\n"
                          "run.end()\n", slurm | {"SLURM_RESTART_COUNT": "1"})
    assert the_run(store) == run and run.name == derived("slurm", "alps", "901")
    assert (run / "tags" / "kivrel.attempt").read_text() == "2"
    assert (meta(run)["status"], meta(run)["start_time"]) == (3, first_start)
    assert steps(run, "loss") == list(range(10))


def test_ranks_open_one_run_and_only_rank_0_writes_unless_every_rank_is_asked(store: Path,
                                                                             no_job: pytest.MonkeyPatch):
    job = {"KIVREL_RUN_ID": "ddp-1"}
    body = OPEN + "run.log_param('lr', 0.1); run.log_metric('loss', 0.5, 1); run.set_tag('rank', os.environ['RANK'])\n"
    run_job(store, body, job | {"RANK": "1", "LOCAL_RANK": "1"})  # rank 1 first: it makes the run
    run_job(store, body, job | {"RANK": "0", "LOCAL_RANK": "0"})
    run = the_run(store)
    assert run.name == "ddp-1" and meta(run)["status"] == 3  # rank 0 ended it, when its program did
    assert (run / "params" / "lr").read_text() == "0.1" and (run / "tags" / "rank").read_text() == "0"
    assert steps(run, "loss") == [1]  # rank 0's alone
    series = "run = kivrel.start_run(store, 'job', run_id='ddp-2', rank_series=True)\n" \
             "run.log_metric('loss', float(os.environ['RANK']), 1)\n"
    for rank in ("0", "1"):
        run_job(store, series, {"RANK": rank})
    two = store / run.parent.name / "ddp-2"
    assert steps(two, "rank_0/loss") == steps(two, "rank_1/loss") == [1] and not (two / "metrics" / "loss").exists()


@pytest.mark.parametrize("order", ["rank 1 fails first", "rank 0 ends first"])
def test_a_run_is_failed_when_any_rank_failed_and_names_the_rank(store: Path, no_job: pytest.MonkeyPatch,
                                                                 order: str):
    job = {"KIVREL_RUN_ID": "ddp-3"}
    fails = OPEN + "raise RuntimeError('NCCL timeout')\n"
    ends = OPEN + "run.end()\n"
    steps_in_order = [(fails, "1", 1), (ends, "0", 0)] if order == "rank 1 fails first" else [(ends, "0", 0),
                                                                                            (fails, "1", 1)]
    for body, rank, code in steps_in_order:
        run_job(store, body, job | {"RANK": rank}, expect=code)
    run = the_run(store)
    assert meta(run)["status"] == 4 and (run / "tags" / "kivrel.failed_rank").read_text() == "1"
    run_job(store, ends, job | {"RANK": "0"})  # a new attempt that goes well is FINISHED
    assert meta(run)["status"] == 3 and (run / "tags" / "kivrel.attempt").read_text() == "2"


def test_a_child_run_names_its_parent(store: Path):
    with kivrel.start_run(store, "sweep", "parent") as parent:
        with kivrel.start_run(store, "sweep", "trial", parent=parent) as child:
            pass
        with kivrel.start_run(store, "sweep", "by id", parent=parent.run_id) as other:
            pass
    for run in (child, other):
        assert (Path(run.run_dir) / "tags" / "mlflow.parentRunId").read_text() == parent.run_id


@pytest.mark.parametrize("run_id", ["-starts-with-a-dash", "a/b", "x" * 257, "../up"])
def test_a_run_id_mlflow_would_refuse_is_refused_before_anything_is_written(store: Path, run_id: str):
    with pytest.raises(ValueError, match=f"^Invalid run id '{re.escape(run_id)}': MLflow's run ids are a letter"):
        kivrel.start_run(store, "ids", run_id=run_id)
    assert not store.exists()


def test_every_ranks_series_needs_the_run_they_share(store: Path):
    with pytest.raises(ValueError, match="rank_series needs the ranks' one run"):
        kivrel.start_run(store, "ids", rank=1, rank_series=True)
    other = kivrel.start_run(store, "ids", rank=1)  # another rank's: writes nothing, and costs nothing
    other.log_metric("loss", 1.0)
    other.log_param("lr", 0.1)
    assert (other.is_writer, other.writes, other.run_id) == (False, False, "") and not store.exists()


RANK = """
run = kivrel.start_run(store, 'job', 'train', run_id='ddp-first', log_system_metrics=True,
                       system_metrics_interval=0.05, system_metrics_node=f"node{int(os.environ['RANK']) // 2}")
print("open", flush=True)
how = sys.stdin.readline().strip()  # the test says how this rank ends
if how == "raise":
    raise RuntimeError("collective failed")
time.sleep(600)
"""


class Ranks:
    """Ranks of one job as plain processes, told one by one how to end;
    every one still running is killed when the test ends."""

    def __init__(self, store: Path, count: int):
        self.processes = []
        for rank in range(count):
            env = {k: v for k, v in os.environ.items() if k not in JOB_VARIABLES} | {
                "RANK": str(rank), "LOCAL_RANK": str(rank % 2), "WORLD_SIZE": str(count)}
            process = subprocess.Popen([sys.executable, "-c", "import os, sys, time, kivrel\nstore = sys.argv[1]\n"
                                        + textwrap.dedent(RANK), str(store)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, env=env)
            assert process.stdout.readline() == "open\n"
            self.processes.append(process)

    def raise_in(self, rank: int) -> None:
        self.processes[rank].stdin.write("raise\n")
        self.processes[rank].stdin.flush()
        assert self.processes[rank].wait(timeout=600) == 1

    def signal(self, rank: int, number: int) -> None:
        self.processes[rank].send_signal(number)
        assert self.processes[rank].wait(timeout=600) == -number

    def close(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()


@pytest.fixture
def ranks(store: Path):
    made: list[Ranks] = []
    yield lambda count: made.append(Ranks(store, count)) or made[-1]
    for job in made:
        job.close()


@pytest.mark.parametrize("first", ["rank 1 raises", "rank 1 is killed outright"])
def test_the_first_rank_to_fail_is_the_runs_failed_rank(store: Path, ranks, first: str):
    """Rank 1 fails first; the others fail a moment later in their next
    collective (or are stopped by torchrun's SIGTERM): the cause is rank 1."""
    job = ranks(3)
    if first == "rank 1 raises":
        job.raise_in(1)
        job.raise_in(2)
        job.raise_in(0)
    else:
        job.signal(1, signal.SIGKILL)
        job.signal(2, signal.SIGTERM)
        job.signal(0, signal.SIGTERM)
    run = the_run(store)
    assert meta(run)["status"] == 4 and (run / "tags" / "kivrel.failed_rank").read_text() == "1"


def test_each_nodes_local_rank_0_samples_its_node(store: Path, ranks):
    job = ranks(4)  # ranks 0 and 2 are their nodes' local rank 0
    run = the_run(store)
    for node in ("node0", "node1"):
        sampled = run / "metrics" / "system" / node / "cpu_utilization_percentage"
        deadline = time.monotonic() + 600
        while not sampled.exists():
            assert time.monotonic() < deadline, f"{node} was never sampled"
            time.sleep(0.01)
    job.signal(0, signal.SIGTERM)
    assert not (run / "metrics" / "rank_2").exists() and not (run / "metrics" / "cpu_utilization_percentage").exists()

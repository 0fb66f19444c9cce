"""A run's life with real processes and signals: SIGTERM ends a run KILLED
and the process as SIGTERM would, a program's own handler is kept, a run
killed outright keeps a heartbeat that stops, which tells its end; a writer
in another pid namespace is never taken for dead by its pid; an attempt a
requeue replaced ends nothing; a run that a rank other than 0 made and rank
0 never opened is still told; a forked child's copy of a run ends nothing;
the judgement of a writer, as a table; system metrics on the library's
thread, as MLflow computes them."""

import os
import shutil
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
from kivrel._native import WriterFile, judge_writer, read_writer

PROGRAM = "import os, signal, sys, time, kivrel\nstore = sys.argv[1]\n"


@pytest.fixture
def children():
    """Starts programs as processes; every one still running is killed when
    the test ends, also when it fails."""
    started: list[subprocess.Popen] = []

    def start(store: Path, body: str, env: dict[str, str] | None = None, prefix: list[str] | None = None) \
            -> subprocess.Popen:
        process = subprocess.Popen([*(prefix or []), sys.executable, "-c", PROGRAM + textwrap.dedent(body),
                                    str(store)], stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
        if process.stdout:
            process.stdout.close()


def status(run_dir: Path) -> tuple[int, int | None]:
    meta = yaml.safe_load((run_dir / "meta.yaml").read_text())
    return meta["status"], meta["end_time"]


def wait_for(condition, what: str, seconds: float = 600) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


OPEN = """
run = kivrel.start_run(store, "signals", "r")
run.log_metric("loss", 1.0)
print(run.run_dir, flush=True)
"""


def test_sigterm_ends_the_run_killed_and_the_process_as_sigterm_would(store: Path, children):
    process = children(store, OPEN + "time.sleep(600)\n")
    run_dir = Path(process.stdout.readline().strip())
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=600) == -signal.SIGTERM  # died by the signal: 143 to a shell
    code, end_time = status(run_dir)
    assert code == 5 and end_time is not None


def test_a_programs_own_sigterm_handler_is_kept(store: Path, children):
    body = ('signal.signal(signal.SIGTERM, lambda *_: print("own handler", flush=True) or sys.exit(3))\n' + OPEN
            + "assert not kivrel._native.sigterm_handler_installed()\ntime.sleep(600)\n")
    process = children(store, body)
    run_dir = Path(process.stdout.readline().strip())
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=600) == 3
    assert process.stdout.read() == "own handler\n"
    # The program's handler decided how it ends (sys.exit, an orderly end): the
    # run ends as such a program's does, FINISHED, and not KILLED by us.
    assert status(run_dir)[0] == 3


def test_a_run_killed_outright_is_ended_from_its_last_heartbeat(store: Path, children):
    process = children(store, OPEN + "time.sleep(600)\n", env={"KIVREL_HEARTBEAT_SECONDS": "0.05"})
    run_dir = Path(process.stdout.readline().strip())
    writer = run_dir / ".kivrel" / "writer"
    first = writer.stat().st_mtime_ns
    wait_for(lambda: writer.stat().st_mtime_ns != first, "the heartbeat is renewed")
    assert kivrel.end_dead_runs(store) == []  # alive: left alone
    process.kill()
    assert process.wait(timeout=600) == -signal.SIGKILL
    assert status(run_dir) == (1, None)
    heartbeat = writer.stat().st_mtime_ns // 1_000_000
    assert kivrel.end_dead_runs(store) == [str(run_dir)]
    assert status(run_dir) == (5, heartbeat)
    assert kivrel.end_dead_runs(store) == [] and not writer.exists()


def test_each_running_run_is_told_alive_stalled_or_dead(store: Path, children):
    """Three jobs: one that logs, one that hangs (its heartbeat goes on, it
    logs nothing: a rank stuck in a collective), one killed outright."""
    beat = {"KIVREL_HEARTBEAT_SECONDS": "0.05"}
    logging = children(store, OPEN.replace('"r"', '"logging"') + "while True:\n    run.log_metric('loss', 1.0)\n"
                       "    time.sleep(0.01)\n", env=beat)
    hung = children(store, OPEN.replace('"r"', '"hung"') + "time.sleep(600)\n", env=beat)
    killed = children(store, OPEN.replace('"r"', '"killed"') + "time.sleep(600)\n", env=beat)
    dirs = {name: Path(process.stdout.readline().strip()) for name, process in
            [("logging", logging), ("hung", hung), ("killed", killed)]}
    with kivrel.start_run(store, "signals", "ended"):
        pass
    killed.kill()
    killed.wait(timeout=600)
    hung_since = time.time()
    wait_for(lambda: time.time() > hung_since + 1.0, "a second of silence")
    told = {run.run_name: run for run in kivrel.running_runs(store, stall_after=0.5)}
    assert {name: run.state for name, run in told.items()} == {"logging": "alive", "hung": "stalled", "killed": "dead"}
    assert told["hung"].stalled_since is not None and told["hung"].stalled_since <= hung_since * 1000
    assert told["killed"].why and told["logging"].run_dir == str(dirs["logging"])
    # Telling changes nothing: the dead run is RUNNING until it is ended.
    assert status(dirs["killed"]) == (1, None)


def unshare_works() -> bool:
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not unshare_works(), reason="needs unshare(1) and the right to make a pid namespace (root)")
def test_a_live_writer_in_another_pid_namespace_is_never_taken_for_dead(store: Path, children):
    """A container that shares the host's name and kernel (Docker's
    --network host, a Kubernetes hostNetwork pod): its writer says pid 1,
    which this reader's pid 1 is not."""
    # --kill-child: the namespace goes with unshare, however the test ends.
    process = children(store, OPEN + "time.sleep(600)\n",
                       prefix=["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"])
    run_dir = Path(process.stdout.readline().strip())
    file = read_writer(os.fsencode(run_dir))
    assert file.pid == 1 and file.host == socket.gethostname()
    assert file.pid_namespace != os.readlink("/proc/self/ns/pid")
    assert kivrel.end_dead_runs(store) == []
    judged = judge_writer(file, dead_after=120, now_ms=time.time_ns() // 1_000_000)
    assert (judged.state, judged.by_pid) == ("alive", False)  # by its heartbeat, which is fresh
    assert status(run_dir) == (1, None) and (run_dir / ".kivrel" / "writer").exists()
    # Its first process ignores a signal it does not handle: SIGTERM (docker
    # stop) still ends the run KILLED, and the process as a death by it.
    (first,) = Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
    os.kill(int(first), signal.SIGTERM)
    assert process.wait(timeout=600) == 128 + signal.SIGTERM
    assert status(run_dir)[0] == 5


JOB = """
run = kivrel.start_run(store, "requeued", "r", run_id="job-7", attempt=int(os.environ["ATTEMPT"]))
print(run.run_dir, flush=True)
time.sleep(600)
"""


def test_an_attempt_a_requeue_replaced_ends_nothing_of_the_new_one(store: Path, children):
    first = children(store, JOB, env={"ATTEMPT": "1"})
    run_dir = Path(first.stdout.readline().strip())
    second = children(store, JOB, env={"ATTEMPT": "2"})
    assert Path(second.stdout.readline().strip()) == run_dir
    writer_of_second = read_writer(os.fsencode(run_dir))
    assert (writer_of_second.attempt, writer_of_second.pid) == (2, second.pid)
    first.send_signal(signal.SIGTERM)  # the old attempt, outliving the requeue, is stopped
    assert first.wait(timeout=600) == -signal.SIGTERM
    assert status(run_dir) == (1, None)  # still the second attempt's, RUNNING
    assert read_writer(os.fsencode(run_dir)).pid == second.pid
    second.send_signal(signal.SIGTERM)
    assert second.wait(timeout=600) == -signal.SIGTERM
    assert status(run_dir)[0] == 5 and not (run_dir / ".kivrel" / "writer").exists()


RANK_1_ONLY = """
run = kivrel.start_run(store, "ranks", "r", run_id="job-8", rank=1)
print(run.run_dir, run.keeps_liveness, flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_a_run_a_rank_made_that_rank_0_never_opened_is_still_told(store: Path, children, end: str):
    """Rank 0 died loading its data; the rank that made the run writes it."""
    process = children(store, RANK_1_ONLY, env={"KIVREL_HEARTBEAT_SECONDS": "0.05"})
    folder, keeps = process.stdout.readline().split()
    run_dir = Path(folder)
    assert keeps == "True" and read_writer(os.fsencode(run_dir)).rank == 1
    process.send_signal(getattr(signal, end))
    process.wait(timeout=600)
    if end == "SIGTERM":
        assert status(run_dir)[0] == 5
    else:  # its heartbeat stopped, which tells it
        assert status(run_dir) == (1, None) and kivrel.end_dead_runs(store) == [str(run_dir)]
        assert status(run_dir)[0] == 5


FORKS = """
import gc, multiprocessing
run = kivrel.start_run(store, "forks", "parent")
def child():
    global run
    run.log_metric("from_child", 1.0)
    del run  # the child's copy goes
    gc.collect()
multiprocessing.get_context("fork").Process(target=child).start()
multiprocessing.active_children()[0].join()
pid = os.fork()
if pid == 0:
    del run  # a plain fork's copy, dropped, and the child ends normally
    gc.collect()
    sys.exit(0)
os.waitpid(pid, 0)
print(run.run_dir, run.status, flush=True)
time.sleep(600)
"""


def test_a_forked_childs_copy_of_a_run_ends_nothing_of_the_parents(store: Path, children):
    process = children(store, FORKS)
    folder, shown = process.stdout.readline().split()
    run_dir = Path(folder)
    assert shown == "RUNNING" and status(run_dir) == (1, None)
    assert read_writer(os.fsencode(run_dir)).pid == process.pid  # the parent's heartbeat, still there
    assert (run_dir / "metrics" / "from_child").exists()  # values a child logs are in the run
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=600)
    assert status(run_dir)[0] == 5


@pytest.mark.parametrize("content", ["", "host: node17\nboot_id: x\npid: 12", "\x00\xff garbage"])
def test_a_writer_file_that_is_no_writer_file_is_judged_by_its_time(store: Path, content: str):
    run = kivrel.start_run(store, "broken", "r")
    writer = Path(run.run_dir) / ".kivrel" / "writer"
    run.end()
    meta = Path(run.run_dir) / "meta.yaml"
    meta.write_text(meta.read_text().replace("status: 3", "status: 1"))  # left RUNNING, as a writer that died
    writer.write_bytes(content.encode("latin-1"))
    long_ago = time.time() - 3600
    os.utime(writer, (long_ago, long_ago))
    file = read_writer(os.fsencode(run.run_dir))
    assert not file.complete and "judged by the file's time alone" in file.problem
    first = judge_writer(file, dead_after=120, now_ms=time.time_ns() // 1_000_000)
    assert (first.state, first.by_pid, first.look_again) == ("alive", False, True)  # once more, a beat later
    later = judge_writer(file, dead_after=120, seen=first.seen, now_ms=first.seen[1] + first.look_again_after_ms)
    assert later.state == "dead" and later.last_heartbeat_ms == int(long_ago * 1000)


HOUR = 3_600_000
NOW = 1_800_000_000_000


def other_host(heartbeat_ms: int, **fields) -> WriterFile:
    return WriterFile(host="another-node", boot_id="b", pid_namespace="pid:[1]", heartbeat_ms=heartbeat_ms, **fields)


@pytest.mark.parametrize("case, file, looks, state", [
    # A writer of another host is judged by its heartbeat, as this reader's
    # clock measures the silence from the look that first saw it.
    ("fresh", other_host(NOW - 3_000), [0], "alive"),
    ("old by its time, one look", other_host(NOW - 600_000), [0], "alive"),
    ("old by its time, the same a few beats later", other_host(NOW - 600_000), [0, 12_000], "dead"),
    ("its clock an hour ahead, dead", other_host(NOW + HOUR), [0, 60_000], "alive"),
    ("its clock an hour ahead, dead, watched two minutes", other_host(NOW + HOUR), [0, 60_000, 121_000], "dead"),
    ("stalled: beating, nothing logged for ten minutes",
     other_host(NOW - 1_000, progress_ms=NOW - 601_000, longest_gap_ms=2_000), [0], "stalled"),
    ("a slow rhythm: a gap of five minutes is its own",
     other_host(NOW - 1_000, progress_ms=NOW - 601_000, longest_gap_ms=200_000), [0], "alive"),
    ("no rhythm yet (nothing logged twice): never stalled",
     other_host(NOW - 1_000, progress_ms=NOW - 601_000, longest_gap_ms=0), [0], "alive"),
])
def test_a_writer_is_judged_as_a_correct_clock_would(case: str, file: WriterFile, looks: list[int], state: str):
    seen = None
    for offset in looks:
        judged = judge_writer(file, dead_after=120, seen=seen, now_ms=NOW + offset)
        seen = judged.seen
    assert judged.state == state, (case, judged.why)


def test_a_live_writer_whose_clock_lags_an_hour_is_never_dead():
    seen = None
    for look in range(5):
        beat = NOW - HOUR + look * 20_000  # an hour behind, and beating
        judged = judge_writer(other_host(beat), dead_after=120, seen=seen, now_ms=NOW + look * 20_000)
        seen = judged.seen
        assert judged.state == "alive", judged.why


def test_system_metrics_are_mlflows_and_plausible(store: Path):
    psutil = pytest.importorskip("psutil")
    run = kivrel.start_run(store, "system", log_system_metrics=True, system_metrics_interval=0.05)
    metrics = Path(run.run_dir) / "metrics" / "system"
    wait_for(lambda: (metrics / "cpu_utilization_percentage").exists()
             and len((metrics / "cpu_utilization_percentage").read_text().splitlines()) >= 3, "three samples")
    used = psutil.virtual_memory().used / 1e6  # what MLflow's own monitor logs
    run.end()
    names = sorted(p.name for p in metrics.iterdir())
    assert names == ["cpu_utilization_percentage", "disk_available_megabytes", "disk_usage_megabytes",
                     "disk_usage_percentage", "network_receive_megabytes", "network_transmit_megabytes",
                     "system_memory_usage_megabytes", "system_memory_usage_percentage"]  # no GPU here

    def values(name: str) -> list[float]:
        return [float(line.split()[1]) for line in (metrics / name).read_text().splitlines()]
    for name in ("cpu_utilization_percentage", "system_memory_usage_percentage", "disk_usage_percentage"):
        assert all(0 <= v <= 100 for v in values(name)), name
    # As psutil computes it (total less available), within what the machine
    # did between the samples and psutil's look.
    assert abs(values("system_memory_usage_megabytes")[-1] - used) < 0.05 * psutil.virtual_memory().total / 1e6
    assert [int(line.split()[2]) for line in (metrics / "disk_usage_megabytes").read_text().splitlines()] == \
        list(range(len(values("disk_usage_megabytes"))))  # steps 0, 1, 2, ...

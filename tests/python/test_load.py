"""Many processes at once: metric lines never torn or interleaved, runs
never mixed up."""

import os
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest
import yaml

from kivrel_cpp import LocalLogger, get_experiments

from store_tree import run_dirs
from together import AT_THE_GATE, forked_at_the_gate, gate_in, open_the_gate

pytestmark = pytest.mark.end_to_end

WRITERS = 16
LINES_EACH = 10_000
LINE = re.compile(rb"\d+000 (-?\d+\.\d{6}) (-?\d+)\n")


def test_many_writers_append_whole_lines_to_one_metric_file(store: Path, tmp_path: Path):
    # Each writer has its own run; every run's metric file is a link to one
    # file, so all lines meet there, as in a shared-file stress.
    shared = tmp_path / "shared-metric"
    shared.touch()
    loggers = [LocalLogger(str(store), "load", f"writer-{w}", "s") for w in range(WRITERS)]
    for run in run_dirs(store):
        (run / "metrics" / "loss").symlink_to(shared)
    gate = gate_in(tmp_path)
    children = []
    for writer, logger in enumerate(loggers):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                forked_at_the_gate(gate, str(writer))
                for i in range(LINES_EACH):
                    logger.log_metric("loss", i + 0.25, writer * LINES_EACH + i)
            except BaseException:
                code = 1
            finally:
                os._exit(code)
        children.append(pid)
    open_the_gate(gate, WRITERS)
    assert [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children] == [0] * WRITERS

    data = shared.read_bytes()
    lines = data.splitlines(keepends=True)
    assert len(lines) == WRITERS * LINES_EACH
    steps_by_writer = defaultdict(list)
    for line in lines:
        match = LINE.fullmatch(line)
        assert match, f"torn or interleaved line: {line!r}"
        step = int(match[2])
        writer, i = divmod(step, LINES_EACH)
        assert match[1] == f"{i + 0.25:f}".encode()
        steps_by_writer[writer].append(i)
    # Every line of every writer, each writer's in its own order.
    assert {w: s for w, s in steps_by_writer.items()} == {w: list(range(LINES_EACH)) for w in range(WRITERS)}


OPEN_RUNS = AT_THE_GATE + """
import sys
from kivrel_cpp import LocalLogger
store, experiment, worker, gate = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
at_the_gate(gate, worker)
for n in range(3):
    logger = LocalLogger(store, experiment, f"{worker}-{n}", f"source-{worker}-{n}")
    logger.log_param("worker", worker)
    logger.log_metric("n", n, n)
"""


def test_processes_opening_runs_at_the_same_instant_never_mix_them(store: Path, tmp_path: Path):
    workers = 32
    gate = gate_in(tmp_path)
    procs = []
    for w in range(workers):
        experiment = "shared-new" if w % 2 == 0 else f"own-{w}"
        procs.append(subprocess.Popen([sys.executable, "-c", OPEN_RUNS, str(store), experiment, str(w), str(gate)]))
    open_the_gate(gate, workers, procs)
    assert [p.wait(timeout=1200) for p in procs] == [0] * workers

    runs = run_dirs(store)
    assert len(runs) == len({r.name for r in runs}) == workers * 3
    listing = get_experiments(str(store))
    seen = set()
    for run in runs:
        assert sorted(p.name for p in run.iterdir()) == ["artifacts", "meta.yaml", "metrics", "params", "tags"]
        meta = yaml.safe_load((run / "meta.yaml").read_text())
        name = meta["run_name"]
        worker, n = name.split("-")
        tags = {p.name: p.read_text() for p in (run / "tags").iterdir()}
        assert tags == {"mlflow.runName": name, "mlflow.source.git.commit": "unknown",
                        "mlflow.source.name": f"source-{name}", "mlflow.source.type": "LOCAL", "mlflow.user": "cpp"}
        assert (run / "params" / "worker").read_text() == worker
        assert (run / "metrics" / "n").read_text().split(" ")[1:] == [f"{int(n):f}", f"{n}\n"]
        assert meta["run_id"] == run.name and meta["experiment_id"] == run.parent.name
        expected = "shared-new" if int(worker) % 2 == 0 else f"own-{worker}"
        assert listing[run.parent.name] == expected
        seen.add(name)
    assert seen == {f"{w}-{n}" for w in range(workers) for n in range(3)}


# Rewrites until the reader has read enough, or a count is reached.
REWRITE = """
import os, sys
from kivrel_cpp import LocalLogger
store, done = sys.argv[1], sys.argv[2]
logger = LocalLogger(store, "rewrites", "run", "s")
values = ["a" * 3000 + "|first", "b" * 5000 + "|second"]
logger.log_param("lr", values[0])
logger.add_tag("note", values[0])
print(flush=True)  # the files exist: the reader may start
n = 0
while n < 200_000 and not (n % 100 == 0 and os.path.exists(done)):
    n += 1
    logger.log_param("lr", values[n % 2])
    logger.add_tag("note", values[n % 2])
print(n)
"""


def test_a_reader_sees_the_old_value_or_the_new_one_never_a_part(store: Path, tmp_path: Path):
    # MLflow's UI, `mlflow server` or kivrel-sync read params and tags while
    # a training job rewrites them.
    done = tmp_path / "reads done"
    with subprocess.Popen([sys.executable, "-c", REWRITE, str(store), str(done)],
                          stdout=subprocess.PIPE, text=True) as writer:
        assert writer.stdout.readline() == "\n"
        (run,) = run_dirs(store)
        expected = {"a" * 3000 + "|first", "b" * 5000 + "|second"}
        reads, seen = 0, set()
        try:
            while writer.poll() is None and (reads < 20_000 or seen != expected):
                for path in (run / "params" / "lr", run / "tags" / "note"):
                    value = path.read_text()
                    assert value in expected, f"{path.name}: {len(value)} bytes, {value[:20]!r}...{value[-20:]!r}"
                    seen.add(value)
                    reads += 1
            done.touch()
            writer.wait(timeout=600)
        finally:
            writer.kill()
        rewrites = int(writer.stdout.read())
        assert writer.returncode == 0
    assert rewrites > 100 and reads > 100
    assert seen == expected, "the reader met both values"
    assert not list(run.rglob(".kivrel-*")), "no temporary file is left"

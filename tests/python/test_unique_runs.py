"""Run ids never clash: not between processes started in the same second,
not between a forked child and its parent, not after the host reseeds the C
generator. A clash would put two runs into one directory."""

import ctypes
import os
import subprocess
import sys
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger

from store_tree import run_dirs
from together import AT_THE_GATE, gate_in, open_the_gate

pytestmark = pytest.mark.end_to_end

# All open their run at one instant, well within one second.
OPEN_AT_ONCE = AT_THE_GATE + """
import sys
from kivrel_cpp import LocalLogger
at_the_gate(sys.argv[2], sys.argv[3])
LocalLogger(sys.argv[1], "sweep", "worker", "sweep.py")
"""


def test_processes_started_at_the_same_instant_get_distinct_runs(store: Path, tmp_path: Path):
    workers = 24
    gate = gate_in(tmp_path)
    procs = [
        subprocess.Popen([sys.executable, "-c", OPEN_AT_ONCE, str(store), str(gate), str(w)])
        for w in range(workers)
    ]
    open_the_gate(gate, workers, procs)
    assert [p.wait(timeout=600) for p in procs] == [0] * workers
    runs = run_dirs(store)
    assert len({r.name for r in runs}) == len(runs) == workers
    for run in runs:
        assert len(list((run / "tags").iterdir())) == 5


def test_a_forked_child_and_its_parent_get_distinct_runs(store: Path):
    LocalLogger(str(store), "fork", "before", "s")
    pid = os.fork()
    if pid == 0:
        try:
            LocalLogger(str(store), "fork", "child", "s")
        finally:
            os._exit(0)
    LocalLogger(str(store), "fork", "parent", "s")
    os.waitpid(pid, 0)
    runs = run_dirs(store)
    assert len(runs) == 3
    names = sorted((r / "tags" / "mlflow.runName").read_text() for r in runs)
    assert names == ["before", "child", "parent"]


def test_reseeding_the_c_generator_does_not_repeat_runs(store: Path):
    libc = ctypes.CDLL(None)
    libc.srand(1)
    LocalLogger(str(store), "seeded", "first", "s")
    libc.srand(1)
    LocalLogger(str(store), "seeded", "second", "s")
    assert len(run_dirs(store)) == 2

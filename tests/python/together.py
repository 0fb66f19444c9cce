"""Processes that begin their work at one instant, on a machine of any
speed: each says it is ready, then waits at a gate that opens once all are.
A start at a fixed time ahead instead loses its point when starting them
takes longer than that."""

import os
import subprocess
import time
from pathlib import Path

# For the children's programs: at_the_gate(gate, name) before the work.
AT_THE_GATE = """
import os, time
def at_the_gate(gate, name):
    open(os.path.join(gate, "ready-" + name), "w").close()
    while not os.path.exists(os.path.join(gate, "open")):
        time.sleep(0.0005)
"""


def open_the_gate(gate: Path, count: int, processes: list[subprocess.Popen] = (), deadline: float = 600) -> None:
    """Waits until `count` children are ready (any of `processes` that ends
    first fails the wait), then opens the gate for all of them at once."""
    ends = time.monotonic() + deadline
    while len(list(gate.glob("ready-*"))) < count:
        assert all(process.poll() is None for process in processes), "a child ended before the gate opened"
        assert time.monotonic() < ends, f"{len(list(gate.glob('ready-*')))} of {count} children became ready"
        time.sleep(0.005)
    (gate / "open").touch()


def gate_in(folder: Path) -> Path:
    gate = folder / "gate"
    gate.mkdir()
    return gate


def forked_at_the_gate(gate: Path, name: str) -> None:
    """at_the_gate for a forked child of the test process itself."""
    (gate / f"ready-{name}").touch()
    while not os.path.exists(gate / "open"):
        time.sleep(0.0005)

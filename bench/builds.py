"""log_metric from the two builds of the module side by side: the system
compiler's (`pip install .`) and the release wheel's (zig, libc++ linked in,
glibc 2.17). Each runs in a child process of its own that imports the
module from the folder given, in interleaved rounds; callgrind counts the
instructions per call, which the shared machine's wall clock can't resolve."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

CALLS = """
import sys, tempfile, time
sys.path.insert(0, sys.argv[1])
import kivrel_cpp
assert kivrel_cpp.__file__.startswith(sys.argv[1]), kivrel_cpp.__file__
calls = int(sys.argv[2])
with tempfile.TemporaryDirectory() as store:
    log_metric = kivrel_cpp.LocalLogger(store, "bench", "builds", "bench").log_metric
    start = time.perf_counter_ns()
    for i in range(calls):
        log_metric("loss", 0.5 * i, i)
    print((time.perf_counter_ns() - start) / calls)
"""


def module_folder_of_wheel(wheel: Path, into: Path) -> Path:
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.startswith("kivrel_cpp.") and n.endswith(".so")]
        archive.extract(name, into)
    return into


def system_module_folder() -> Path:
    import kivrel_cpp

    return Path(kivrel_cpp.__file__).parent


def ns_per_call(folder: Path, calls: int) -> float:
    out = subprocess.run([sys.executable, "-c", CALLS, str(folder), str(calls)], check=True, capture_output=True,
                         text=True)
    return float(out.stdout)


def instructions_per_call(folder: Path) -> float | None:
    if shutil.which("valgrind") is None:
        return None
    # The interpreter's dict lookups depend on the string hash seed, which moves
    # a call by some 50 instructions from one process to the next; one seed for
    # every count keeps that out of the comparison.
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    totals = []
    with tempfile.TemporaryDirectory() as tmp:
        for calls in (2000, 12000):
            out = Path(tmp) / f"cg.{calls}"
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c",
                            CALLS, str(folder), str(calls)], check=True, capture_output=True, env=env)
            summary = next(line for line in out.read_text().splitlines() if line.startswith("summary:"))
            totals.append(int(summary.split()[1]))
    return (totals[1] - totals[0]) / 10000


def compare(wheel: Path, rounds: int, calls: int) -> dict[str, dict[str, float | None]]:
    with tempfile.TemporaryDirectory() as tmp:
        folders = {"system compiler (pip install .)": system_module_folder(),
                   "release wheel (manylinux2014)": module_folder_of_wheel(wheel, Path(tmp))}
        samples: dict[str, list[float]] = {name: [] for name in folders}
        for _ in range(rounds):
            for name, folder in folders.items():
                samples[name].append(ns_per_call(folder, calls))
        return {name: {"ns": statistics.median(samples[name]), "instructions": instructions_per_call(folder)}
                for name, folder in folders.items()}

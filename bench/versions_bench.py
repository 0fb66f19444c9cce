"""log_metric on every CPython a wheel is built for, against the native floor
(bench/limits/write_limit.c) in the same rounds: the same floor for every
version, so that what each interpreter and its module add is what differs.

Each interpreter given has its release wheel installed (kivrel, and on 3.12
kivrel_cpp too). Rounds interleave the floor and the interpreters; the table
shows medians. callgrind's instruction counts per call, which a shared
machine's clock can't resolve, come with them when valgrind is there.

Run: python bench/versions_bench.py PYTHON [PYTHON ...] [--rounds N] [--calls N]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

CALLS = r"""
import sys, time
which, store, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
if which == "kivrel":
    import kivrel
    run = kivrel.start_run(store, "bench", run_name="versions")
    log_metric = run.log_metric
else:
    import kivrel_cpp
    log_metric = kivrel_cpp.LocalLogger(store, "bench", "versions", "bench").log_metric
log_metric("loss", 0.5, 0)
start = time.perf_counter_ns()
for i in range(calls):
    log_metric("loss", 0.5 * i, i)
print((time.perf_counter_ns() - start) / calls)
if which == "kivrel":
    run.end()
"""


def version_of(python: str) -> str:
    return subprocess.run([python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"], check=True,
                          capture_output=True, text=True).stdout.strip()


def has_kivrel_cpp(python: str) -> bool:
    # The fixed module is CPython 3.12's alone; elsewhere its import refuses.
    return subprocess.run([python, "-c", "import kivrel_cpp"], capture_output=True).returncode == 0


def ns_per_call(python: str, which: str, store: Path, calls: int) -> float:
    out = subprocess.run([python, "-c", CALLS, which, str(store), str(calls)], check=True, capture_output=True,
                         text=True)
    return float(out.stdout.splitlines()[0])


# The floor writes at the depth of a run's metric file, <store>/<experiment
# id>/<run id>/metrics/<key>: the kernel's path walk is part of every call.
FLOOR_PATH = Path("e" * 32) / ("r" * 32) / "metrics" / "loss"


def floor_ns(binary: Path, store: Path, calls: int) -> float:
    path = store / FLOOR_PATH
    path.parent.mkdir(parents=True, exist_ok=True)
    out = subprocess.run([binary, "metric", path, str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def instructions_per_call(python: str, which: str, folder: Path) -> float | None:
    if shutil.which("valgrind") is None:
        return None
    env = {**os.environ, "PYTHONHASHSEED": "0"}  # dict lookups move with the hash seed
    totals = []
    for calls in (2000, 12000):
        out = folder / f"cg.{calls}"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", CALLS, which,
                        str(folder / f"store-cg-{calls}"), str(calls)], check=True, capture_output=True, env=env)
        summary = next(line for line in out.read_text().splitlines() if line.startswith("summary:"))
        totals.append(int(summary.split()[1]))
    return (totals[1] - totals[0]) / 10000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pythons", nargs="+", help="interpreters with the release wheel installed")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--json", type=Path, help="also write the figures here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("KIVREL_BENCH_DIR")) as tmp:
        tmp = Path(tmp)
        floor_binary = tmp / "write_limit"
        subprocess.run(["cc", "-O2", "-o", floor_binary, HERE / "limits" / "write_limit.c"], check=True)
        contenders = {}
        for python in args.pythons:
            version = version_of(python)
            contenders[f"kivrel, CPython {version}"] = (python, "kivrel")
            if has_kivrel_cpp(python):
                contenders[f"kivrel_cpp, CPython {version}"] = (python, "kivrel_cpp")
        samples: dict[str, list[float]] = {"native floor": [], **{name: [] for name in contenders}}
        for round_ in range(args.rounds):
            samples["native floor"].append(floor_ns(floor_binary, tmp / f"floor-{round_}", args.calls))
            for name, (python, which) in contenders.items():
                samples[name].append(ns_per_call(python, which, tmp / f"store-{round_}", args.calls))
        floor = statistics.median(samples["native floor"])
        rows = {name: {"ns": statistics.median(values), "x_floor": statistics.median(values) / floor,
                       "instructions": None if name == "native floor"
                       else instructions_per_call(*contenders[name], tmp)}
                for name, values in samples.items()}
    print(f"log_metric, {args.calls:,} calls, median of {args.rounds} interleaved rounds\n")
    print("| | ns per call | ns above the floor | × floor | instructions per call (callgrind) |")
    print("|---|---:|---:|---:|---:|")
    for name, row in rows.items():
        instructions = "" if row["instructions"] is None else f"{row['instructions']:,.0f}"
        print(f"| {name} | {row['ns']:,.0f} | {row['ns'] - floor:,.0f} | {row['x_floor']:.2f} | {instructions} |")
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

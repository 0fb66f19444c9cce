"""What a run's life costs beyond its values, each measured in a child
process of its own:

  a. a rewind: opening a run again with a resume step that takes half of a
     1,000,000-sample series out (wall time, median of 3);
  b. log_metric in a fresh run and in a run rewound as it opened
     (instructions per call, callgrind: the difference of 1,000 and 3,000
     calls, under one string hash seed);
  c. an idle watch round of kivrel-sync over 10,000 runs, all RUNNING with a
     live writer (each judged alive or stalled, a fixed --stall-after of
     120 s), against the same runs ended, which have no writer to judge
     (CPU seconds of the round, min of 3).

Prints the table and the targets (exit 1 if one is missed).
Run: scripts/run-bench --life   (--quick for a small smoke run)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REWIND = r"""
import sys, time, kivrel
store, samples = sys.argv[1], int(sys.argv[2])
run = kivrel.start_run(store, "rewind", run_id="0123456789abcdef0123456789abcdef")
run.log_metric("loss", 0.0, step=0)
run.end("KILLED")
path = f"{run.run_dir}/metrics/loss"
with open(path, "w") as file:  # the series a long training logged, as the run writes its lines
    file.write("".join(f"1767225600000 {1.0 / (step + 1)!r} {step}\n" for step in range(samples)))
start = time.perf_counter()
again = kivrel.start_run(store, "rewind", run_id="0123456789abcdef0123456789abcdef", resume_step=samples // 2 - 1)
print(time.perf_counter() - start)
assert sum(1 for _ in open(path)) == samples // 2
again.end()
"""

CALLS = r"""
import sys, kivrel
store, which, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
job = "0123456789abcdef0123456789abcdef"
if which == "rewound":
    first = kivrel.start_run(store, "calls", run_id=job)
    for step in range(100):
        first.log_metric("loss", 0.5, step)
    first.end("KILLED")
run = kivrel.start_run(store, "calls", run_id=job, resume_step=49 if which == "rewound" else None)
log = run.log_metric
for step in range(50, 50 + calls):
    log("loss", 0.5, step)
run.end()
"""

IDLE_ROUND = r"""
import resource, sys, threading
from kivrel_sync.round import SyncState, sync_round
from kivrel_sync.store import StoreReader
from kivrel_sync.target_uri import parse_target_uri
from kivrel_sync.targets.opening import open_target
from kivrel_sync.writers import LivenessRules
store, uri = sys.argv[1], sys.argv[2]
target = open_target(parse_target_uri(uri), 30, 8, False, store)
state = SyncState(StoreReader(store, LivenessRules(stall_after=120.0)))
sync_round(state, target, 8, threading.Event(), "bench")
before = resource.getrusage(resource.RUSAGE_SELF)
result = sync_round(state, target, 8, threading.Event(), "bench")
after = resource.getrusage(resource.RUSAGE_SELF)
print(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, result.counts.writes)
"""

# Runs made as a sweep's trials are; with "running", each left RUNNING with
# a live writer: the writer files of the one run this process keeps open,
# copied into every run (a writer of this host and pid namespace is judged
# by its pid, which lives while the rounds run). It then waits to be stopped.
MAKE_RUNS = r"""
import os, re, shutil, sys, time
import kivrel
store, runs, running = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "running"
live = kivrel.start_run(store, "writer", "live")
dirs = []
for r in range(runs):
    with kivrel.start_run(store, "sweep", f"trial {r}") as run:
        run.log_param("lr", str(0.0001 * (r + 1)))
        run.set_tag("trial", str(r))
        run.log_metrics({f"m{m}": 0.5 for m in range(10)}, step=0)
    dirs.append(run.run_dir)
if running:
    for run_dir in dirs:
        meta = os.path.join(run_dir, "meta.yaml")
        text = open(meta).read()
        text = re.sub(r"end_time: .*", "end_time: null", re.sub(r"status: .*", "status: 1", text))
        open(meta, "w").write(text)
        for name in ("writer", "progress"):
            shutil.copyfile(os.path.join(live.run_dir, ".kivrel", name), os.path.join(run_dir, ".kivrel", name))
past = time.time() - 60
for run_dir in dirs:
    for root, _, files in os.walk(run_dir):
        for name in files:
            os.utime(os.path.join(root, name), (past, past))
print("made", flush=True)
sys.stdin.read()
live.end()
"""


def child(script: str, *args, env: dict | None = None) -> str:
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                            env={**os.environ, **(env or {})})
    if result.returncode != 0:
        raise SystemExit(f"a benchmark child failed:\n{result.stderr[-3000:]}")
    return result.stdout


def instructions(folder: Path, which: str) -> float | None:
    if shutil.which("valgrind") is None:
        return None
    counts = []
    for calls in (1000, 3000):
        out = folder / f"callgrind-{which}-{calls}"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", CALLS,
                        str(folder / f"calls-{which}-{calls}"), which, str(calls)],
                       capture_output=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        summary = next(line for line in out.read_text().splitlines() if line.startswith("summary:"))
        counts.append(int(summary.split()[1]))
    return (counts[1] - counts[0]) / 2000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    options = parser.parse_args()
    samples, runs = (100_000, 500) if options.quick else (1_000_000, 10_000)
    with tempfile.TemporaryDirectory(prefix="kivrel-life-bench-") as scratch:
        folder = Path(scratch)
        rewinds = sorted(float(child(REWIND, folder / f"rewind-{n}", samples)) for n in range(3))
        fresh, rewound = instructions(folder, "fresh"), instructions(folder, "rewound")
        idle = {}
        for kind in ("ended", "running"):
            store = folder / f"{kind}-store"
            # The runs' writer is this child, which must live through the
            # rounds: it makes the runs, then waits to be stopped.
            maker = subprocess.Popen([sys.executable, "-c", MAKE_RUNS, store, str(runs), kind],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                if maker.stdout.readline().strip() != "made":
                    raise SystemExit("making the runs failed")
                uri = f"sqlite:///{folder / f'{kind}.db'}"
                subprocess.run([sys.executable, "-m", "kivrel_sync", store, "--to", uri, "--stall-after", "120"],
                               capture_output=True, check=True)
                idle[kind] = min(float(child(IDLE_ROUND, store, uri).split()[0]) for _ in range(3))
            finally:
                maker.stdin.close()
                maker.wait(timeout=600)
    median = rewinds[1]
    rows = [
        (f"rewind of a {samples:,}-sample series by half, s", f"{median:.3f}", median < 1.0, "< 1"),
        ("log_metric in a fresh run, instructions", "n/a" if fresh is None else f"{fresh:,.0f}", True, ""),
        ("log_metric after a rewind, instructions", "n/a" if rewound is None else f"{rewound:,.0f}",
         fresh is None or rewound <= fresh * 1.01, "≤ 1.01 × fresh"),
        (f"idle watch round, {runs:,} ended runs, CPU s", f"{idle['ended']:.3f}", True, ""),
        (f"idle watch round, {runs:,} running runs judged, CPU s", f"{idle['running']:.3f}",
         idle["running"] < 1.0, "< 1"),
    ]
    print("| measure | value | target |\n|---|---|---|")
    for name, value, _, target in rows:
        print(f"| {name} | {value} | {target} |")
    missed = [name for name, _, met, _ in rows if not met]
    for name in missed:
        print(f"target missed: {name}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

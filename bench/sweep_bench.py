"""kivrel-sync on a realistic sweep: 10,000 runs of 10 metric keys x 10
samples, 5 params and 2 tags each (the shape of a hyperparameter search),
with --jobs 8:

  a. the first sync into a new SQLite file and straight into PostgreSQL:
     the whole command's wall time, and the cores it kept busy (user plus
     system time over wall time);
  b. a one-shot sync of the unchanged store, above MLflow's import;
  c. an idle round of a watch (in-process, rounds of one state once the
     store is synced): its CPU time, user plus system, not only its wall
     time; of the sweep a minute after it ended, when every run is scanned
     each round, and an hour after, when its runs are quiet (no file changed
     for five minutes) and a watch scans them a share a round;
  d. the first sync's peak resident memory at 30,000 runs (into SQLite).

Prints the table and the targets (exit 1 if one is missed).
Run: scripts/run-bench --sweep   (--quick: 1,000 runs, 3,000 for memory)."""

import argparse
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # the peers the tests start
sys.path.insert(0, str(ROOT / "bench"))

import report  # noqa: E402
from database_floor import postgres_floor, sqlite_floor  # noqa: E402
from peers import postgres_cluster  # noqa: E402
from sync_bench import date_back  # noqa: E402

import kivrel_cpp  # noqa: E402

SYNC = [sys.executable, "-m", "kivrel_sync"]
KEYS, SAMPLES, PARAMS, TAGS = 10, 10, 5, 2


def make_sweep(store: Path, runs: int) -> None:
    for r in range(runs):
        logger = kivrel_cpp.LocalLogger(str(store), "sweep", f"trial {r}", "sweep.py")
        for p in range(PARAMS):
            logger.log_param(f"param_{p}", str(r * 0.001 + p))
        for t in range(TAGS):
            logger.add_tag(f"tag_{t}", f"value {r % 7}")
        for step in range(SAMPLES):
            for k in range(KEYS):
                logger.log_metric(f"metric_{k}", 1.0 / (step + k + 1), step)
    date_back(store)


def command(*args) -> dict:
    """The command, timed: wall seconds, CPU seconds, peak RSS (MiB)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    result = subprocess.run([*SYNC, *map(str, args)], capture_output=True, text=True, timeout=3600)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        raise SystemExit(f"kivrel-sync {' '.join(map(str, args))} ended with {result.returncode}:\n{result.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # ru_maxrss of the children is the largest of them: each command is measured in a fresh process below.
    return {"wall": wall, "cpu": cpu, "rss_mib": after.ru_maxrss / 1024}


def peak_rss_mib(*args) -> tuple[float, float]:
    """The peak RSS of one command alone (a process of its own, so that no
    earlier child's figure stands for it), and its wall time (s)."""
    code = ("import resource, subprocess, sys, time; started = time.perf_counter(); "
            "subprocess.run(sys.argv[1:], check=True, capture_output=True); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, time.perf_counter() - started)")
    out = subprocess.run([sys.executable, "-c", code, *SYNC, *map(str, args)], capture_output=True, text=True,
                         check=True, timeout=3600)
    rss, wall = out.stdout.split()
    return int(rss) / 1024, float(wall)


def mlflow_import_seconds() -> float:
    best = None
    for _ in range(3):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import mlflow"], check=True)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def idle_round_cpu(store: Path, uri: str, rounds: int = 5) -> tuple[float, float]:
    """(CPU seconds, wall seconds) of an idle round of a watch, in-process."""
    from kivrel_sync import engine
    from kivrel_sync.redaction import Scrubber
    from kivrel_sync.report import Reporter

    stop, result = threading.Event(), engine.SyncResult()
    timings: list[tuple[float, float]] = []
    options = engine.SyncOptions(jobs=8)
    thread = threading.Thread(target=engine.watch, args=(str(store), uri, 0.001, options, stop,
                                                        Reporter(Scrubber.from_environment())),
                              kwargs={"result": result}, daemon=True)
    thread.start()
    while result.rounds_done < 2:  # the first round settles what it finds
        time.sleep(0.001)
    for _ in range(rounds):
        done = result.rounds_done
        cpu, wall = time.process_time(), time.perf_counter()
        while result.rounds_done == done:
            time.sleep(0.0005)
        timings.append((time.process_time() - cpu, time.perf_counter() - wall))
    stop.set()
    thread.join()
    return min(timings)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    runs, memory_runs = (1_000, 3_000) if args.quick else (10_000, 30_000)
    rows, targets = [], []
    with tempfile.TemporaryDirectory() as scratch, postgres_cluster() as postgres:
        tmp = Path(scratch)
        store = tmp / "sweep" / "mlruns"
        print(f"making a sweep of {runs:,} runs...", file=sys.stderr)
        make_sweep(store, runs)
        sqlite = f"sqlite:///{tmp / 'sweep.db'}"
        postgresql = postgres.create_database("sweep")
        first = {
            "into a new SQLite file": command(store, "--to", sqlite, "--jobs", "8"),
            "straight into PostgreSQL": command(store, "--to", postgresql, "--jobs", "8"),
        }
        for name, figures in first.items():
            rows.append([f"first sync {name}", f"{figures['wall']:.1f}", f"{figures['cpu']:.1f}",
                         f"{figures['cpu'] / figures['wall']:.2f}"])
            targets.append((f"first sync {name}, {runs:,} runs (s)", figures["wall"], 60.0 * runs / 10_000))
        # Against the floor: the same rows by the database's fastest path,
        # the first sync less the command's fixed cost (an unchanged re-sync:
        # its import and its scan of the store).
        floors = {"into a new SQLite file": (sqlite, sqlite_floor(tmp / "sweep.db", tmp / "floor.db"),
                                             "one executemany a table"),
                  "straight into PostgreSQL": (postgresql, postgres_floor(postgres, "sweep", "floor"), "COPY")}
        for name, (uri, floor, how) in floors.items():
            fixed = min(command(store, "--to", uri, "--jobs", "8")["wall"] for _ in range(2))
            ratio = (first[name]["wall"] - fixed) / floor
            rows.append([f"  floor {name}: the same rows by {how}, one transaction", f"{floor:.1f}", "", ""])
            rows.append([f"  first sync {name} less an unchanged re-sync ({fixed:.1f} s), over the floor",
                         f"{ratio:.2f}x", "", ""])
            targets.append((f"first sync {name} less its fixed cost, over the floor", ratio, 2.0))
        unchanged = min(command(store, "--to", sqlite, "--jobs", "8")["wall"] for _ in range(3))
        above = unchanged - mlflow_import_seconds()
        rows.append(["one-shot sync, unchanged (above MLflow's import)", f"{above:.2f}", "", ""])
        targets.append(("unchanged one-shot sync above MLflow's import (s)", above, 2.0))
        cpu, wall = idle_round_cpu(store, sqlite)
        rows.append(["idle watch round, a minute after the sweep", f"{wall:.3f}", f"{cpu:.3f}", f"{cpu / wall:.2f}"])
        date_back(store, 3600)
        cpu, wall = idle_round_cpu(store, sqlite)
        rows.append(["idle watch round, an hour after the sweep", f"{wall:.3f}", f"{cpu:.3f}", f"{cpu / wall:.2f}"])
        targets.append((f"idle watch round at {runs:,} runs, an hour after the sweep (CPU s)", cpu,
                        0.3 * runs / 10_000))
        print(f"making a sweep of {memory_runs:,} runs...", file=sys.stderr)
        big = tmp / "big" / "mlruns"
        make_sweep(big, memory_runs)
        big_sqlite = f"sqlite:///{tmp / 'big.db'}"
        rss, wall = peak_rss_mib(big, "--to", big_sqlite, "--jobs", "8")
        rows.append([f"first sync's peak RSS at {memory_runs:,} runs (MiB)", f"{rss:.0f}", "", ""])
        targets.append((f"first-sync memory at {memory_runs:,} runs (MiB)", rss, 300.0))
        # The ratio at three times the runs: the cost grows with the rows.
        fixed = min(command(big, "--to", big_sqlite, "--jobs", "8")["wall"] for _ in range(2))
        floor = sqlite_floor(tmp / "big.db", tmp / "big-floor.db")
        ratio = (wall - fixed) / floor
        rows.append([f"first sync into a new SQLite file, {memory_runs:,} runs", f"{wall:.1f}", "", ""])
        rows.append(["  floor: the same rows by one executemany a table, one transaction", f"{floor:.1f}", "", ""])
        rows.append([f"  first sync less an unchanged re-sync ({fixed:.1f} s), over the floor", f"{ratio:.2f}x", "",
                     ""])
        targets.append((f"first sync into SQLite at {memory_runs:,} runs less its fixed cost, over the floor", ratio,
                        2.0))
    print(report.table(f"A realistic sweep ({runs:,} runs of {KEYS} keys x {SAMPLES} samples, {PARAMS} params, "
                       f"{TAGS} tags; --jobs 8)", ["", "wall s", "CPU s", "cores"], rows))
    missed = 0
    for name, value, limit in targets:
        met = value <= limit
        missed += not met
        print(f"{'met ' if met else 'MISSED'}  {name}: {value:.2f} (target <= {limit:g})")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

"""kivrel where each metadata call is a round trip (Lustre, GPFS, NFS): on
the tests' slow file system (tests/slowfs: each metadata call answered
after 0.5 ms, writes through the page cache, as a cluster client's) against
the local disk, in one run:

  a. log_metric, median and p99 of CALLS calls: kivrel.Run (its series kept
     open), kivrel_cpp's LocalLogger (an open, append and close a call, its
     fixed rule), MLflow's client on its file store, W&B offline;
  b. opening a run (median of 10);
  c. a small run's inodes: 5 params, 2 tags, 10 metrics;
  d. a checkpoint folder of 64 files logged by reference, against copied;
  e. kivrel-sync: the first sync of RUNS finished runs into SQLite (on the
     local disk), and a watch's idle round once they are sealed, every run
     due at once (the round's worst): wall time and the metadata calls the
     slow file system served.

Targets: kivrel.Run.log_metric on the slow file system within 2 times the
local disk's; an idle round within one metadata call a run, and a hundred
for the store's and its experiment's own; 64 files by reference within
1 ms on the local disk.
Run: scripts/run-bench --cluster   (--quick: 500 runs, fewer calls)."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"  # MLflow's file store, the layout kivrel writes

import report  # noqa: E402
from slow_file_system import slow_file_system  # noqa: E402

import kivrel  # noqa: E402
import kivrel_cpp  # noqa: E402

DELAY_US = 500


def spread(times_ns: list[int]) -> tuple[float, float]:
    ordered = sorted(times_ns)
    return ordered[len(ordered) // 2] / 1000, ordered[int(len(ordered) * 0.99)] / 1000


def timed(call, calls: int) -> list[int]:
    times = []
    for step in range(calls):
        begin = time.perf_counter_ns()
        call(step)
        times.append(time.perf_counter_ns() - begin)
    return times


def kivrel_run(store: Path, calls: int) -> dict:
    opens = []
    for _ in range(10):
        begin = time.perf_counter_ns()
        kivrel.start_run(store, "opened").end()
        opens.append(time.perf_counter_ns() - begin)
    run = kivrel.start_run(store, "timed")
    times = timed(lambda step: run.log_metric("loss", 0.5, step=step), calls)
    run.end()
    return {"log": spread(times), "open_ms": statistics.median(opens) / 1e6}


def local_logger(store: Path, calls: int) -> dict:
    logger = kivrel_cpp.LocalLogger(str(store), "timed", "run", "bench")
    return {"log": spread(timed(lambda step: logger.log_metric("loss", 0.5, step), calls))}


def mlflow_client(store: Path, calls: int) -> dict:
    from mlflow.tracking import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    experiment = client.create_experiment("timed")
    opens = []
    for _ in range(10):
        begin = time.perf_counter_ns()
        client.create_run(experiment)
        opens.append(time.perf_counter_ns() - begin)
    run_id = client.create_run(experiment).info.run_id
    times = timed(lambda step: client.log_metric(run_id, "loss", 0.5, step=step), calls)
    return {"log": spread(times), "open_ms": statistics.median(opens) / 1e6}


def wandb_offline(python: str | None, folder: Path, calls: int) -> dict | None:
    if not python:
        return None
    out = subprocess.run([python, str(ROOT / "bench" / "wandb_offline.py"), str(folder), str(calls)],
                         capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise SystemExit(f"W&B offline failed:\n{out.stderr}")
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    return {"log": spread(figures["times_ns"]), "open_ms": figures["open_s"] * 1000, "inodes": figures["inodes"]}


def inodes(folder: Path) -> int:
    """The folder's own and every file's and folder's below it."""
    return sum(1 + len(files) for _, _, files in os.walk(folder))


def small_run_inodes(store: Path) -> dict[str, int]:
    """The inodes of a finished run of 5 params, 2 tags and 10 metrics."""
    from mlflow.tracking import MlflowClient

    run = kivrel.start_run(store / "kivrel", "small")
    run.log_params({f"param_{p}": p for p in range(5)})
    run.set_tags({"a": "1", "b": "2"})
    run.log_metrics({f"metric_{k}": 0.5 for k in range(10)})
    run.end()
    logger = kivrel_cpp.LocalLogger(str(store / "kivrel_cpp"), "small", "run", "bench")
    for p in range(5):
        logger.log_param(f"param_{p}", str(p))
    logger.add_tag("a", "1")
    logger.add_tag("b", "2")
    for k in range(10):
        logger.log_metric(f"metric_{k}", 0.5, 0)
    run_dir = Path(run.run_dir)
    logger_dir = next(p for p in (store / "kivrel_cpp").glob("*/*") if (p / "meta.yaml").exists())
    client = MlflowClient(tracking_uri=(store / "mlflow").as_uri())
    mlflow_run = client.create_run(client.create_experiment("small"))
    for p in range(5):
        client.log_param(mlflow_run.info.run_id, f"param_{p}", p)
    client.set_tag(mlflow_run.info.run_id, "a", "1")
    client.set_tag(mlflow_run.info.run_id, "b", "2")
    for k in range(10):
        client.log_metric(mlflow_run.info.run_id, f"metric_{k}", 0.5)
    client.set_terminated(mlflow_run.info.run_id)
    mlflow_dir = next(p for p in (store / "mlflow").glob("*/*") if (p / "meta.yaml").exists() and p.name != "0")
    return {"kivrel.Run": inodes(run_dir), "kivrel_cpp": inodes(logger_dir), "MLflow": inodes(mlflow_dir)}


def references(folder: Path) -> dict[str, float]:
    """Milliseconds to log a 64-file checkpoint folder (8 MB) by reference,
    and copied, the median of 20."""
    checkpoint = folder / "checkpoint"
    checkpoint.mkdir(parents=True)
    for index in range(64):
        (checkpoint / f"shard-{index:02}.bin").write_bytes(os.urandom(128 << 10))
    run = kivrel.start_run(folder / "mlruns", "references")
    figures = {}
    for name, reference in (("by reference", True), ("copied", False)):
        times = []
        for attempt in range(20):
            begin = time.perf_counter_ns()
            run.log_artifacts(checkpoint, f"{name}/{attempt}", reference=reference)
            times.append(time.perf_counter_ns() - begin)
        figures[name] = statistics.median(times) / 1e6
    run.end()
    return figures


def make_finished_runs(store: Path, runs: int) -> None:
    for r in range(runs):
        with kivrel.start_run(store, "sweep", f"trial {r}") as run:
            run.log_params({f"param_{p}": r * 0.001 + p for p in range(5)})
            run.set_tags({"tag_0": f"value {r % 7}", "tag_1": "sweep"})
            for step in range(10):
                run.log_metrics({f"metric_{k}": 1.0 / (step + k + 1) for k in range(10)}, step=step)
    past = time.time_ns() - 3600 * 10**9  # an hour old: quiet
    for path in store.rglob("*"):
        if path.is_file():
            os.utime(path, ns=(past, past))


def sync_and_idle_round(store: Path, database: Path, calls_served=lambda: 0) -> dict:
    from kivrel_sync.round import SyncState, sync_round
    from kivrel_sync.store import QUIET_LOOK_NS, StoreReader
    from kivrel_sync.target_uri import parse_target_uri
    from kivrel_sync.targets.opening import open_target

    now = [10**12]
    state = SyncState(StoreReader(str(store), clock=lambda: now[0]))
    target = open_target(parse_target_uri(f"sqlite:///{database}"), 30, 8, False, str(store))
    rounds = []
    try:
        for _ in range(4):  # synced whole; scanned once more and sealed; idle, twice
            calls, begin = calls_served(), time.perf_counter()
            result = sync_round(state, target, 8, threading.Event(), "bench")
            rounds.append((time.perf_counter() - begin, calls_served() - calls))
            if result.problems:
                raise SystemExit(f"the sync met problems: {result.problems[:3]}")
            now[0] += QUIET_LOOK_NS  # every quiet run due each round
    finally:
        target.close()
    return {"first_s": rounds[0][0], "first_calls": rounds[0][1], "idle_s": min(r[0] for r in rounds[2:]),
            "idle_calls": max(r[1] for r in rounds[2:]), "looked": state.reader.looked}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--wandb-python", help="the Python of a venv with wandb (scripts/run-bench --cluster)")
    args = parser.parse_args()
    calls, runs = (500, 500) if args.quick else (2_000, 10_000)
    with tempfile.TemporaryDirectory() as scratch:
        tmp = Path(scratch)
        local, backing, mount = tmp / "local", tmp / "backing", tmp / "mount"
        print(f"making {runs:,} finished runs...", file=sys.stderr)
        make_finished_runs(backing / "sweep", runs)  # on the disk below, where they are quick to make
        shutil.copytree(backing / "sweep", local / "sweep", symlinks=True)
        figures: dict[str, dict] = {"local": {}, "slow": {}}
        with slow_file_system(backing, mount, delay_us=DELAY_US) as rig:
            for where, folder in (("local", local), ("slow", mount)):
                print(f"timing on the {where} file system...", file=sys.stderr)
                figures[where]["kivrel.Run"] = kivrel_run(folder / "kivrel", calls)
                figures[where]["kivrel_cpp"] = local_logger(folder / "kivrel_cpp", calls)
                figures[where]["MLflow's client"] = mlflow_client(folder / "mlflow", calls)
                wandb = wandb_offline(args.wandb_python, folder / "wandb", calls)
                if wandb:
                    figures[where]["W&B offline"] = wandb
                figures[where]["inodes"] = small_run_inodes(folder / "small")
                figures[where]["references"] = references(folder / "references")
                print(f"syncing {runs:,} runs from the {where} file system...", file=sys.stderr)
                figures[where]["sync"] = sync_and_idle_round(folder / "sweep", tmp / f"{where}.db",
                                                             rig.calls if where == "slow" else lambda: 0)
    return tell(figures, runs, calls)


def tell(figures: dict, runs: int, calls: int) -> int:
    local, slow = figures["local"], figures["slow"]
    rows = []
    for name in ("kivrel.Run", "kivrel_cpp", "MLflow's client", "W&B offline"):
        if name not in local:
            continue
        (l_median, l_p99), (s_median, s_p99) = local[name]["log"], slow[name]["log"]
        rows.append([f"log_metric, {name}", f"{l_median:,.1f} / {l_p99:,.1f}", f"{s_median:,.1f} / {s_p99:,.1f}",
                     f"{s_median / l_median:,.1f}"])
    for name in ("kivrel.Run", "MLflow's client", "W&B offline"):
        if name in local and "open_ms" in local[name]:
            rows.append([f"opening a run, {name} (ms)", f"{local[name]['open_ms']:,.2f}",
                         f"{slow[name]['open_ms']:,.2f}", f"{slow[name]['open_ms'] / local[name]['open_ms']:,.1f}"])
    for name, count in local["inodes"].items():
        rows.append([f"a small run's inodes, {name}", f"{count}", f"{slow['inodes'][name]}", ""])
    if "W&B offline" in local:
        rows.append(["a small run's inodes, W&B offline (its run folder)", f"{local['W&B offline']['inodes']}",
                     f"{slow['W&B offline']['inodes']}", ""])
    for name in ("by reference", "copied"):
        rows.append([f"64-file checkpoint (8 MB) {name} (ms)", f"{local['references'][name]:,.2f}",
                     f"{slow['references'][name]:,.2f}", ""])
    rows.append([f"first sync of {runs:,} finished runs into SQLite (s)", f"{local['sync']['first_s']:,.1f}",
                 f"{slow['sync']['first_s']:,.1f}", f"{slow['sync']['first_s'] / local['sync']['first_s']:,.1f}"])
    rows.append(["  its metadata calls", "", f"{slow['sync']['first_calls']:,}", ""])
    rows.append([f"idle watch round, all {runs:,} sealed runs due (s)", f"{local['sync']['idle_s']:,.2f}",
                 f"{slow['sync']['idle_s']:,.2f}", ""])
    rows.append([f"  its metadata calls (a run's: {slow['sync']['idle_calls'] / runs:.3f})", "",
                 f"{slow['sync']['idle_calls']:,}", ""])
    print(report.table(f"Local disk against a file system of {DELAY_US} us metadata calls (us: median / p99 of "
                       f"{calls:,} calls, unless said)", ["", "local disk", "slow file system", "×"], rows))
    ratio = slow["kivrel.Run"]["log"][0] / local["kivrel.Run"]["log"][0]
    checks = [("kivrel.Run.log_metric, slow over local (median)", ratio, 2.0, ratio <= 2.0),
              # One a run, and up to a hundred for the store's and its
              # experiment's own (their listings, meta.yaml and tags).
              ("idle round's metadata calls a run", slow["sync"]["idle_calls"] / runs, (runs + 100) / runs,
               slow["sync"]["idle_calls"] <= runs + 100),
              ("64 files by reference, local (ms)", local["references"]["by reference"], 1.0,
               local["references"]["by reference"] <= 1.0)]
    missed = 0
    for name, value, target, met in checks:
        missed += not met
        print(f"{'met ' if met else 'MISSED'}  {name}: {value:,.3f} (target <= {target:.3g})")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

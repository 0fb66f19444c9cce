"""kivrel-sync against the other ways into a team's database, side by side in
one run, on the same PostgreSQL and `mlflow server` (8 workers):

  a. kivrel-sync --jobs 8: 100 runs x 10,000 samples into the server;
  b. a serial copy through MlflowClient: log_batch of 1,000 samples, one run
     at a time (25 of the runs, the same samples); and the same requests from
     one process per core, the 100 runs shared among them: the server's own
     limit;
  c. into SQLite, side by side on one store (an MLflow-made experiment of 25
     runs x 10,000 samples, since migrate-filestore takes no other): mlflow
     migrate-filestore, MLflow's own one-shot copy, against kivrel-sync
     --to sqlite:///;
  c'. kivrel-sync --jobs 8 straight into PostgreSQL, against the same through
     mlflow server;
  d. a second kivrel-sync of the unchanged store: its time, and the rows the
     database inserted, updated or deleted meanwhile (none may be);
  e. kivrel-sync's peak resident memory for one metric file of 10,000 and of
     1,000,000 samples;
  f. a sweep: 10,000 runs of 10 samples, 1 param and 1 tag each, synced first
     into a new SQLite file, straight into PostgreSQL and through mlflow
     server with --jobs 8, beside the serial copy (MlflowClient, a run at a
     time, on 500 of the runs);
  g. what a sync costs when nothing changed, at 100, 1,000 and 10,000 runs of
     10 metric files: a one-shot sync of the unchanged store (the whole
     command, and the part above importing MLflow), and an idle round of a
     watch (in-process, the second round of one state).

Prints the table and the targets (exit 1 if one is missed) and, unless
--quick, writes docs/sync_benchmark.json and the figures in docs/benchmark.md.
Run: scripts/run-bench --sync   (--quick for a small smoke run)."""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # the peers the tests start
sys.path.insert(0, str(ROOT / "bench"))

import report  # noqa: E402
from peers import mlflow_server, postgres_cluster  # noqa: E402

import kivrel_cpp  # noqa: E402

SYNC = [sys.executable, "-m", "kivrel_sync"]
FIGURES_BEGIN, FIGURES_END = "<!-- sync-benchmark:begin -->", "<!-- sync-benchmark:end -->"


def make_runs(store: Path, experiment: str, runs: int, samples: int) -> None:
    for r in range(runs):
        logger = kivrel_cpp.LocalLogger(str(store), experiment, f"run {r}", "bench")
        logger.log_param("run", str(r))
        for step in range(samples):
            logger.log_metric("loss", 1.0 / (step + 1), step)
    date_back(store)


def date_back(store: Path, seconds: float = 60) -> None:
    """The files' times moved back until the newest is `seconds` old, as a
    store stands once its runs ended a while ago: a sync records a run as synced whole only once its
    files are older than the file system's time resolution (else the next
    sync reads it again, and records it then)."""
    files = [path for path in store.rglob("*") if path.is_file()]
    times = [path.stat().st_mtime_ns for path in files]
    # Moved back together, so that the newest is that old and the files keep
    # the order they were written in, as a real store's do.
    shift = max(0, max(times, default=0) - (time.time_ns() - int(seconds * 1e9)))
    for path, mtime_ns in zip(files, times):
        os.utime(path, ns=(mtime_ns - shift, mtime_ns - shift))


def timed(command: list) -> tuple[float, subprocess.CompletedProcess]:
    start = time.perf_counter()
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{command[:4]} failed:\n{result.stdout}\n{result.stderr}")
    return elapsed, result


def copied_runs(store: Path) -> list[Path]:
    return sorted(p for e in store.iterdir() if e.is_dir() for p in e.iterdir() if (p / "metrics").is_dir())


def copy_runs(uri: str, experiment_id: str, run_dirs: list[str]) -> int:
    """The runs' samples through MlflowClient, a run after another,
    log_batch of 1,000 (the batch kivrel-sync sends); the samples sent."""
    from mlflow import MlflowClient
    from mlflow.entities import Metric

    client = MlflowClient(tracking_uri=uri)
    samples = 0
    for run_dir in map(Path, run_dirs):
        run_id = client.create_run(experiment_id, run_name=run_dir.name).info.run_id
        batch = []
        for line in open(run_dir / "metrics" / "loss"):
            timestamp, value, step = line.split()
            batch.append(Metric("loss", float(value), int(timestamp), int(step)))
            if len(batch) == 1000:
                client.log_batch(run_id, metrics=batch)
                samples, batch = samples + len(batch), []
        if batch:
            client.log_batch(run_id, metrics=batch)
            samples += len(batch)
    return samples


def serial_copy(store: Path, uri: str, runs: int) -> tuple[float, int]:
    """The plain way: MlflowClient, one run after another, log_batch of 1,000."""
    from mlflow import MlflowClient

    experiment_id = MlflowClient(tracking_uri=uri).create_experiment(f"serial copy {time.time_ns()}")
    start = time.perf_counter()
    samples = copy_runs(uri, experiment_id, [str(p) for p in copied_runs(store)[:runs]])
    return time.perf_counter() - start, samples


def parallel_copy(store: Path, uri: str, processes: int) -> tuple[float, int]:
    """The server's own limit: the same log-batch requests from MlflowClient
    in one process per core, each a share of the runs (processes started,
    and MLflow imported, before the clock starts)."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    from mlflow import MlflowClient

    experiment_id = MlflowClient(tracking_uri=uri).create_experiment(f"parallel copy {time.time_ns()}")
    run_dirs = [str(p) for p in copied_runs(store)]
    with ProcessPoolExecutor(processes, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(copy_runs, [uri] * processes, [experiment_id] * processes, [[]] * processes))  # warmed up
        start = time.perf_counter()
        samples = sum(pool.map(copy_runs, [uri] * processes, [experiment_id] * processes,
                               [run_dirs[i::processes] for i in range(processes)]))
        return time.perf_counter() - start, samples


def into_sqlite(folder: Path, runs: int, samples: int) -> tuple[float, float]:
    """Seconds for MLflow's own migration and for kivrel-sync, each into a new
    SQLite file, of one store: an experiment MLflow made (migrate-filestore
    takes no other) holding our runs."""
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    from mlflow import MlflowClient

    store = folder / "mlruns"
    MlflowClient(tracking_uri=store.as_uri()).create_experiment("theirs")
    make_runs(store, "theirs", runs, samples)
    migrated, _ = timed([sys.executable, "-m", "mlflow", "migrate-filestore", "--source", folder,
                         "--target", f"sqlite:///{folder / 'migrated.db'}"])
    synced, _ = timed([*SYNC, store, "--to", f"sqlite:///{folder / 'synced.db'}"])
    return migrated, synced


def ours_rate(figures: dict) -> float:
    return figures["kivrel-sync --jobs 8"]


def row_changes(uri: str) -> int:
    import psycopg

    time.sleep(1.5)  # PostgreSQL publishes its table statistics up to a second late
    with psycopg.connect(uri.replace("postgresql+psycopg", "postgresql")) as connection:
        return connection.execute(
            "SELECT sum(n_tup_ins + n_tup_upd + n_tup_del)::bigint FROM pg_stat_user_tables").fetchone()[0] or 0


PEAK_RSS = """
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, capture_output=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def peak_rss_kib(store: Path, uri: str) -> int:
    out = subprocess.run([sys.executable, "-c", PEAK_RSS, *SYNC, str(store), "--to", uri],
                         capture_output=True, text=True, check=True)
    return int(out.stdout)


def make_sweep(store: Path, runs: int, metrics: int = 1, samples: int = 10) -> None:
    for r in range(runs):
        logger = kivrel_cpp.LocalLogger(str(store), "sweep", f"trial {r}", "sweep.py")
        logger.log_param("lr", str(0.0001 * (r + 1)))
        logger.add_tag("trial", str(r))
        for m in range(metrics):
            for step in range(samples):
                logger.log_metric(f"m{m}" if metrics > 1 else "loss", 1.0 / (step + 1), step)
    date_back(store)


def serial_sweep(store: Path, uri: str, runs: int) -> float:
    """Runs per second of the plain way: per run, create_run, log_batch of its
    param, tag and samples, set_terminated."""
    os.environ["MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT"] = "true"
    from mlflow import MlflowClient
    from mlflow.entities import Metric, Param, RunTag

    client = MlflowClient(tracking_uri=uri)
    experiment_id = client.create_experiment(f"serial sweep {time.time_ns()}")
    run_dirs = sorted(p for e in store.iterdir() if e.is_dir() for p in e.iterdir() if (p / "metrics").is_dir())
    start = time.perf_counter()
    for run_dir in run_dirs[:runs]:
        run_id = client.create_run(experiment_id, run_name=run_dir.name).info.run_id
        metrics = [Metric("loss", float(v), int(t), int(s)) for t, v, s in
                   (line.split() for line in open(run_dir / "metrics" / "loss"))]
        client.log_batch(run_id, metrics=metrics, params=[Param("lr", (run_dir / "params" / "lr").read_text())],
                         tags=[RunTag("trial", (run_dir / "tags" / "trial").read_text())])
        client.set_terminated(run_id)
    return runs / (time.perf_counter() - start)


MLFLOW_IMPORT = [sys.executable, "-c", "import mlflow"]

IDLE_ROUND = """
import sys, threading, time
from kivrel_sync.round import SyncState, sync_round
from kivrel_sync.store import StoreReader
from kivrel_sync.target_uri import parse_target_uri
from kivrel_sync.targets.opening import open_target
store, uri = sys.argv[1], sys.argv[2]
target = open_target(parse_target_uri(uri), 30, 8, False, store)
state = SyncState(StoreReader(store))
sync_round(state, target, 8, threading.Event(), "bench")
start = time.perf_counter()
result = sync_round(state, target, 8, threading.Event(), "bench")
print(time.perf_counter() - start, result.counts.writes)
"""


def unchanged_costs(folder: Path, sizes: list[int]) -> dict:
    """Per store size: (one-shot command s, of it above MLflow's import, idle watch round s)."""
    costs = {}
    for size in sizes:
        store = folder / f"unchanged-{size}" / "mlruns"
        make_sweep(store, size, metrics=10)
        uri = f"sqlite:///{folder / f'unchanged-{size}.db'}"
        timed([*SYNC, store, "--to", uri, "--jobs", "8"])
        imports = min(timed(MLFLOW_IMPORT)[0] for _ in range(3))
        once = min(timed([*SYNC, store, "--to", uri, "--jobs", "8"])[0] for _ in range(3))
        idle = min(float(timed([sys.executable, "-c", IDLE_ROUND, store, uri])[1].stdout.split()[0])
                   for _ in range(3))
        costs[size] = (once, once - imports, idle)
    return costs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    runs, samples, serial_runs = (10, 2000, 5) if args.quick else (100, 10_000, 25)
    big = 100_000 if args.quick else 1_000_000
    started = time.monotonic()
    figures: dict = {}
    with tempfile.TemporaryDirectory(prefix="kivrel-sync-bench-") as tmp_name, postgres_cluster() as postgres:
        tmp = Path(tmp_name)
        database = postgres.create_database("bench")
        with mlflow_server(database, tmp / "server", workers=8) as server:
            store = tmp / "store" / "mlruns"
            make_runs(store, "sync bench", runs, samples)
            print("kivrel-sync --jobs 8...", file=sys.stderr)
            elapsed, result = timed([*SYNC, store, "--to", server, "--jobs", "8"])
            figures["kivrel-sync --jobs 8"] = runs * samples / elapsed
            print("serial copy...", file=sys.stderr)
            serial_s, serial_n = serial_copy(store, server, serial_runs)
            figures["serial copy (MlflowClient, log_batch 1,000)"] = serial_n / serial_s
            cores = len(os.sched_getaffinity(0))
            print(f"MlflowClient from {cores} processes...", file=sys.stderr)
            parallel_s, parallel_n = parallel_copy(store, server, cores)
            figures[f"MlflowClient from {cores} processes, one a core (log_batch 1,000): the server's limit"] = \
                parallel_n / parallel_s
            print("into SQLite...", file=sys.stderr)
            migrated_s, synced_s = into_sqlite(tmp / "theirs", serial_runs, samples)
            sqlite = {"mlflow migrate-filestore": serial_runs * samples / migrated_s,
                      "kivrel-sync --to sqlite:///": serial_runs * samples / synced_s}
            print("straight into PostgreSQL...", file=sys.stderr)
            direct_s, _ = timed([*SYNC, store, "--to", postgres.create_database("direct"), "--jobs", "8"])
            postgresql = {"kivrel-sync --jobs 8 through mlflow server": ours_rate(figures),
                          "kivrel-sync --jobs 8 straight into PostgreSQL": runs * samples / direct_s}

            print("second sync...", file=sys.stderr)
            before = row_changes(database)
            again_s, again = timed([*SYNC, store, "--to", server, "--jobs", "8"])
            changed_rows = row_changes(database) - before
            own_s = float(re.search(r", ([\d.]+) s\n", again.stdout)[1])
            writes = int(re.search(r"in ([\d,]+) write requests", again.stdout)[1].replace(",", ""))

            print("a sweep of many runs...", file=sys.stderr)
            sweep_runs = 1_000 if args.quick else 10_000
            sweep = tmp / "sweep" / "mlruns"
            make_sweep(sweep, sweep_runs)
            sweep_s = {
                "into a new SQLite file": timed([*SYNC, sweep, "--to", f"sqlite:///{tmp / 'sweep.db'}",
                                                 "--jobs", "8"])[0],
                "straight into PostgreSQL": timed([*SYNC, sweep, "--to", postgres.create_database("sweep"),
                                                   "--jobs", "8"])[0],
                "through mlflow server": timed([*SYNC, sweep, "--to", server, "--jobs", "8"])[0],
            }
            serial_rate = serial_sweep(sweep, server, 50 if args.quick else 500)

            print("what nothing new costs...", file=sys.stderr)
            sizes = [100, 1_000] if args.quick else [100, 1_000, 10_000]
            unchanged = unchanged_costs(tmp / "unchanged", sizes)

            print("memory...", file=sys.stderr)
            rss = {}
            for count in (10_000, big):
                one = tmp / f"one-{count}" / "mlruns"
                make_runs(one, f"memory {count}", 1, count)
                rss[count] = peak_rss_kib(one, server)
    elapsed_all = time.monotonic() - started

    ours, serial = figures["kivrel-sync --jobs 8"], figures["serial copy (MlflowClient, log_batch 1,000)"]
    limit = next(rate for name, rate in figures.items() if name.endswith("the server's limit"))
    rows = [[name, f"{rate:,.0f}", report.ratio(rate / serial)] for name, rate in figures.items()]
    # The server figures above; the SQLite and direct ones in tables of their own.
    sections = [report.table(f"Samples per second into PostgreSQL through mlflow server ({runs} runs x "
                             f"{samples:,} samples)", ["", "samples/s", "× serial copy"], rows)]
    sections.append(report.table(f"Into a new SQLite file, one store ({serial_runs} runs x {samples:,} samples, "
                                 "the whole command timed)", ["", "samples/s", "× migrate-filestore"],
                                 [[name, f"{rate:,.0f}", report.ratio(rate / sqlite["mlflow migrate-filestore"])]
                                  for name, rate in sqlite.items()]))
    sections.append(report.table(f"Into PostgreSQL, straight or through mlflow server ({runs} runs x {samples:,} "
                                 "samples)", ["", "samples/s", "× through the server"],
                                 [[name, f"{rate:,.0f}", report.ratio(rate / ours)] for name, rate in postgresql.items()]))
    sections.append(f"**Against the server's own limit**: kivrel-sync --jobs 8 sent {ours:,.0f} samples/s, "
                    f"{ours / limit:.2f} × MlflowClient sending the same log-batch requests from a process a core "
                    f"({limit:,.0f} samples/s).")
    sections.append(f"**Second sync of the unchanged store**: {again_s:.2f} s for the whole command "
                    f"(of which {own_s:.2f} s syncing, the rest Python and MLflow's import); "
                    f"{writes} write requests, {changed_rows} rows inserted, updated or deleted.")
    sections.append(f"**Memory**: peak resident set {rss[10_000]:,} KiB syncing one metric file of 10,000 "
                    f"samples, {rss[big]:,} KiB for one of {big:,}.")
    sections.append(report.table(f"A sweep's first sync ({sweep_runs:,} runs of 10 samples, 1 param, 1 tag; "
                                 "--jobs 8; the whole command timed)", ["", "s", "runs/s", "× serial copy"],
                                 [[name, f"{seconds:.1f}", f"{sweep_runs / seconds:,.0f}",
                                   report.ratio(sweep_runs / seconds / serial_rate)]
                                  for name, seconds in sweep_s.items()]
                                 + [["serial copy through mlflow server (MlflowClient, a run at a time)",
                                     f"({sweep_runs / serial_rate:.0f})", f"{serial_rate:,.0f}", "1.00"]]))
    sections.append(report.table("When nothing changed (runs of 10 metric files, into SQLite)",
                                 ["runs", "one-shot sync, s", "of it above MLflow's import, s", "idle watch round, s"],
                                 [[f"{size:,}", f"{once:.2f}", f"{above:.2f}", f"{idle:.3f}"]
                                  for size, (once, above, idle) in unchanged.items()]))
    largest, smallest = max(unchanged), min(unchanged)
    growth = (unchanged[largest][2] / unchanged[smallest][2]) / (largest / smallest)
    to_sqlite = sqlite["kivrel-sync --to sqlite:///"] / sqlite["mlflow migrate-filestore"]
    checks = [
        ("kivrel-sync --jobs 8 / serial copy", ours / serial, ours / serial >= 4, "≥ 4"),
        ("into SQLite: kivrel-sync / migrate-filestore", to_sqlite, to_sqlite >= 1, "≥ 1"),
        ("second sync: seconds syncing", own_s, own_s <= 1.0, "≤ 1"),
        ("second sync: write requests and changed rows", writes + changed_rows, writes + changed_rows == 0, "0"),
        (f"memory at {big:,} samples / at 10,000", rss[big] / rss[10_000], rss[big] / rss[10_000] <= 1.1, "≤ 1.1"),
        (f"idle watch round at {largest:,} runs, s", unchanged[largest][2], unchanged[largest][2] < 1, "< 1"),
        (f"one-shot unchanged sync at {largest:,} runs, s above MLflow's import", unchanged[largest][1],
         unchanged[largest][1] <= 3, "≤ 3"),
        (f"idle round's growth {smallest:,}→{largest:,}, × linear", growth, growth <= 1.2, "≤ 1.2"),
        (f"sweep into SQLite, s ({sweep_runs:,} runs)", sweep_s["into a new SQLite file"],
         sweep_s["into a new SQLite file"] <= 60, "≤ 60"),
        (f"sweep into PostgreSQL, s ({sweep_runs:,} runs)", sweep_s["straight into PostgreSQL"],
         sweep_s["straight into PostgreSQL"] <= 60, "≤ 60"),
    ]
    sections.append(report.targets(checks))
    text = "\n\n".join(sections)
    print(f"\n{text}\n\nMachine: {report.machine()}\nBenchmark time: {elapsed_all:.0f} s")
    if not args.quick:
        (ROOT / "docs" / "sync_benchmark.json").write_text(json.dumps({
            "machine": report.machine(), "date": time.strftime("%Y-%m-%d"), "samples_per_second": figures,
            "into_sqlite_samples_per_second": sqlite, "into_postgresql_samples_per_second": postgresql,
            "second_sync": {"command_s": again_s, "syncing_s": own_s, "writes": writes, "changed_rows": changed_rows},
            "peak_rss_kib": {str(k): v for k, v in rss.items()},
            "sweep_first_sync_s": sweep_s, "sweep_serial_runs_per_second": serial_rate,
            "unchanged": {str(k): {"one_shot_s": v[0], "above_import_s": v[1], "idle_round_s": v[2]}
                          for k, v in unchanged.items()},
        }, indent=2) + "\n")
        report.update_figures(f"Latest figures from `scripts/run-bench --sync` on {time.strftime('%Y-%m-%d')}, "
                             f"on {report.machine()}.\n\n{text}", begin=FIGURES_BEGIN, end=FIGURES_END)
    return 0 if all(ok for *_, ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

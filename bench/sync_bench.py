"""kivrel-sync against the other ways into a team's database, side by side in
one run, on the same PostgreSQL and `mlflow server` (8 workers):

  a. kivrel-sync --jobs 8: 100 runs x 10,000 samples into the server;
  b. a serial copy through MlflowClient: log_batch of 1,000 samples, one run
     at a time (25 of the runs, the same samples);
  c. into SQLite, side by side on one store (an MLflow-made experiment of 25
     runs x 10,000 samples, since migrate-filestore takes no other): mlflow
     migrate-filestore, MLflow's own one-shot copy, against kivrel-sync
     --to sqlite:///;
  c'. kivrel-sync --jobs 8 straight into PostgreSQL, against the same through
     mlflow server;
  d. a second kivrel-sync of the unchanged store: its time, and the rows the
     database inserted, updated or deleted meanwhile (none may be);
  e. kivrel-sync's peak resident memory for one metric file of 10,000 and of
     1,000,000 samples.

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


def timed(command: list) -> tuple[float, subprocess.CompletedProcess]:
    start = time.perf_counter()
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{command[:4]} failed:\n{result.stdout}\n{result.stderr}")
    return elapsed, result


def serial_copy(store: Path, uri: str, runs: int) -> tuple[float, int]:
    """The plain way: MlflowClient, one run after another, log_batch of 1,000."""
    from mlflow import MlflowClient
    from mlflow.entities import Metric

    client = MlflowClient(tracking_uri=uri)
    experiment_id = client.create_experiment(f"serial copy {time.time_ns()}")
    run_dirs = sorted(p for e in store.iterdir() if e.is_dir() for p in e.iterdir() if (p / "metrics").is_dir())
    samples = 0
    start = time.perf_counter()
    for run_dir in run_dirs[:runs]:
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

            print("memory...", file=sys.stderr)
            rss = {}
            for count in (10_000, big):
                one = tmp / f"one-{count}" / "mlruns"
                make_runs(one, f"memory {count}", 1, count)
                rss[count] = peak_rss_kib(one, server)
    elapsed_all = time.monotonic() - started

    ours, serial = figures["kivrel-sync --jobs 8"], figures["serial copy (MlflowClient, log_batch 1,000)"]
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
    sections.append(f"**Second sync of the unchanged store**: {again_s:.2f} s for the whole command "
                    f"(of which {own_s:.2f} s syncing, the rest Python and MLflow's import); "
                    f"{writes} write requests, {changed_rows} rows inserted, updated or deleted.")
    sections.append(f"**Memory**: peak resident set {rss[10_000]:,} KiB syncing one metric file of 10,000 "
                    f"samples, {rss[big]:,} KiB for one of {big:,}.")
    to_sqlite = sqlite["kivrel-sync --to sqlite:///"] / sqlite["mlflow migrate-filestore"]
    checks = [
        ("kivrel-sync --jobs 8 / serial copy", ours / serial, ours / serial >= 4, "≥ 4"),
        ("into SQLite: kivrel-sync / migrate-filestore", to_sqlite, to_sqlite >= 1, "≥ 1"),
        ("second sync: seconds syncing", own_s, own_s <= 1.0, "≤ 1"),
        ("second sync: write requests and changed rows", writes + changed_rows, writes + changed_rows == 0, "0"),
        (f"memory at {big:,} samples / at 10,000", rss[big] / rss[10_000], rss[big] / rss[10_000] <= 1.1, "≤ 1.1"),
    ]
    sections.append(report.table("Targets", ["", "measured", "target", ""],
                                 [[label, report.ratio(value), target, "met" if ok else "MISSED"]
                                  for label, value, ok, target in checks]))
    text = "\n\n".join(sections)
    print(f"\n{text}\n\nMachine: {report.machine()}\nBenchmark time: {elapsed_all:.0f} s")
    if not args.quick:
        (ROOT / "docs" / "sync_benchmark.json").write_text(json.dumps({
            "machine": report.machine(), "date": time.strftime("%Y-%m-%d"), "samples_per_second": figures,
            "into_sqlite_samples_per_second": sqlite, "into_postgresql_samples_per_second": postgresql,
            "second_sync": {"command_s": again_s, "syncing_s": own_s, "writes": writes, "changed_rows": changed_rows},
            "peak_rss_kib": {str(k): v for k, v in rss.items()},
        }, indent=2) + "\n")
        report.update_figures(f"Latest figures from `scripts/run-bench --sync` on {time.strftime('%Y-%m-%d')}, "
                             f"on {report.machine()}.\n\n{text}", begin=FIGURES_BEGIN, end=FIGURES_END)
    return 0 if all(ok for *_, ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

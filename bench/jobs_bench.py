"""What runs of cluster jobs and artifacts cost, each in a child process of
its own (its CPU time and peak memory its own):

  a. log_metric on rank 0 (it writes) and on rank 1 (it writes nothing),
     ns per call, against kivrel_cpp's LocalLogger where the module is;
  b. the background thread: CPU per heartbeat and per system-metrics sample,
     and what that makes an hour at the default intervals;
  c. a 1 GiB artifact: kivrel's log_artifact, cp, and MLflow's own
     log_artifact into its file store, wall time and peak RSS;
  d. the same file carried into a tracking server: kivrel-sync against
     MLflow's client log_artifact (skipped with --no-server).

Run: python bench/jobs_bench.py [--no-server] [--size-mib N]"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHILD = r"""
import json, os, resource, sys, time
what, store = sys.argv[1], sys.argv[2]
out = {}
if what in ("rank0", "rank1"):
    import kivrel
    run = kivrel.start_run(store, "bench", rank=0 if what == "rank0" else 1)
    log_metric, calls = run.log_metric, 200_000
    log_metric("loss", 0.5, 0)
    started = time.perf_counter_ns()
    for i in range(calls):
        log_metric("loss", 0.5 * i, i)
    out["ns"] = (time.perf_counter_ns() - started) / calls
    run.end()
elif what == "local_logger":
    import kivrel_cpp
    log_metric, calls = kivrel_cpp.LocalLogger(store, "bench", "r", "bench").log_metric, 200_000
    started = time.perf_counter_ns()
    for i in range(calls):
        log_metric("loss", 0.5 * i, i)
    out["ns"] = (time.perf_counter_ns() - started) / calls
elif what in ("beat", "sample"):
    import kivrel
    seconds = 10.0
    kw = dict(log_system_metrics=True, system_metrics_interval=0.05) if what == "sample" else {}
    run = kivrel.start_run(store, "bench", **kw)
    time.sleep(seconds)
    tick = os.sysconf("SC_CLK_TCK")
    (tid,) = [t for t in os.listdir(f"/proc/{os.getpid()}/task") if int(t) != os.getpid()]
    fields = open(f"/proc/{os.getpid()}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / tick
    if what == "sample":
        metric = os.path.join(run.run_dir, "metrics", "system", "cpu_utilization_percentage")
        events = len(open(metric).read().splitlines())
    else:
        events = seconds / float(os.environ["KIVREL_HEARTBEAT_SECONDS"])
    out["cpu_ms_per_event"] = 1000 * cpu / events
    run.end()
elif what == "kivrel_artifact":
    import kivrel
    with kivrel.start_run(store, "bench") as run:
        started = time.perf_counter()
        run.log_artifact(sys.argv[3])
        out["seconds"] = time.perf_counter() - started
elif what == "mlflow_artifact":
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    from mlflow import MlflowClient
    client = MlflowClient(tracking_uri=sys.argv[4] if len(sys.argv) > 4 else f"file://{store}")
    run = client.create_run(client.create_experiment(f"bench {os.getpid()}"))
    started = time.perf_counter()
    client.log_artifact(run.info.run_id, sys.argv[3])
    out["seconds"] = time.perf_counter() - started
elif what == "sync":
    from kivrel_sync.cli import main
    started = time.perf_counter()
    assert main([store, "--to", sys.argv[4]]) == 0
    out["seconds"] = time.perf_counter() - started
out["max_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(out))
"""


def child(what: str, *args: str, env: dict | None = None) -> dict:
    result = subprocess.run([sys.executable, "-c", CHILD, what, *args], capture_output=True, text=True,
                            env={**os.environ, **(env or {})}, timeout=3600)
    if result.returncode != 0:
        raise SystemExit(f"{what} failed:\n{result.stderr[-3000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def median_of(rounds: int, what: str, *args: str, key: str, env: dict | None = None) -> float:
    values = sorted(child(what, *args, env=env)[key] for _ in range(rounds))
    return values[len(values) // 2]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-server", action="store_true")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    figures: dict = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("KIVREL_BENCH_DIR")) as tmp:
        tmp_path = Path(tmp)
        store = str(tmp_path / "mlruns")
        figures["log_metric_ns"] = {what: median_of(args.rounds, what, store, key="ns")
                                    for what in ("rank0", "rank1", "local_logger")}
        beat = median_of(3, "beat", store, key="cpu_ms_per_event", env={"KIVREL_HEARTBEAT_SECONDS": "0.01"})
        sample = median_of(3, "sample", store, key="cpu_ms_per_event")
        figures["monitor"] = {"cpu_ms_per_heartbeat": beat, "cpu_ms_per_sample": sample,
                              "cpu_ms_per_hour_heartbeats_5s": beat * 720,
                              "cpu_ms_per_hour_samples_10s": sample * 360}

        big = tmp_path / "model.bin"
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(args.size_mib):
                f.write(chunk)
        copies: dict = {}
        artifact_store = str(tmp_path / "artifact-store")  # the one run kivrel-sync carries below
        copies["kivrel.log_artifact"] = child("kivrel_artifact", artifact_store, str(big))
        started = time.perf_counter()
        subprocess.run(["cp", str(big), str(tmp_path / "copy.bin")], check=True)
        copies["cp"] = {"seconds": time.perf_counter() - started,
                        "max_rss_mib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024}
        (tmp_path / "copy.bin").unlink()
        copies["mlflow log_artifact (file store)"] = child("mlflow_artifact", str(tmp_path / "mlflow-store"),
                                                           str(big))
        figures["artifact_copy"] = copies

        if not args.no_server:
            sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
            from peers import mlflow_server

            uploads: dict = {}
            database = f"sqlite:///{tmp_path / 'served.db'}"
            with mlflow_server(database, tmp_path / "server", workers=2) as base:
                uploads["mlflow client log_artifact"] = child("mlflow_artifact", store, str(big), base)
                uploads["kivrel-sync"] = child("sync", artifact_store, "", base)
            figures["artifact_upload"] = uploads
    figures["size_mib"] = args.size_mib
    figures["file_system"] = subprocess.run(["df", "-T", tempfile.gettempdir()], capture_output=True,
                                            text=True).stdout.splitlines()[-1].split()[1]
    print(json.dumps(figures, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())

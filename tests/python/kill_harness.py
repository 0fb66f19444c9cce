"""Processes killed with SIGKILL at random instants while they open runs and
log into one store, as an out-of-memory killer or a cluster scheduler kills
them; then what they left, file by file and through MLflow's client.

Used by the tests, and as a script for the reliability figures:
    python tests/python/kill_harness.py KILLS   (prints the figures as JSON)
"""

import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

# A value is six decimals, or the shortest text that reads back exactly
# (0.8444218515250481, 1.2e-07), or nan/inf; exactly three fields.
METRIC_LINE = re.compile(r"\d+000 -?(\d+\.\d+|\d(\.\d+)?e[-+]\d+|nan|inf) -?\d+")
EXPERIMENT_KEYS = {"artifact_location", "creation_time", "experiment_id", "last_update_time",
                   "lifecycle_stage", "name"}
RUN_KEYS = {"artifact_uri", "end_time", "entry_point_name", "experiment_id", "lifecycle_stage", "run_id",
            "run_name", "run_uuid", "source_name", "source_type", "source_version", "start_time", "status",
            "tags", "user_id"}

# What each value file may hold: a whole value, never an empty or cut one.
VALUE = re.compile(r"<[^<>]*>")
SYSTEM_TAGS = {"mlflow.runName": re.compile(r"run-\d+-\d+|<renamed-\d+-\d+>|seed"),
               "mlflow.source.git.commit": re.compile("unknown"), "mlflow.source.name": re.compile("victim|killer"),
               "mlflow.source.type": re.compile("LOCAL"), "mlflow.user": re.compile("cpp")}

# One process forks the victims, so that a kill lands in the logging and not
# in the interpreter's start-up, and kills each 0 to 8 ms after the fork (wide
# enough that a sanitized build on two cores still opens runs before it dies).
KILLER = """
import os, random, signal, sys, time, traceback
from kivrel_cpp import LocalLogger
store, kills, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
LocalLogger(store, "shared", "seed", "killer")  # runs also join an existing experiment

def victim(rng):
    for n in range(1000):
        name = "shared" if rng.random() < 0.5 else f"new-{rng.randrange(40)}"
        logger = LocalLogger(store, name, f"run-{os.getpid()}-{n}", "victim")
        for i in range(rng.randrange(1, 6)):
            # Values between < and >, so that an empty or cut one shows; a
            # param and the run name are replaced again and again.
            logger.log_param("p0" if i % 2 else f"p{i}", "<" + "v" * rng.randrange(0, 300) + ">")
            logger.add_tag("mlflow.runName" if i % 2 else f"t{i}", f"<renamed-{n}-{i}>" if i % 2 else "<tag value>")
            logger.log_metric(f"m{i % 3}", rng.random(), i)

finished = 0
for k in range(kills):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            victim(random.Random(seed * 100_000 + k))
        except BaseException:
            traceback.print_exc()
            code = 3
        finally:
            os._exit(code)
    time.sleep(rng.uniform(0, 0.008))
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status):
        assert os.WEXITSTATUS(status) == 0, "a victim failed before it was killed"
        finished += 1
print(finished)
"""


def kill_at_random(store: Path, kills: int, seed: int = 7) -> int:
    """Runs `kills` victims; returns how many finished before their kill."""
    result = subprocess.run([sys.executable, "-c", KILLER, str(store), str(kills), str(seed)],
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return int(result.stdout)


def damaged_files(store: Path) -> list[str]:
    """Every empty or cut meta.yaml, param or tag, empty metric file and torn
    metric line."""
    damaged = []

    def check_meta(meta: Path, keys: set[str]) -> None:
        try:
            if set(yaml.safe_load(meta.read_text())) != keys:
                damaged.append(f"{meta}: wrong keys")
        except (yaml.YAMLError, TypeError) as error:
            damaged.append(f"{meta}: {error}")

    for experiment in (e for e in store.iterdir() if e.is_dir()):
        if (experiment / "meta.yaml").exists():
            check_meta(experiment / "meta.yaml", EXPERIMENT_KEYS)
        for run in (r for r in experiment.iterdir() if r.is_dir()):
            if (run / "meta.yaml").exists():
                check_meta(run / "meta.yaml", RUN_KEYS)
            for folder in ("params", "tags"):
                for value in (run / folder).glob("*") if (run / folder).is_dir() else []:
                    text = value.read_text()
                    expected = SYSTEM_TAGS.get(value.name, VALUE) if folder == "tags" else VALUE
                    if not expected.fullmatch(text):
                        damaged.append(f"{value}: {text[:40]!r}")
            for metric in (run / "metrics").glob("*") if (run / "metrics").is_dir() else []:
                text = metric.read_text()
                if not text:
                    damaged.append(f"{metric}: empty")
                damaged += [f"{metric}: {line!r}" for line in text.splitlines(keepends=True)
                            if not (line.endswith("\n") and METRIC_LINE.fullmatch(line[:-1]))]
    return damaged


def read_everything_with_mlflow(store: Path) -> int:
    """Every experiment, run and metric history through MlflowClient; returns
    the number of runs read. A file MLflow can't read raises here."""
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    runs = 0
    for experiment in client.search_experiments():
        for run in client.search_runs([experiment.experiment_id], max_results=50_000):
            assert client.get_run(run.info.run_id).info.run_id == run.info.run_id
            for key in run.data.metrics:
                assert client.get_metric_history(run.info.run_id, key)
            runs += 1
    return runs


def leftovers(store: Path) -> dict[str, int]:
    """What a crash may leave that does no harm: directories that never got
    their meta.yaml, and temporary files that were never renamed."""
    experiments = [e for e in store.iterdir() if e.is_dir()]
    runs = [r for e in experiments for r in e.iterdir() if r.is_dir()]
    return {
        "experiment directories without meta.yaml": sum(not (e / "meta.yaml").exists() for e in experiments),
        "run directories without meta.yaml": sum(not (r / "meta.yaml").exists() for r in runs),
        "temporary files": sum(1 for _ in store.rglob(".kivrel-*.tmp")),
    }


def main() -> None:
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    kills = int(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="kivrel-kills-") as tmp:
        store = Path(tmp) / "mlruns"
        finished = kill_at_random(store, kills)
        figures = {"kills": kills, "finished before the kill": finished,
                   "damaged files": len(damaged_files(store)),
                   "runs MLflow read": read_everything_with_mlflow(store), **leftovers(store)}
    print(json.dumps(figures))


if __name__ == "__main__":
    main()

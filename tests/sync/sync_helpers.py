"""What the sync tests share: running the command, and the store and the
target read independently of the code under test, so they can be compared."""

import math
import subprocess
import sys
from pathlib import Path

import yaml


SOURCE_TAG = "kivrel.source_run_id"
# Tags the target run carries besides the store's: ours, and what MLflow's
# create_run sets from its arguments.
TARGET_OWN_TAGS = ("kivrel.", "mlflow.user", "mlflow.runName")
STATUS = {1: "RUNNING", 2: "SCHEDULED", 3: "FINISHED", 4: "FAILED", 5: "KILLED"}


def sync(*args: str | Path, timeout: float = 600) -> subprocess.CompletedProcess:
    """The kivrel-sync command, as a user runs it."""
    return subprocess.run([sys.executable, "-m", "kivrel_sync", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def canonical(value: float) -> str:
    """A sample's value as a database target keeps it, bit for bit (repr()
    tells -0.0 from 0.0 and reads back exactly): NaN as NaN, the infinities
    as the largest finite doubles."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        value = math.copysign(sys.float_info.max, value)
    return repr(value)


def files(folder: Path) -> dict[str, Path]:
    return {p.relative_to(folder).as_posix(): p for p in sorted(folder.rglob("*")) if p.is_file()}


def store_contents(*stores: Path) -> dict:
    """experiment name -> source run id -> what the target must hold."""
    expected: dict = {}
    for store in stores:
        for experiment in sorted(p for p in store.iterdir() if p.is_dir() and (p / "meta.yaml").exists()):
            name = yaml.safe_load((experiment / "meta.yaml").read_text())["name"]
            runs = expected.setdefault(name, {})
            for run in sorted(p for p in experiment.iterdir() if (p / "meta.yaml").exists()):
                meta = yaml.safe_load((run / "meta.yaml").read_text())
                metrics = {}
                for key, path in files(run / "metrics").items():
                    samples = set()
                    for line in path.read_text().splitlines():
                        timestamp, value, step = line.split(" ")
                        samples.add((int(timestamp), int(step), canonical(float(value))))
                    metrics[key] = sorted(samples, key=repr)
                runs[meta["run_id"]] = {
                    "status": STATUS[meta["status"]], "start_time": meta["start_time"], "end_time": meta["end_time"],
                    "params": {k: p.read_bytes().decode() for k, p in files(run / "params").items()},
                    "tags": {k: p.read_bytes().decode() for k, p in files(run / "tags").items()},
                    "metrics": metrics,
                }
    return {name: runs for name, runs in expected.items() if runs}


def target_contents(client, names: set[str] | None = None) -> dict:
    """The same shape, read from the target through MLflow's client: of the
    experiments named, or of all."""
    found: dict = {}
    for experiment in client.search_experiments(max_results=50_000):
        if names is not None and experiment.name not in names:
            continue
        runs = client.search_runs([experiment.experiment_id], max_results=50_000)
        for run in runs:
            assert SOURCE_TAG in run.data.tags, f"a run without its source id: {run.info.run_id}"
            metrics = {}
            for key in run.data.metrics:
                history = client.get_metric_history(run.info.run_id, key)
                samples = [(m.timestamp, m.step, canonical(m.value)) for m in history]
                assert len(samples) == len(set(samples)), f"samples twice in {key}"
                metrics[key] = sorted(samples, key=repr)
            source = run.data.tags[SOURCE_TAG]
            runs_of = found.setdefault(experiment.name, {})
            assert source not in runs_of, f"run {source} synced twice"
            runs_of[source] = {
                "status": run.info.status, "start_time": run.info.start_time, "end_time": run.info.end_time,
                "params": run.data.params,
                "tags": {k: v for k, v in run.data.tags.items() if not k.startswith(TARGET_OWN_TAGS)},
                "metrics": metrics,
                "own_tags": {k: v for k, v in run.data.tags.items() if k in ("mlflow.user", "mlflow.runName")},
            }
    return found


def assert_target_holds_exactly(client, *stores: Path, only: set[str] | None = None) -> None:
    """The target holds every run of the stores, once, with exactly their
    data (identical samples once), and nothing else in those experiments."""
    expected = store_contents(*stores)
    names = set(expected) if only is None else only
    actual = target_contents(client, names)
    actual = {name: runs for name, runs in actual.items() if name in names}
    expected = {name: runs for name, runs in expected.items() if name in names}
    assert set(actual) == set(expected)
    for name, runs in expected.items():
        assert set(actual[name]) == set(runs), name
        for run_id, want in runs.items():
            got = dict(actual[name][run_id])
            own = got.pop("own_tags")
            store_own = {k: want["tags"].pop(k) for k in list(want["tags"]) if k in own}
            assert store_own == {k: v for k, v in own.items() if k in store_own}, run_id
            assert got == want, run_id

"""What the sync tests share: running the command, and the store and the
target read independently of the code under test, so they can be compared."""

import math
import os
import re
import subprocess
import sys
import time
import uuid
from pathlib import Path

import yaml

from kivrel_cpp import LocalLogger


SOURCE_TAG = "kivrel.source_run_id"
# Tags the target run carries besides the store's: ours, and what MLflow's
# create_run sets from its arguments.
TARGET_OWN_TAGS = ("kivrel.sync.", "kivrel.source_", "mlflow.user", "mlflow.runName")
STATUS = {1: "RUNNING", 2: "SCHEDULED", 3: "FINISHED", 4: "FAILED", 5: "KILLED"}


def sync_process(*args: str | Path, timeout: float = 1800) -> subprocess.CompletedProcess:
    """The kivrel-sync command, as a user runs it: for what only a process
    shows (its signals, a driver's own output, its start-up)."""
    return subprocess.run([sys.executable, "-m", "kivrel_sync", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def mlflow_import_seconds() -> float:
    """How long this machine takes, now, to start Python and import MLflow:
    what every kivrel-sync process pays first. A test that says "at once"
    measures against it, never against a fixed number of seconds."""
    import time

    started = time.monotonic()
    subprocess.run([sys.executable, "-c", "import mlflow"], check=True, timeout=1800)
    return time.monotonic() - started


# The warning filters of a fresh interpreter: the test run's own (every
# warning an error) are not the command's.
_FRESH_FILTERS = [("default", DeprecationWarning, "__main__"), ("ignore", DeprecationWarning, None),
                  ("ignore", PendingDeprecationWarning, None), ("ignore", ImportWarning, None),
                  ("ignore", ResourceWarning, None)]


def sync(*args: str | Path, timeout: float = 1800) -> subprocess.CompletedProcess:
    """The command's main(), in this process: the same arguments, output and
    exit code as the command, without an MLflow import per call. Where the
    subject is the process itself, sync_process."""
    import contextlib
    import io
    import threading
    import warnings

    from kivrel_sync.cli import main

    argv = list(map(str, args))
    out, err, code = io.StringIO(), io.StringIO(), []

    def run() -> None:
        with warnings.catch_warnings():
            warnings.resetwarnings()
            for action, category, module in reversed(_FRESH_FILTERS):
                warnings.filterwarnings(action, category=category, module=module or "")
            try:
                code.append(main(argv))
            except SystemExit as exit:  # argparse's refusal of the arguments
                code.append(exit.code if isinstance(exit.code, int) else 2)

    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(timeout)
    assert not thread.is_alive(), f"kivrel-sync {' '.join(argv)} did not end within {timeout:g} s"
    assert code, f"kivrel-sync {' '.join(argv)} raised:\n{err.getvalue()}"
    return subprocess.CompletedProcess(["kivrel-sync", *argv], code[0], out.getvalue(), err.getvalue())


def warnings_of(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("kivrel-sync: warning: ")]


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
    """Value and metric files: not kivrel_cpp's temporary files."""
    return {p.relative_to(folder).as_posix(): p for p in sorted(folder.rglob("*"))
            if p.is_file() and not (p.name.startswith(".kivrel-") and p.name.endswith(".tmp"))}


def good_samples(data: bytes) -> set[tuple]:
    """The samples of a metric file's whole lines that MLflow can hold:
    three fields, int64 timestamp and step, a double value."""
    samples = set()
    for line in data.split(b"\n")[:-1]:  # the part after the last line feed is no line yet
        fields = line.decode().split(" ")
        if len(fields) != 3 or "_" in line.decode():
            continue
        try:
            timestamp, value, step = int(fields[0]), float(fields[1]), int(fields[2])
        except ValueError:
            continue
        if all(-(2**63) <= n < 2**63 for n in (timestamp, step)) and not (math.isinf(value) and "inf" not in fields[1]):
            samples.add((timestamp, step, canonical(value)))
    return samples


def store_contents(*stores: Path) -> dict:
    """experiment name -> source run id -> what the target must hold."""
    expected: dict = {}
    for store in stores:
        for experiment in sorted(p for p in store.iterdir() if p.is_dir() and (p / "meta.yaml").exists()):
            name = yaml.safe_load((experiment / "meta.yaml").read_text())["name"]
            runs = expected.setdefault(name, {})
            for run in sorted(p for p in experiment.iterdir() if (p / "meta.yaml").exists()):
                meta = yaml.safe_load((run / "meta.yaml").read_text())
                if meta.get("lifecycle_stage") == "deleted":
                    continue  # deleted in the store: deleted in the target too
                metrics = {}
                for key, path in files(run / "metrics").items():
                    if samples := good_samples(path.read_bytes()):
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
                # The value MLflow shows for the key: the latest by (step, timestamp, value), NaN as 0.
                latest = max(history, key=lambda m: (m.step, m.timestamp, 0.0 if math.isnan(m.value) else m.value))
                assert canonical(run.data.metrics[key]) == canonical(latest.value), f"the latest {key}"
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


def assert_target_holds_exactly(client, *stores: Path, only: set[str] | None = None,
                                renamed: dict[str, str] | None = None) -> None:
    """The target holds every run of the stores, once, with exactly their
    data (identical samples once), and nothing else in those experiments;
    `renamed` maps a store experiment's name to its name in the target."""
    expected = {(renamed or {}).get(name, name): runs for name, runs in store_contents(*stores).items()}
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


def holds_exactly(client, store: Path, name: str) -> bool:
    """Whether the target holds the store's experiment `name` exactly, now."""
    try:
        assert_target_holds_exactly(client, store, only={name})
        return True
    except AssertionError:
        return False


def wait_until_it_holds(client, store: Path, name: str, seconds: float = 600, process=None) -> None:
    """Waits for a watch (`process`, which must stay alive) to bring the
    store's experiment `name` whole into the target."""
    import time

    deadline = time.monotonic() + seconds
    while not holds_exactly(client, store, name):
        assert time.monotonic() < deadline, f"{name} did not arrive whole within {seconds:g} s"
        assert process is None or process.poll() is None, f"the watch ended with {process.returncode}"
        time.sleep(0.2)


def downloaded(client, run_id: str, into: Path) -> dict[str, bytes]:
    """Every artifact of the target's run, as MLflow's client downloads it."""
    root = Path(client.download_artifacts(run_id, "", str(into)))
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def unique(name: str) -> str:
    """Experiment names of one test, apart from those of the others on the shared server."""
    return f"{name} {uuid.uuid4().hex[:8]}"


def settle(store: Path, seconds_ago: float = 60) -> None:
    """Sets the times of every file of the store `seconds_ago`, as they stand
    a while after they were written: a sync trusts a file's size and time
    only once they are older than the file system's time resolution, and
    rereads a run that changed just before it looked."""
    past = time.time_ns() - int(seconds_ago * 1e9)
    for path in store.rglob("*"):
        if path.is_file() and not path.is_symlink():
            os.utime(path, ns=(past, past))


def log_runs(store: Path, experiment: str, runs: int, samples: int, first_step: int = 0) -> list[LocalLogger]:
    loggers = []
    for r in range(runs):
        logger = LocalLogger(str(store), experiment, f"run {r}", "train.py")
        logger.log_param("lr", str(0.1 * (r + 1)))
        logger.add_tag("seed", str(r))
        for step in range(first_step, first_step + samples):
            logger.log_metric("loss", 1.0 / (step + 1), step)
        loggers.append(logger)
    return loggers


def figures(output: str) -> dict[str, int]:
    sent = re.search(r"sent: ([\d,]+) samples, ([\d,]+) params, ([\d,]+) tags in ([\d,]+) write requests", output)
    runs = re.search(r"runs: ([\d,]+) created, ([\d,]+) updated, ([\d,]+) deleted, ([\d,]+) unchanged", output)
    numbers = [int(x.replace(",", "")) for x in sent.groups() + runs.groups()]
    return dict(zip(["samples", "params", "tags", "writes", "created", "updated", "deleted", "unchanged"], numbers))

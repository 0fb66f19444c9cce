"""MLflow as the peer, in both directions: stores we write, read back by
MlflowClient, by `mlflow migrate-filestore` and by `mlflow server`; and
experiments MLflow writes, found by us."""

import json
import logging
import math
import posixpath
import struct
import subprocess
import sys
import time
import urllib.request
from collections import defaultdict
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from kivrel_cpp import LocalLogger, get_experiments
from peers import PeerError, mlflow_server

mlflow = pytest.importorskip("mlflow")
from mlflow import MlflowClient  # noqa: E402
from mlflow.exceptions import MlflowException  # noqa: E402

pytestmark = [pytest.mark.mlflow, pytest.mark.usefixtures("mlflow_file_store")]

SYSTEM_TAG_KEYS = ("mlflow.runName", "mlflow.source.git.commit", "mlflow.source.name", "mlflow.source.type", "mlflow.user")


def client_for(store: Path) -> MlflowClient:
    return MlflowClient(tracking_uri=store.as_uri())


def mlflow_accepts_key(key: str) -> bool:
    """MLflow's rule for names that become files: normalising the path must
    not change it or lead out of its folder."""
    normal = posixpath.normpath(key)
    return normal == key and normal != "." and not normal.startswith("..") and not normal.startswith("/")


# Keys as MLflow accepts them, minus "/" (a nested key needs its directory).
keys = st.text(alphabet="abcXYZ019_-. :", min_size=1, max_size=12).filter(mlflow_accepts_key)
metric_values = st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.sampled_from([math.nan, math.inf, -math.inf]))
steps = st.integers(-(2**31), 2**31 - 1)
runs = st.fixed_dictionaries(
    {
        "experiment": st.text(max_size=30),
        "run_name": st.text(max_size=30),
        "source": st.text(max_size=30),
        "params": st.dictionaries(keys, st.text(max_size=40), max_size=4),
        "tags": st.dictionaries(keys.filter(lambda k: not k.startswith("mlflow.")), st.text(max_size=40), max_size=4),
        "metrics": st.dictionaries(keys, st.lists(st.tuples(metric_values, steps), min_size=1, max_size=6), max_size=3),
    }
)


def same_float(a: float, b: float) -> bool:
    """Bit for bit, but any NaN is a NaN (MLflow doesn't keep its sign)."""
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


# Values that six decimals would lose: each metric of one sample, so that
# search_runs' latest value is that sample.
EXACT_VALUES = {"lr": 1.2e-7, "warmup": 5e-7, "small": 3e-5, "third": 1 / 3, "sum": 0.1 + 0.2, "tiny": 5e-324,
                "negzero": -0.0, "big": 1e300}


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(planned=st.lists(runs, min_size=1, max_size=6))
@example(planned=[{  # YAML punctuation in the names; every kind of value text
    "experiment": "demo: résumé", "run_name": "run 'one'", "source": "train.py",
    "params": {"lr": "0.01", "layers": "3"}, "tags": {"team": "vision"},
    "metrics": {"loss": [(0.5, 0), (0.25, 1), (-1.5, 2), (math.nan, 3), (math.inf, 4), (1e20, 5), (0.1234567, -1)],
                **{key: [(value, 0)] for key, value in EXACT_VALUES.items()}},
}])
@example(planned=[{"experiment": "Default", "run_name": "", "source": "", "params": {}, "tags": {}, "metrics": {}}])
def test_mlflow_reads_every_store_we_write(tmp_path_factory: pytest.TempPathFactory, planned: list[dict]):
    store = tmp_path_factory.mktemp("peer") / "mlruns"
    logged = []
    # time() reads the kernel's coarse clock, which may trail time.time() by a
    # tick across a second boundary: one second of slack below.
    before = int(time.time()) - 1
    for index, plan in enumerate(planned):
        logger = LocalLogger(str(store), plan["experiment"], plan["run_name"], plan["source"])
        plan = {**plan, "index": str(index)}
        logger.add_tag("plan.index", plan["index"])  # runs may be alike in all else
        for key, value in plan["params"].items():
            logger.log_param(key, value)
        for key, value in plan["tags"].items():
            logger.add_tag(key, value)
        for key, samples in plan["metrics"].items():
            for value, step in samples:
                logger.log_metric(key, value, step)
        logged.append(plan)
    after = int(time.time())

    warnings: list[logging.LogRecord] = []
    handler = logging.Handler(level=logging.WARNING)
    handler.emit = warnings.append
    logging.getLogger("mlflow").addHandler(handler)
    try:
        client = client_for(store)
        # MLflow's own default experiment (id 0) is passed over by its id: a
        # run of ours may name its experiment "Default" too.
        experiments = {e.name: e for e in client.search_experiments() if e.experiment_id != "0"}
        assert set(experiments) == {plan["experiment"] for plan in logged}
        assert {e.lifecycle_stage for e in experiments.values()} == {"active"}
        assert get_experiments(str(store)) == {e.experiment_id: name for name, e in experiments.items()}

        runs_by_experiment = defaultdict(list)
        for plan in logged:
            runs_by_experiment[plan["experiment"]].append(plan)
        for name, plans in runs_by_experiment.items():
            experiment = experiments[name]
            if "'" not in name:  # MLflow's name lookup can't quote a single quote
                assert client.get_experiment_by_name(name).experiment_id == experiment.experiment_id
            found = client.search_runs([experiment.experiment_id], max_results=1000)
            assert len(found) == len(plans)
            for run_found in found:
                run = client.get_run(run_found.info.run_id)
                (plan,) = [p for p in plans if p["index"] == run.data.tags["plan.index"]]
                plans.remove(plan)
                assert run.info.run_name == plan["run_name"]
                assert run.data.params == plan["params"]
                assert run.data.tags == {
                    **dict(zip(SYSTEM_TAG_KEYS, (plan["run_name"], "unknown", plan["source"], "LOCAL", "cpp"))),
                    **plan["tags"], "plan.index": plan["index"],
                }
                assert run.info.status == "FINISHED"
                assert run.info.user_id == "cpp"
                assert run.info.start_time == run.info.end_time
                assert before * 1000 <= run.info.start_time <= after * 1000
                assert set(run.data.metrics) == set(plan["metrics"])
                for key, samples in plan["metrics"].items():
                    if len(samples) == 1:  # search_runs' latest value is that sample
                        assert same_float(run_found.data.metrics[key], samples[0][0]), (key, samples)
                for key, samples in plan["metrics"].items():
                    history = client.get_metric_history(run.info.run_id, key)
                    assert [m.step for m in history] == [step for _, step in samples]
                    for metric, (value, _) in zip(history, samples):
                        assert same_float(metric.value, value), (metric, value)
                        assert metric.timestamp % 1000 == 0
                        assert before * 1000 <= metric.timestamp <= after * 1000
    finally:
        logging.getLogger("mlflow").removeHandler(handler)
    assert not warnings, [w.getMessage() for w in warnings]


# Names whose YAML MLflow writes quoted, escaped or wrapped over lines. (MLflow
# itself can't create a name holding a single quote: its own name lookup
# breaks on it.)
MLFLOW_NAMES = ["123", "0x1F", "true", "null", "2024-01-01", "a: b", "- x", "é ✓ 実験", " padded ",
                "a long experiment name that the YAML writer of MLflow wraps over more than one line of the file",
                "line\nbreak", "tab\tand \\ backslash"]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(name=st.one_of(st.text(min_size=1, max_size=120), st.sampled_from(MLFLOW_NAMES)))
@example(name="a long experiment name that the YAML writer of MLflow wraps over more than one line of the file")
@example(name="line\nbreak")
@example(name="tab\tand \\ backslash")
def test_experiments_mlflow_writes_are_found_by_name(tmp_path_factory: pytest.TempPathFactory, name: str):
    store = tmp_path_factory.mktemp("theirs") / "mlruns"
    client = client_for(store)
    try:
        experiment_id = client.create_experiment(name)
    except MlflowException:
        assume(False)  # a name MLflow itself refuses
    default_id = client.get_experiment_by_name("Default").experiment_id
    assert get_experiments(str(store)) == {default_id: "Default", experiment_id: name}

    LocalLogger(str(store), name, "ours", "s")
    LocalLogger(str(store), "Default", "ours too", "s")
    assert len(get_experiments(str(store))) == 2  # no twins
    assert [r.info.run_name for r in client.search_runs([experiment_id])] == ["ours"]
    assert [r.info.run_name for r in client.search_runs([default_id])] == ["ours too"]


@pytest.mark.xfail(
    strict=True,
    reason="keys such as '..0', 'a/./b' or 'x//y' stay inside the run's folder, so the module writes "
    "them verbatim, but MLflow reads them back under another name ('a/b', 'x/y') or, for a name whose "
    "normalised path starts with '..', refuses to read the whole run",
)
@pytest.mark.parametrize("key", ["..0", "a/./b", "x//y"])
def test_mlflow_reads_runs_with_every_key_we_accept(store: Path, key: str):
    logger = LocalLogger(str(store), "keys", "run", "s")
    run_dir = next(p for p in store.glob("*/*") if p.is_dir())
    for parent in Path(key).parents:
        if str(parent) != ".":
            (run_dir / "params" / parent).mkdir(parents=True, exist_ok=True)
    logger.log_param(key, "v")
    (run,) = client_for(store).search_runs([next(iter(get_experiments(str(store))))])
    assert run.data.params == {key: "v"}


def log_sample_runs(store: Path, experiment: str) -> list[dict]:
    expected = []
    for n in range(3):
        logger = LocalLogger(str(store), experiment, f"run {n}", "train.py")
        params = {"lr": str(0.1 * (n + 1)), "layers": str(n)}
        for key, value in params.items():
            logger.log_param(key, value)
        logger.add_tag("seed", str(n))
        samples = [(0.5 / (step + 1), step) for step in range(20)] + [(math.nan, 20), (-math.inf, 21)] + [
            (value, 22 + i) for i, value in enumerate(EXACT_VALUES.values())]
        for value, step in samples:
            logger.log_metric("loss", value, step)
        expected.append({"run_name": f"run {n}", "params": params, "seed": str(n), "samples": samples})
    return expected


def clamped(value: float) -> float:
    """What MLflow's SQL store on SQLite keeps: the infinities as the largest
    finite doubles, and -0.0 as 0.0 (SQLite stores a whole REAL as an integer)."""
    if math.isinf(value):
        return math.copysign(sys.float_info.max, value)
    return 0.0 if value == 0 else value


def assert_runs_match(client: MlflowClient, experiment_id: str, expected: list[dict], stored=lambda v: v) -> None:
    found = {r.info.run_name: r for r in client.search_runs([experiment_id])}
    assert set(found) == {e["run_name"] for e in expected}
    for e in expected:
        run = found[e["run_name"]]
        assert run.info.status == "FINISHED"
        assert run.data.params == e["params"]
        assert run.data.tags["seed"] == e["seed"]
        assert {k: run.data.tags[k] for k in SYSTEM_TAG_KEYS} == dict(
            zip(SYSTEM_TAG_KEYS, (e["run_name"], "unknown", "train.py", "LOCAL", "cpp"))
        )
        history = client.get_metric_history(run.info.run_id, "loss")
        assert [m.step for m in history] == [s for _, s in e["samples"]]
        assert all(same_float(m.value, stored(v)) for m, (v, _) in zip(history, e["samples"]))


def migrate(source: Path, target: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "mlflow", "migrate-filestore", "--source", str(source), "--target", f"sqlite:///{target}"],
        capture_output=True, text=True, timeout=1800,
    )


@pytest.fixture(scope="module")
def migrated(tmp_path_factory: pytest.TempPathFactory):
    """One store with both kinds of experiment, migrated once (MLflow's
    migrate-filestore makes a database and runs its migrations: seconds):
    our runs in an experiment MLflow made, and an experiment we made."""
    folder = tmp_path_factory.mktemp("migrated")
    store = folder / "mlruns"
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")  # MLflow's client writes the file store
        theirs_id = client_for(store).create_experiment("theirs")
    expected = {"theirs": log_sample_runs(store, "theirs"), "ours": log_sample_runs(store, "ours")}
    result = migrate(folder, folder / "mlflow.db")
    return result, MlflowClient(tracking_uri=f"sqlite:///{folder / 'mlflow.db'}"), theirs_id, expected


@pytest.mark.mlflow_process
@pytest.mark.xdist_group("migration")
def test_migration_to_sqlite_keeps_our_runs_in_mlflow_experiments(migrated):
    result, db, experiment_id, expected = migrated
    assert result.returncode == 0, result.stderr
    assert db.get_experiment_by_name("theirs").experiment_id == experiment_id
    assert_runs_match(db, experiment_id, expected["theirs"], stored=clamped)


@pytest.mark.xfail(
    strict=True,
    reason="mlflow migrate-filestore takes only experiments whose directory name is an integer "
    "(int(name) in mlflow.store.fs2db._utils.list_experiment_ids) and skips the rest without a word; "
    "this module names its experiments with UUID texts",
)
@pytest.mark.mlflow_process
@pytest.mark.xdist_group("migration")
def test_migration_to_sqlite_keeps_experiments_we_created(migrated):
    result, db, _, expected = migrated
    assert result.returncode == 0, result.stderr
    experiment = db.get_experiment_by_name("ours")
    assert experiment is not None
    assert_runs_match(db, experiment.experiment_id, expected["ours"], stored=clamped)


def post(base: str, path: str, body: dict) -> dict:
    request = urllib.request.Request(
        base + path, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"}, method="POST"
    )
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.load(response)


@pytest.fixture
def server(tmp_path: Path):
    """`mlflow server` on our store, on a free loopback port; stopped at the end."""
    store = tmp_path / "mlruns"
    expected = log_sample_runs(store, "served")
    try:
        with mlflow_server(str(store), tmp_path / "server", workers=1, budget=90) as base:
            yield base, store, expected
    except PeerError as error:
        pytest.fail(str(error))


@pytest.mark.mlflow_process
def test_the_tracking_server_serves_our_runs(server):
    base, store, expected = server
    experiments = post(base, "/api/2.0/mlflow/experiments/search", {"max_results": 100})["experiments"]
    by_name = {e["name"]: e["experiment_id"] for e in experiments}
    assert by_name["served"] == next(i for i, n in get_experiments(str(store)).items() if n == "served")

    runs = post(base, "/api/2.0/mlflow/runs/search", {"experiment_ids": [by_name["served"]]})["runs"]
    assert sorted(r["info"]["run_name"] for r in runs) == [e["run_name"] for e in expected]
    for run in runs:
        e = next(x for x in expected if x["run_name"] == run["info"]["run_name"])
        assert run["info"]["status"] == "FINISHED"
        assert {p["key"]: p["value"] for p in run["data"]["params"]} == e["params"]
        (latest,) = run["data"]["metrics"]
        last_value, last_step = e["samples"][-1]
        assert (latest["key"], latest["step"], latest["value"]) == ("loss", last_step, last_value)

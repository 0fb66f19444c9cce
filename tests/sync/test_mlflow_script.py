"""A typical MLflow training script, statement by statement, with MLflow and
with `from kivrel import mlflow`: each statement ends the same way (the
same value, or a raise where MLflow raises), and the runs it leaves, read
back with MLflow's client (MLflow's own in SQLite; kivrel's synced into
SQLite by kivrel-sync), hold the same params, tags, metric histories,
nesting, statuses and artifacts."""

from pathlib import Path

import pytest
from mlflow import MlflowClient

from sync_helpers import settle, sync

pytestmark = pytest.mark.end_to_end

# Each statement of the script; an expression's value is its outcome.
SCRIPT = [
    "mlflow.set_experiment('script').name",
    "run = mlflow.start_run(run_name='baseline', tags={'team': 'vision'}, description='the first try')",
    "run_id = run.info.run_id",
    "mlflow.active_run().info.run_id == run_id and mlflow.active_run().info.status",
    "mlflow.log_param('lr', 0.1)",
    "mlflow.log_params({'epochs': 3, 'optimizer': 'sgd'})",
    "mlflow.set_tag('stage', 'dev')",
    "mlflow.set_tags({'owner': 'me', 'round': 2})",
    "mlflow.log_metric('loss', 0.9)",
    "mlflow.log_metric('loss', 0.7, step=1)",
    "mlflow.log_metric('loss', 0.5, step=2, timestamp=1700000000000)",
    "mlflow.log_metric('acc', 0.8, step=2, synchronous=True)",
    "mlflow.log_metrics({'val_loss': 0.6, 'val_acc': 0.7}, step=2)",
    "mlflow.log_metric('lr_now', 0.01, step=2, run_id=run_id)",
    "mlflow.log_params({'seed': 1}, run_id=run_id)",
    "mlflow.log_text('hello', 'notes/readme.txt')",
    "mlflow.log_dict(dictionary={'a': 1, 'b': [1, 2]}, artifact_file='config.json')",
    "mlflow.log_artifact(weights)",
    "mlflow.log_artifacts(folder, artifact_path='extra')",
    "mlflow.log_figure(figure, 'plot.png', save_kwargs={'dpi': 20})",
    "mlflow.get_artifact_uri().endswith('/artifacts')",
    "mlflow.start_run()",  # raises: a run is active
    "child = mlflow.start_run(run_name='trial', nested=True)",
    "mlflow.active_run().info.run_name",
    "mlflow.log_metric('trial_loss', 0.3)",
    "mlflow.end_run()",
    "mlflow.active_run().info.run_id == run_id",
    "mlflow.log_input(dataset, context='training')",
    "mlflow.end_run()",
    "mlflow.active_run() is None",
    "mlflow.last_active_run().info.status",
    "mlflow.get_run(run_id).data.params['lr'], mlflow.get_run(run_id).data.metrics['loss']",
    "[r.info.run_name for r in mlflow.search_runs(filter_string=\"params.lr = '0.1'\", output_format='list')]",
    "sorted(r.info.run_name for r in mlflow.search_runs(filter_string='metrics.trial_loss < 0.5', "
    "output_format='list'))",
    "sorted(mlflow.search_runs()['tags.mlflow.runName'])",
    "with mlflow.start_run(run_id=run_id):\n    mlflow.log_metric('resumed', 1.0)",
    "mlflow.get_run(run_id).info.status",
    "mlflow.start_run(run_id='0123456789abcdef0123456789abcdef')",  # raises: no such run
]

# Tags that tell where a run was made, not what the script logged.
OWN_TAGS = ("mlflow.source.", "mlflow.user", "mlflow.runName", "mlflow.parentRunId", "kivrel.", "mlflow.log-model")


def run_script(api, place: Path) -> list:
    """Runs the script with `api` as its `mlflow`: each statement's outcome."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy
    from mlflow.data import from_numpy

    place.mkdir(parents=True)
    (place / "weights.bin").write_bytes(b"\x00\x01" * 100)
    (place / "folder" / "deep").mkdir(parents=True)
    (place / "folder" / "a.txt").write_text("a")
    (place / "folder" / "deep" / "b.txt").write_text("b")
    figure, axes = plt.subplots()
    axes.plot([1, 2, 3])
    namespace = {"mlflow": api, "weights": str(place / "weights.bin"), "folder": str(place / "folder"),
                 "figure": figure,
                 "dataset": from_numpy(numpy.arange(12.0).reshape(4, 3), name="tiny",
                                                      source="s3://bucket/tiny.npy")}
    outcomes = []
    try:
        for statement in SCRIPT:
            try:
                try:
                    code = compile(statement, "<script>", "eval")
                except SyntaxError:
                    exec(compile(statement, "<script>", "exec"), namespace)
                    outcomes.append(None)
                else:
                    outcomes.append(eval(code, namespace))
            except Exception as error:  # the outcome: it raised (MLflow's exception or ours)
                outcomes.append(("raised", type(error).__name__ == "MlflowException"))
    finally:
        while api.active_run() is not None:
            api.end_run()
        plt.close(figure)
    return outcomes


def runs_of(uri: str) -> dict[str, dict]:
    """Each run of the experiment "script", by name, as MLflow's client reads it."""
    client = MlflowClient(tracking_uri=uri)
    experiment = client.get_experiment_by_name("script")
    found = {}
    runs = client.search_runs([experiment.experiment_id])
    names = {run.info.run_id: run.info.run_name for run in runs}
    for run in runs:
        metrics = {key: sorted((m.step, m.value) for m in client.get_metric_history(run.info.run_id, key))
                   for key in run.data.metrics}
        stamp = [m.timestamp for m in client.get_metric_history(run.info.run_id, "loss") if m.step == 2]

        def files(path: str | None = None) -> list[str]:
            listed = []
            for item in client.list_artifacts(run.info.run_id, path):
                listed += files(item.path) if item.is_dir else [item.path]
            return listed

        datasets = sorted((d.dataset.name, d.dataset.digest, d.dataset.source_type, d.dataset.source,
                           d.dataset.schema, sorted((t.key, t.value) for t in d.tags))
                          for d in client.get_run(run.info.run_id).inputs.dataset_inputs)
        found[run.info.run_name] = {
            "status": run.info.status, "params": run.data.params, "metrics": metrics, "loss step 2 at": stamp,
            "datasets": datasets,
            "tags": {k: v for k, v in run.data.tags.items() if not k.startswith(OWN_TAGS)},
            "parent": names.get(run.data.tags.get("mlflow.parentRunId")), "artifacts": sorted(files()),
        }
    return found


@pytest.fixture
def fresh_modules(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """What both modules keep between calls (MLflow sets $MLFLOW_EXPERIMENT_ID
    in set_experiment), as a new process has it, and put back afterwards."""
    import mlflow.tracking.fluent

    from kivrel import mlflow as ours
    import kivrel._run

    monkeypatch.setattr(mlflow.tracking.fluent, "_active_experiment_id", None)
    monkeypatch.chdir(tmp_path)  # where MLflow puts its artifacts by default
    for variable in ("MLFLOW_TRACKING_URI", "MLFLOW_EXPERIMENT_ID", "MLFLOW_EXPERIMENT_NAME"):
        monkeypatch.setenv(variable, "")  # so that teardown puts back what was there, or nothing
        monkeypatch.delenv(variable)
    monkeypatch.setattr(ours, "_state", type(ours._state)())
    monkeypatch.setattr(kivrel._run._active, "stack", [])  # no earlier test's run is this one's
    kivrel._run._set_active_run(None)


def test_a_typical_mlflow_script_runs_unchanged_but_for_its_import(tmp_path: Path, sqlite_target, fresh_modules):
    import mlflow as theirs

    from kivrel import mlflow as ours

    their_uri = sqlite_target(tmp_path / "theirs.db")
    theirs.set_tracking_uri(their_uri)
    try:
        expected = run_script(theirs, tmp_path / "theirs")
    finally:
        theirs.set_tracking_uri("")
    store = tmp_path / "mlruns"
    ours.set_tracking_uri(store)
    got = run_script(ours, tmp_path / "ours")
    assert [(statement, outcome) for statement, outcome in zip(SCRIPT, got)] == \
           [(statement, outcome) for statement, outcome in zip(SCRIPT, expected)]

    settle(store)
    our_uri = sqlite_target(tmp_path / "ours.db")
    result = sync(store, "--to", our_uri)
    assert result.returncode == 0, result.stdout + result.stderr
    synced = runs_of(our_uri)
    assert synced == runs_of(their_uri)
    assert [name for name, *_ in synced["baseline"]["datasets"]] == ["tiny"]  # the dataset went across
    # The datasets the run used, as kivrel keeps them.
    (used,) = ours.last_active_run().inputs.dataset_inputs
    assert (used.dataset.name, {t.key: t.value for t in used.tags}) == ("tiny", {"mlflow.data.context": "training"})


# MLflow's own import of mlflow.pyfunc warns of its type hints.
@pytest.mark.filterwarnings("ignore:.*Any type hint is inferred:UserWarning")
@pytest.mark.parametrize("logged_by", ["mlflow", "kivrel.mlflow"])
def test_a_model_logged_by_its_flavor_registers_and_loads_by_its_name(tmp_path: Path, sqlite_target, fresh_modules,
                                                                      logged_by: str):
    import mlflow as theirs
    import numpy
    from sklearn.linear_model import LinearRegression

    from kivrel import mlflow as ours

    x = numpy.arange(12.0).reshape(6, 2)
    model = LinearRegression().fit(x, x @ numpy.array([1.0, 2.0]) + 0.5)
    uri = sqlite_target(tmp_path / "mlflow.db")
    try:
        api = theirs if logged_by == "mlflow" else ours
        api.set_tracking_uri(uri if api is theirs else tmp_path / "mlruns")
        with api.start_run() as run:
            info = api.sklearn.log_model(model, name="model")
        assert info.run_id == run.info.run_id
        if api is ours:
            settle(tmp_path / "mlruns")
            result = sync(tmp_path / "mlruns", "--to", uri)
            assert result.returncode == 0, result.stdout + result.stderr
        theirs.set_tracking_uri(uri)
        theirs.set_registry_uri(uri)
        version = theirs.register_model(f"runs:/{run.info.run_id}/model", "linear")
        loaded = theirs.pyfunc.load_model(f"models:/linear/{version.version}")
        assert loaded.predict(x) == pytest.approx(model.predict(x))
    finally:
        theirs.set_tracking_uri("")
        theirs.set_registry_uri("")

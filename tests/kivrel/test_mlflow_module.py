"""kivrel.mlflow on its own (no MLflow installed needed): where its store
is, MLflow's rules for active and nested runs, the calls that MLflow makes
start a run, the errors MLflow's calls give, search_runs' grammar, and the
run id that kivrel.start_run must not take for a folder."""

import os
import threading
import warnings
from pathlib import Path

import pytest

import kivrel
from kivrel import mlflow


@pytest.fixture
def api(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """The module with a fresh state, its store in tmp."""
    for variable in ("MLFLOW_TRACKING_URI", "MLFLOW_EXPERIMENT_ID", "MLFLOW_EXPERIMENT_NAME"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(mlflow, "_state", type(mlflow._state)())
    # Runs an earlier test of this process left active (a rank's that writes
    # nothing stays open) are not this test's.
    monkeypatch.setattr(kivrel._run._active, "stack", [])
    kivrel._run._set_active_run(None)
    monkeypatch.chdir(tmp_path)
    mlflow.set_tracking_uri(tmp_path / "mlruns")
    yield mlflow
    while mlflow.active_run() is not None:
        mlflow.end_run()


@pytest.mark.parametrize(("uri", "store"), [
    ("file://{tmp}/a%20b", "{tmp}/a b"),
    ("{tmp}/plain", "{tmp}/plain"),
    ("relative/store", "{tmp}/relative/store"),
])
def test_the_store_is_the_folder_the_tracking_uri_names(api, tmp_path: Path, uri: str, store: str):
    api.set_tracking_uri(uri.format(tmp=tmp_path))
    with api.start_run() as run:
        api.log_metric("loss", 1.0)
    assert Path(run.info.artifact_uri.removeprefix("file://").replace("%20", " ")).parent.parent.parent == \
        Path(store.format(tmp=tmp_path))
    assert api.get_tracking_uri() == "file://" + store.format(tmp=tmp_path).replace(" ", "%20")


def test_a_tracking_uri_of_a_server_is_said_and_the_runs_go_to_kivrels_store(api, tmp_path: Path,
                                                                               monkeypatch: pytest.MonkeyPatch):
    api._state.tracking_uri = None
    monkeypatch.setenv("MLFLOW_TRACKING_URI", "http://127.0.0.1:5000")
    monkeypatch.setenv("KIVREL_LOGGING_DIR", str(tmp_path / "kept"))
    with pytest.warns(UserWarning, match=r"not into http://127.0.0.1:5000, which names no folder: kivrel-sync"):
        api.start_run().__exit__(None, None, None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # said once
        api.start_run().__exit__(None, None, None)
    assert len(list((tmp_path / "kept").glob("*/*/meta.yaml"))) == 2


def test_runs_follow_mlflows_rules_for_active_and_nested_runs(api):
    outer = api.start_run(run_name="outer")
    with pytest.raises(Exception, match=f"Run with UUID {outer.info.run_id} is already active"):
        api.start_run()
    child = api.start_run(run_name="child", nested=True)
    assert api.active_run().info.run_id == child.info.run_id
    assert api.get_run(child.info.run_id).data.tags["mlflow.parentRunId"] == outer.info.run_id
    api.end_run()
    assert api.active_run().info.run_id == outer.info.run_id
    api.end_run("KILLED")
    assert api.active_run() is None and api.last_active_run().info.status == "KILLED"
    # A run of another thread is not this one's.
    seen = []
    with api.start_run():
        thread = threading.Thread(target=lambda: seen.append(api.active_run()))
        thread.start()
        thread.join()
    assert seen == [None]


def test_a_block_ends_its_run_as_it_ends(api):
    with pytest.raises(ValueError):
        with api.start_run() as run:
            raise ValueError("diverged")
    assert api.get_run(run.info.run_id).info.status == "FAILED"


@pytest.mark.parametrize("call", [
    lambda api: api.log_metric("loss", 0.5, step=3), lambda api: api.log_param("lr", 0.1),
    lambda api: api.set_tag("t", "v"), lambda api: api.log_metrics({"a": 1.0}), lambda api: api.get_artifact_uri(),
])
def test_a_call_without_an_active_run_starts_one_as_mlflows_does(api, call):
    call(api)
    run = api.active_run()
    assert run is not None and run.info.status == "RUNNING"
    assert len(api.search_runs(output_format="list")) == 1


def test_a_module_level_metric_goes_to_the_run_active_now(api):
    with api.start_run() as first:
        api.log_metric("loss", 1.0, step=0, timestamp=1_000)
    with api.start_run() as second:
        api.log_metric("loss", 2.0, step=0)
        with pytest.raises(TypeError, match="step must be an int"):
            api.log_metric("loss", 2.0, step="1")
        with pytest.raises(TypeError, match="must be a number"):
            api.log_metric("loss", "2.0")
    lines = (Path(first.info.artifact_uri.removeprefix("file://")).parent / "metrics" / "loss").read_text()
    assert lines == "1000 1.000000 0\n"
    assert api.get_run(second.info.run_id).data.metrics == {"loss": 2.0}
    # A run ended behind the module's back (end_open_runs, a signal) is no
    # longer the one a metric goes to.
    run = api.start_run()
    kivrel.end_open_runs("KILLED")
    api.log_metric("loss", 3.0)
    assert api.active_run().info.run_id != run.info.run_id


@pytest.mark.parametrize(("call", "message"), [
    (lambda api: api.start_run(run_id="0123456789abcdef0123456789abcdef"),
     "Run '0123456789abcdef0123456789abcdef' not found in the store"),
    (lambda api: api.set_experiment(experiment_id="42"), "Could not find experiment with ID 42"),
    (lambda api: api.set_experiment(), "Must specify exactly one of: `experiment_id` or `experiment_name`."),
    (lambda api: api.get_run("missing"), "Run 'missing' not found in the store"),
    (lambda api: api.log_metric("x", 1.0, run_id="not-open"),
     r"log_metric\(run_id='not-open'\): kivrel.mlflow logs into the runs this process has open"),
    (lambda api: api.log_metric("x", 1.0, model_id="m-1"), "model_id= and dataset="),
    (lambda api: api.search_runs(filter_string="loss < 1", output_format="list"), "'loss' names no metric"),
    (lambda api: api.search_runs(filter_string="metrics.loss < 'a'", output_format="list"),
     "is compared with a number"),
    (lambda api: api.search_runs(filter_string="params.lr = 0.1", output_format="list"),
     "is compared with a quoted string"),
    (lambda api: api.search_runs(filter_string="metrics.loss ~ 1", output_format="list"),
     "is no '<entity>.<key> <comparator> <value>'"),
])
def test_what_mlflow_refuses_is_refused_in_words(api, call, message):
    with pytest.raises(mlflow.MlflowException if "Run '" in message or "experiment" in message.lower()
                       or "run_id" in message or "model_id" in message else ValueError, match=message):
        call(api)


def test_search_runs_takes_mlflows_filters_and_order(api):
    for lr, loss in [("0.1", 0.5), ("0.01", 0.3), ("0.1", 0.9)]:
        with api.start_run(run_name=f"lr {lr} loss {loss}", tags={"kind": "sweep trial"}):
            api.log_param("lr", lr)
            api.log_metric("loss", loss)
    with api.start_run(run_name="no loss"):
        pass

    def names(**kwargs) -> list[str]:
        return [run.info.run_name for run in api.search_runs(output_format="list", **kwargs)]

    assert names(filter_string="params.lr = '0.1' and metrics.loss < 0.8") == ["lr 0.1 loss 0.5"]
    assert names(filter_string="metrics.loss >= 0.3", order_by=["metrics.loss DESC"]) == \
           ["lr 0.1 loss 0.9", "lr 0.1 loss 0.5", "lr 0.01 loss 0.3"]
    assert names(order_by=["metrics.loss"])[-1] == "no loss"  # without the value: last
    assert names(filter_string="tags.kind LIKE 'sweep%'", order_by=["metrics.loss DESC"], max_results=1) == \
           ["lr 0.1 loss 0.9"]
    assert names(filter_string="attributes.run_name ILIKE '%LOSS 0.3'") == ["lr 0.01 loss 0.3"]
    assert names(filter_string="params.lr IN ('0.01', '0.2')") == ["lr 0.01 loss 0.3"]
    assert names(filter_string="tags.`mlflow.runName` = 'no loss'") == ["no loss"]
    assert names(filter_string="params.lr IS NULL") == ["no loss"]
    assert names(experiment_names=["nowhere"]) == []


def test_kivrel_start_run_takes_no_run_id_for_its_store(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"the first argument is the store's folder, and "
                                         r"'0123456789abcdef0123456789abcdef' is a run id; pass run_id="):
        kivrel.start_run("0123456789abcdef0123456789abcdef")
    assert os.listdir(tmp_path) == []


def test_a_flavors_log_model_without_mlflow_says_what_to_install(api, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setitem(__import__("sys").modules, "mlflow", None)  # as where MLflow isn't installed
    with api.start_run():
        with pytest.raises(ImportError, match=r"MLflow's pytorch flavor.*pip install mlflow"):
            api.pytorch.log_model(object(), name="model")
    with pytest.raises(AttributeError, match="no attribute 'pytorchh'"):
        api.pytorchh


@pytest.mark.filterwarnings("ignore:.*Any type hint is inferred:UserWarning")  # MLflow's own, as it is imported
def test_a_flavors_log_model_saves_an_mlflow_model_and_names_what_it_left_out(api, tmp_path: Path):
    pytest.importorskip("mlflow")
    sklearn = pytest.importorskip("sklearn.linear_model")
    import mlflow.pyfunc

    model = sklearn.LinearRegression().fit([[0.0], [1.0], [2.0]], [1.0, 3.0, 5.0])
    with api.start_run() as run:
        with pytest.warns(UserWarning) as said:
            info = api.sklearn.log_model(model, name="linear", params={"alpha": 1}, registered_model_name="lin")
    assert info.model_uri == f"runs:/{run.info.run_id}/linear"
    messages = [str(w.message) for w in said]
    assert any("left out params" in m for m in messages)
    assert any(f"mlflow.register_model('runs:/{run.info.run_id}/linear', 'lin')" in m for m in messages)
    logged = Path(api.get_run(run.info.run_id).info.artifact_uri.replace("file://", "")) / "linear"
    assert mlflow.pyfunc.load_model(str(logged)).predict([[3.0]]) == pytest.approx([7.0])

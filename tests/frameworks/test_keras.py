from pathlib import Path

import pytest

keras = pytest.importorskip("keras")
np = pytest.importorskip("numpy")

from framework_helpers import read_run, shows_progress_while_paused  # noqa: E402
from kivrel.keras import KivrelCallback  # noqa: E402


def model():
    keras.backend.clear_session()  # names (the optimizer's "sgd") start again from the first
    keras.utils.set_random_seed(0)
    net = keras.Sequential([keras.Input((3,)), keras.layers.Dense(4, activation="tanh"), keras.layers.Dense(1)])
    net.compile(optimizer=keras.optimizers.SGD(learning_rate=0.05), loss="mse", metrics=["mae"])
    return net


def data(size: int = 32):
    x = np.random.default_rng(0).normal(size=(size, 3)).astype("float32")
    return x, x.sum(axis=1, keepdims=True)


def test_a_fit_logs_its_batches_epochs_and_end(store: Path):
    x, y = data()
    model().fit(x, y, batch_size=8, epochs=3, validation_data=data(8), verbose=0,
                callbacks=[KivrelCallback(str(store), "keras", "tiny")])
    client, run = read_run(store)
    assert run.info.status == "FINISHED" and run.info.run_name == "tiny"
    assert run.data.params["epochs"] == "3" and run.data.params["batch_size"] == "8"
    assert run.data.params["optimizer_name"] == "sgd"
    assert float(run.data.params["optimizer_learning_rate"]) == pytest.approx(0.05)
    assert [m.step for m in client.get_metric_history(run.info.run_id, "loss")] == [0, 1, 2]  # per epoch
    assert [m.step for m in client.get_metric_history(run.info.run_id, "val_loss")] == [0, 1, 2]
    assert [m.step for m in client.get_metric_history(run.info.run_id, "batch/loss")] == list(range(12))
    assert "batch/mae" in run.data.metrics and "mae" in run.data.metrics
    summary = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store))) / "model_summary.txt"
    assert "dense" in summary.read_text().lower()


def test_the_params_are_those_mlflows_autologging_logs(store: Path, tmp_path: Path):
    import mlflow

    x, y = data()
    fit = dict(batch_size=8, epochs=2, validation_split=0.25, shuffle=False, verbose=0)
    mlflow.set_tracking_uri((tmp_path / "mlflow-store").as_uri())
    mlflow.keras.autolog(log_models=False, log_datasets=False, silent=True)
    try:
        with mlflow.start_run() as theirs:
            model().fit(x, y, **fit)
        expected = mlflow.get_run(theirs.info.run_id).data.params
    finally:
        mlflow.keras.autolog(disable=True)
        mlflow.set_tracking_uri("")  # the next test's MLflow is not this one's
    model().fit(x, y, callbacks=[KivrelCallback(str(store), "keras")], **fit)
    _, ours = read_run(store)
    assert ours.data.params == expected and len(expected) >= 20


def test_each_fit_is_a_run_of_its_own_unless_one_is_given(store: Path):
    import kivrel

    x, y = data()
    callback = KivrelCallback(str(store), "keras")
    net = model()
    net.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[callback])
    net.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[callback])
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    (experiment,) = client.search_experiments()
    runs = client.search_runs([experiment.experiment_id])
    assert len(runs) == 2 and {r.info.status for r in runs} == {"FINISHED"}

    with kivrel.start_run(store, "given", "owned") as run:
        given = KivrelCallback(run=run, log_every_n_batches=3)
        net.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[given])
        net.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[given])
        assert run.status == "RUNNING"
    found = client.get_run(run.run_id)
    assert found.info.status == "FINISHED"
    # The second fit goes on from where the first stopped.
    assert [m.step for m in client.get_metric_history(run.run_id, "loss")] == [0, 1, 2, 3]
    assert [m.step for m in client.get_metric_history(run.run_id, "batch/loss")] == [0, 3, 6, 9, 12, 15]


def test_checkpoints_become_artifacts_when_asked(store: Path, tmp_path: Path):
    x, y = data()
    saver = keras.callbacks.ModelCheckpoint(str(tmp_path / "ckpt" / "epoch-{epoch:02d}.keras"))
    model().fit(x, y, batch_size=8, epochs=2, verbose=0,
                callbacks=[KivrelCallback(str(store), "keras", log_model=True), saver])
    _, run = read_run(store)
    artifacts = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store)))
    assert sorted(p.name for p in (artifacts / "checkpoints").iterdir()) == ["epoch-01.keras", "epoch-02.keras"]
    assert (artifacts / "checkpoints" / "epoch-02.keras").read_bytes() == (tmp_path / "ckpt" / "epoch-02.keras").read_bytes()


def test_the_trained_model_is_an_mlflow_model_when_asked(store: Path):
    import mlflow.pyfunc

    x, y = data()
    net = model()
    with pytest.warns(UserWarning, match="no ModelCheckpoint callback"):
        net.fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[KivrelCallback(str(store), "keras", log_model=True)])
    _, run = read_run(store)
    logged = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store))) / "model"
    assert "keras" in (logged / "MLmodel").read_text()
    probe = data(5)[0]
    assert mlflow.pyfunc.load_model(str(logged)).predict(probe) == pytest.approx(net.predict(probe, verbose=0))


def test_a_fit_resumed_at_an_epoch_takes_back_what_came_after_it(store: Path, monkeypatch: pytest.MonkeyPatch):
    import kivrel

    monkeypatch.setenv("KIVREL_RUN_ID", "keras-job-1")  # a job's run, which its requeue opens again
    x, y = data()  # 4 batches an epoch
    net = model()
    net.fit(x, y, batch_size=8, epochs=4, verbose=0, callbacks=[KivrelCallback(str(store), "keras")])
    # Requeued from the checkpoint made after epoch 1 (initial_epoch=2).
    net.fit(x, y, batch_size=8, epochs=4, initial_epoch=2, verbose=0, callbacks=[KivrelCallback(str(store), "keras")])
    client, run = read_run(store)
    assert run.info.run_id == "keras-job-1" and run.data.tags["kivrel.attempt"] == "2"
    assert [m.step for m in client.get_metric_history(run.info.run_id, "loss")] == [0, 1, 2, 3]
    assert [m.step for m in client.get_metric_history(run.info.run_id, "batch/loss")] == list(range(16))
    superseded = kivrel.superseded_samples(store / run.info.experiment_id / run.info.run_id)[2]
    assert [step for _, _, step in superseded["loss"]] == [2, 3]
    assert [step for _, _, step in superseded["batch/loss"]] == list(range(8, 16))


def test_validation_is_a_pause_of_the_run(store: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("KIVREL_HEARTBEAT_SECONDS", "0.05")
    ours = KivrelCallback(str(store), "keras")
    paused: list[bool] = []

    class Watcher(keras.callbacks.Callback):
        def on_test_batch_end(self, batch, logs=None):
            if batch == 0:
                paused.append(shows_progress_while_paused(ours.run.run_dir))

    x, y = data()
    model().fit(x, y, batch_size=8, epochs=2, validation_data=data(8), verbose=0, callbacks=[ours, Watcher()])
    assert paused == [True, True]

from pathlib import Path

import pytest

keras = pytest.importorskip("keras")
np = pytest.importorskip("numpy")

from framework_helpers import read_run  # noqa: E402
from kivrel.keras import KivrelCallback  # noqa: E402


def model():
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
    assert run.data.params["epochs"] == "3" and run.data.params["steps"] == "4"
    assert run.data.params["optimizer"] == "SGD" and float(run.data.params["learning_rate"]) == pytest.approx(0.05)
    assert [m.step for m in client.get_metric_history(run.info.run_id, "loss")] == [0, 1, 2]  # per epoch
    assert [m.step for m in client.get_metric_history(run.info.run_id, "val_loss")] == [0, 1, 2]
    assert [m.step for m in client.get_metric_history(run.info.run_id, "batch/loss")] == list(range(12))
    assert "batch/mae" in run.data.metrics and "mae" in run.data.metrics


def test_batches_can_be_thinned_and_a_given_run_is_left_open(store: Path):
    import kivrel

    x, y = data()
    with kivrel.start_run(store, "keras", "owned") as run:
        model().fit(x, y, batch_size=8, epochs=2, verbose=0, callbacks=[KivrelCallback(run=run, log_every_n_batches=3)])
        assert run.status == "RUNNING"
    client, found = read_run(store)
    assert found.info.status == "FINISHED"
    assert [m.step for m in client.get_metric_history(found.info.run_id, "batch/loss")] == [0, 3, 6]

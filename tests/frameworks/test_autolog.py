"""kivrel.autolog(): a training script left as it is (no logger, no
callback given) logs its run with each framework; transformers' own
MLflowCallback is taken out, so the run is logged once; a framework
imported after the call is patched as it is imported; disable=True puts
every framework back."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

lightning = pytest.importorskip("lightning")
transformers = pytest.importorskip("transformers")
keras = pytest.importorskip("keras")

import kivrel  # noqa: E402

from framework_helpers import read_run  # noqa: E402


@pytest.fixture
def autologged(store: Path):
    kivrel.autolog(store, "autologged")
    yield store
    kivrel.autolog(disable=True)


def test_a_lightning_fit_is_logged_without_a_logger(autologged: Path, tmp_path: Path):
    from test_lightning import Regression, data, trainer

    fit = trainer(None, tmp_path, max_epochs=1)
    fit.fit(Regression(), data(), data(2))
    client, run = read_run(autologged)
    assert run.info.status == "FINISHED" and run.data.params["lr"] == "0.05"
    assert len(client.get_metric_history(run.info.run_id, "train/loss")) == 8


def test_a_transformers_training_is_logged_once(autologged: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    from test_transformers import Tokens, arguments, tiny_bert

    monkeypatch.chdir(tmp_path)
    theirs = tmp_path / "theirs"
    monkeypatch.setenv("MLFLOW_TRACKING_URI", theirs.as_uri())
    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path, report_to=["mlflow"]),
                                   train_dataset=Tokens())
    trainer.train()
    client, run = read_run(autologged)
    assert run.info.status == "FINISHED" and len(client.get_metric_history(run.info.run_id, "loss")) == 6
    # MLflow's own callback logged nothing: it was taken out.
    assert not any(theirs.glob("*/*/meta.yaml"))


def test_a_keras_fit_is_logged_and_disable_puts_the_frameworks_back(autologged: Path):
    from test_keras import data, model

    x, y = data()
    model().fit(x, y, batch_size=8, epochs=2, verbose=0)
    client, run = read_run(autologged)
    assert [m.step for m in client.get_metric_history(run.info.run_id, "loss")] == [0, 1]
    kivrel.autolog(disable=True)
    model().fit(x, y, batch_size=8, epochs=1, verbose=0)
    assert len(list(autologged.glob("*/*/meta.yaml"))) == 1  # no second run
    kivrel.autolog(autologged, "autologged")  # for the fixture to disable


def test_a_framework_imported_after_the_call_is_patched_as_it_is_imported(store: Path, tmp_path: Path):
    program = textwrap.dedent(f"""
        import sys
        import kivrel
        kivrel.autolog({str(store)!r}, "later")
        assert "lightning" not in sys.modules
        sys.path[:0] = [{str(Path(__file__).parent)!r}]
        from test_lightning import Regression, data, trainer
        trainer(None, __import__("pathlib").Path({str(tmp_path)!r}), max_epochs=1).fit(Regression(), data())
    """)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=900,
                            env={**os.environ, "MLFLOW_ALLOW_FILE_STORE": "true"})
    assert result.returncode == 0, result.stderr[-3000:]
    _, run = read_run(store)
    assert run.info.status == "FINISHED" and "train/loss" in run.data.metrics

from pathlib import Path

import pytest

lightning = pytest.importorskip("lightning")
torch = pytest.importorskip("torch")
np = pytest.importorskip("numpy")

from framework_helpers import read_run, shows_progress_while_paused  # noqa: E402
from kivrel.lightning import KivrelLogger  # noqa: E402


class Regression(lightning.LightningModule):
    def __init__(self, lr: float = 0.05, hidden: int = 4, fail_at: int | None = None, interrupt_at: int | None = None):
        super().__init__()
        self.save_hyperparameters()
        self.net = torch.nn.Sequential(torch.nn.Linear(3, hidden), torch.nn.Tanh(), torch.nn.Linear(hidden, 1))

    def forward(self, x):
        return self.net(x)

    def training_step(self, batch, batch_idx):
        if self.hparams.fail_at == batch_idx:
            raise ValueError("diverged")
        if self.hparams.interrupt_at == batch_idx:
            raise KeyboardInterrupt
        x, y = batch
        loss = torch.nn.functional.mse_loss(self.net(x), y)
        self.log("train/loss", loss)
        self.log("lr", self.hparams.lr)
        return loss

    def validation_step(self, batch, batch_idx):
        x, y = batch
        self.log("val/loss", torch.nn.functional.mse_loss(self.net(x), y))

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=self.hparams.lr)


def data(batches: int = 8):
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(batches * 4, 3, generator=generator)
    y = x.sum(dim=1, keepdim=True)
    return torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=4)


def trainer(logger, tmp_path: Path, **kwargs) -> "lightning.Trainer":
    settings = dict(max_epochs=2, log_every_n_steps=1, accelerator="cpu", devices=1, enable_progress_bar=False,
                    enable_model_summary=False, default_root_dir=tmp_path)
    return lightning.Trainer(logger=logger, **{**settings, **kwargs})


def test_a_fit_logs_its_hyperparameters_metrics_and_end(store: Path, tmp_path: Path):
    logger = KivrelLogger(str(store), "lightning", run_name="tiny")
    fit = trainer(logger, tmp_path)
    fit.fit(Regression(), data(), data(2))
    client, run = read_run(store)
    assert run.info.status == "FINISHED" and run.info.run_name == "tiny"
    assert run.info.end_time > run.info.start_time
    assert run.data.params["lr"] == "0.05" and run.data.params["hidden"] == "4"
    history = client.get_metric_history(run.info.run_id, "train/loss")
    assert [m.step for m in history] == list(range(16))  # every step of two epochs of 8 batches
    assert {"val/loss", "epoch", "lr"} <= set(run.data.metrics)
    # Checkpoints go where Lightning's MLflow logger puts them: into the run's own folder.
    assert (logger.name, logger.version) == (run.info.experiment_id, run.info.run_id)
    checkpoints = list((store / logger.name / logger.version / "checkpoints").glob("*.ckpt"))
    assert len(checkpoints) == 1


@pytest.mark.parametrize(("failure", "status"), [("fail_at", "FAILED"), ("interrupt_at", "KILLED")])
def test_a_fit_that_breaks_ends_its_run_as_it_broke(store: Path, tmp_path: Path, failure: str, status: str):
    fit = trainer(KivrelLogger(str(store), "lightning"), tmp_path)
    if failure == "fail_at":
        with pytest.raises(ValueError, match="diverged"):
            fit.fit(Regression(fail_at=3), data())
    else:
        with pytest.raises(SystemExit):  # Lightning ends the program after a Ctrl-C
            fit.fit(Regression(interrupt_at=3), data())
    _, run = read_run(store)
    assert run.info.status == status
    assert len(run.data.metrics) > 0


def test_a_run_given_to_the_logger_is_left_to_its_owner(store: Path, tmp_path: Path):
    import kivrel

    with kivrel.start_run(store, "lightning", "owned") as run:
        trainer(KivrelLogger(run=run, prefix="stage1/"), tmp_path, max_epochs=1).fit(Regression(), data())
        assert run.status == "RUNNING"
        run.log_metric("after_fit", 1.0)
    client, found = read_run(store)
    assert found.info.status == "FINISHED"
    assert "stage1/train/loss" in found.data.metrics and "after_fit" in found.data.metrics


@pytest.mark.parametrize("log_model", [True, "all", "reference"])
def test_checkpoints_become_artifacts_as_mlflows_logger_keeps_them(store: Path, tmp_path: Path, log_model):
    logger = KivrelLogger(str(store), "lightning", log_model=log_model)
    saver = lightning.pytorch.callbacks.ModelCheckpoint(monitor="train/loss", save_top_k=1, save_last=True,
                                                        every_n_epochs=1)
    trainer(logger, tmp_path, max_epochs=3, callbacks=[saver]).fit(Regression(), data())
    _, run = read_run(store)
    artifacts = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store))) / "checkpoints"
    if log_model == "reference":  # where ModelCheckpoint wrote them, nothing copied, no model/
        import json

        manifest = (artifacts.parent.parent / ".kivrel" / "references").read_text().splitlines()
        referenced = {json.loads(line)["artifact"]: json.loads(line)["path"] for line in manifest}
        assert referenced["checkpoints/last.ckpt"] == saver.last_model_path
        assert referenced[f"checkpoints/{Path(saver.best_model_path).name}"] == saver.best_model_path
        assert not artifacts.exists() and not (artifacts.parent / "model").exists()
        return
    logged = sorted(p.name for p in artifacts.iterdir())
    assert "last.ckpt" in logged and Path(saver.best_model_path).name in logged
    if log_model == "all":  # each one as it was saved: the best of every epoch that was best
        assert len(logged) >= 2
    import torch

    assert torch.load(artifacts / "last.ckpt", weights_only=False)["epoch"] == 2


def test_the_trained_module_is_an_mlflow_model_that_predicts_as_it_does(store: Path, tmp_path: Path):
    import mlflow.pyfunc

    module = Regression()
    fit = trainer(KivrelLogger(str(store), "lightning", log_model=True), tmp_path)
    fit.fit(module, data())
    _, run = read_run(store)
    model = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store))) / "model"
    assert "pytorch" in (model / "MLmodel").read_text()
    x = np.random.default_rng(1).normal(size=(5, 3)).astype("float32")
    with torch.no_grad():
        expected = module.eval()(torch.from_numpy(x)).numpy()
    assert mlflow.pyfunc.load_model(str(model)).predict(x) == pytest.approx(expected)


def test_a_job_gives_the_run_and_reading_names_after_the_fit_opens_nothing(store: Path, tmp_path: Path,
                                                                          monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("KIVREL_RUN_ID", "lightning-job-7")
    logger = KivrelLogger(str(store), "lightning")
    assert logger.version == "lightning-job-7" and not list(store.glob("*/*/meta.yaml"))
    trainer(logger, tmp_path, max_epochs=1).fit(Regression(), data())
    assert (logger.name, logger.version) == (read_run(store)[1].info.experiment_id, "lightning-job-7")
    assert len(list(store.glob("*/*/meta.yaml"))) == 1


class Validating(Regression):
    """Notes, in its first validation step of the fit, whether the run shows
    progress while it validates and logs nothing."""

    paused_in_validation: list[bool] = []

    def validation_step(self, batch, batch_idx):
        if batch_idx == 0 and not self.trainer.sanity_checking:
            self.paused_in_validation.append(shows_progress_while_paused(self.logger.experiment.run_dir))
        return super().validation_step(batch, batch_idx)


def test_validation_is_a_pause_of_the_run(store: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("KIVREL_HEARTBEAT_SECONDS", "0.05")
    module = Validating()
    trainer(KivrelLogger(str(store), "lightning"), tmp_path, max_epochs=1).fit(module, data(), data(2))
    assert module.paused_in_validation == [True]
    _, run = read_run(store)
    assert run.info.status == "FINISHED"

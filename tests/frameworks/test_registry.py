"""A training script unchanged but for kivrel.autolog(), on a real model from
the hub (distilbert, cut to one layer): a transformers fine-tune, whose Trainer would also report to
MLflow, and a Lightning fit of the same network. Each is one run in the
store, MLflow's own callback writes nothing, and after kivrel-sync into
SQLite MLflow registers the run's model and loads it by its registered name
with the predictions of the model the training left."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

transformers = pytest.importorskip("transformers")
torch = pytest.importorskip("torch")
lightning = pytest.importorskip("lightning")

import kivrel  # noqa: E402

from framework_helpers import read_run  # noqa: E402

SENTENCES = [f"the {adjective} film was {verdict}" for adjective in ("short", "long", "new", "old")
             for verdict in ("good", "bad")]


def distilbert(name: str):
    torch.manual_seed(0)  # the new head's weights
    return transformers.AutoModelForSequenceClassification.from_pretrained(name, n_layers=1, num_labels=2)


class Sentences(torch.utils.data.Dataset):
    def __init__(self, tokenizer):
        encoded = tokenizer(SENTENCES, padding="max_length", max_length=10, truncation=True, return_tensors="pt")
        self.ids, self.mask = encoded["input_ids"], encoded["attention_mask"]

    def __len__(self):
        return len(SENTENCES)

    def __getitem__(self, index):
        return {"input_ids": self.ids[index], "attention_mask": self.mask[index], "labels": index % 2}


class Classifier(lightning.LightningModule):
    """The same network under Lightning; its forward takes token ids."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, ids):
        return self.net(input_ids=ids).logits

    def training_step(self, batch, batch_idx):
        loss = self.net(**batch).loss
        self.log("train/loss", loss)
        return loss

    def configure_optimizers(self):
        return torch.optim.AdamW(self.parameters(), lr=1e-4)


def synced(store: Path, tmp_path: Path) -> str:
    """The store synced with its artifacts into a new SQLite file: its URI."""
    for path in store.rglob("*"):  # the files' times as a while after the training wrote them
        if path.is_file():
            os.utime(path, (path.stat().st_atime - 60, path.stat().st_mtime - 60))
    target = f"sqlite:///{tmp_path / 'mlflow.db'}"
    result = subprocess.run([sys.executable, "-m", "kivrel_sync", str(store), "--to", target],
                            capture_output=True, text=True, timeout=900, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    return target


@pytest.fixture
def mlflow_elsewhere(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """MLflow's own tracking URI, pointed at a folder of its own: where its
    callback would write; put back as it was afterwards."""
    import mlflow

    theirs = tmp_path / "mlflow-own"
    monkeypatch.setenv("MLFLOW_TRACKING_URI", theirs.as_uri())
    mlflow.set_tracking_uri(theirs.as_uri())
    try:
        yield theirs
    finally:
        mlflow.end_run()
        mlflow.set_tracking_uri("")
        mlflow.set_registry_uri("")
        kivrel.autolog(disable=True)


def train_transformers(name: str, tmp_path: Path):
    tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    arguments = transformers.TrainingArguments(output_dir=str(tmp_path / "out"), max_steps=4, logging_steps=1,
                                               per_device_train_batch_size=4, report_to="all", use_cpu=True,
                                               save_strategy="no", disable_tqdm=True, seed=0)
    trainer = transformers.Trainer(model=distilbert(name), args=arguments, train_dataset=Sentences(tokenizer),
                                   processing_class=tokenizer)
    trainer.train()
    trained = trainer.model.eval()
    pipeline = transformers.pipeline("text-classification", model=trained, tokenizer=tokenizer)
    expected = pipeline(SENTENCES)
    return SENTENCES, ([e["label"] for e in expected], [e["score"] for e in expected])


def train_lightning(name: str, tmp_path: Path):
    tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    data = Sentences(tokenizer)
    module = Classifier(distilbert(name))
    trainer = lightning.Trainer(max_steps=4, log_every_n_steps=1, accelerator="cpu", devices=1,
                                enable_progress_bar=False, enable_model_summary=False, enable_checkpointing=False,
                                default_root_dir=tmp_path)
    trainer.fit(module, torch.utils.data.DataLoader(data, batch_size=4))
    with torch.no_grad():
        expected = module.eval()(data.ids).numpy()
    return data.ids.numpy(), expected


def predictions_of(framework: str, output):
    if framework == "transformers":
        return list(output["label"]), list(output["score"])
    return output


@pytest.mark.end_to_end
@pytest.mark.parametrize("framework", ["transformers", "lightning"])
def test_autolog_gives_one_run_whose_model_registers_and_loads_after_a_sync(hub_model, tmp_path: Path,
                                                                             mlflow_elsewhere: Path,
                                                                             framework: str):
    import mlflow

    store = tmp_path / "mlruns"
    kivrel.autolog(store, "registry", log_model=True)
    train = {"transformers": train_transformers, "lightning": train_lightning}[framework]
    inputs, expected = train(hub_model, tmp_path)

    _, run = read_run(store)  # one run
    assert run.info.status == "FINISHED"
    assert not list(mlflow_elsewhere.glob("*/*/meta.yaml"))  # MLflow's own callback wrote nothing

    target = synced(store, tmp_path)
    mlflow.set_tracking_uri(target)
    mlflow.set_registry_uri(target)
    version = mlflow.register_model(f"runs:/{run.info.run_id}/model", f"distilbert-{framework}")
    assert int(version.version) == 1 and version.run_id == run.info.run_id  # the run kept its id
    loaded = mlflow.pyfunc.load_model(f"models:/distilbert-{framework}/1")
    labels_or_logits = predictions_of(framework, loaded.predict(inputs))
    if framework == "transformers":
        assert labels_or_logits[0] == expected[0]
        assert labels_or_logits[1] == pytest.approx(expected[1], rel=1e-5)
    else:
        assert labels_or_logits == pytest.approx(expected, rel=1e-5)

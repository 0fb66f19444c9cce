import sys
import warnings
from pathlib import Path

import pytest

transformers = pytest.importorskip("transformers")
torch = pytest.importorskip("torch")

from framework_helpers import read_run, shows_progress_while_paused  # noqa: E402
from kivrel.transformers import KivrelCallback  # noqa: E402


def tiny_bert():
    """A BERT of a few hundred weights, made from its config: nothing is downloaded."""
    config = transformers.BertConfig(vocab_size=32, hidden_size=8, num_hidden_layers=1, num_attention_heads=2,
                                     intermediate_size=16, max_position_embeddings=16, num_labels=2)
    torch.manual_seed(0)
    return transformers.BertForSequenceClassification(config)


class Tokens(torch.utils.data.Dataset):
    def __init__(self, size: int = 32, fail_at: int | None = None):
        generator = torch.Generator().manual_seed(0)
        self.ids = torch.randint(1, 32, (size, 8), generator=generator)
        self.fail_at = fail_at

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, index):
        if index == self.fail_at:
            raise ValueError("a corrupt sample")
        ids = self.ids[index]
        return {"input_ids": ids, "attention_mask": torch.ones_like(ids), "labels": int(ids[0] % 2)}


def arguments(tmp_path: Path, **kwargs):
    settings = dict(output_dir=str(tmp_path / "out"), max_steps=6, logging_steps=1, per_device_train_batch_size=4,
                    learning_rate=1e-3, report_to="none", use_cpu=True, save_strategy="no", run_name="tiny-bert",
                    disable_tqdm=True, seed=0)
    return transformers.TrainingArguments(**{**settings, **kwargs})


def test_training_logs_its_arguments_metrics_and_end(store: Path, tmp_path: Path):
    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path), train_dataset=Tokens(),
                                   callbacks=[KivrelCallback(str(store), "transformers")])
    trainer.train()
    client, run = read_run(store)
    assert run.info.status == "FINISHED" and run.info.run_name == "tiny-bert"
    assert run.info.end_time > run.info.start_time
    params = run.data.params
    assert params["learning_rate"] == "0.001" and params["max_steps"] == "6"  # the training arguments
    assert params["hidden_size"] == "8" and params["model_type"] == "bert"  # and the model's config
    history = client.get_metric_history(run.info.run_id, "loss")
    assert [m.step for m in history] == [1, 2, 3, 4, 5, 6]  # at state.global_step
    assert {"learning_rate", "grad_norm", "epoch", "train_loss"} <= set(run.data.metrics)


def test_training_that_raises_ends_failed_when_the_program_ends(store: Path, tmp_path: Path):
    # The Trainer tells a callback nothing of an exception: the run stays
    # RUNNING until the program ends, as it does here with the exception.
    import subprocess
    import sys
    import textwrap

    program = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(Path(__file__).parent)!r}]
        from pathlib import Path
        import transformers
        from test_transformers import Tokens, arguments, tiny_bert
        from kivrel.transformers import KivrelCallback
        trainer = transformers.Trainer(model=tiny_bert(), args=arguments(Path({str(tmp_path)!r})),
                                       train_dataset=Tokens(fail_at=9),
                                       callbacks=[KivrelCallback({str(store)!r}, "transformers")])
        trainer.train()
    """)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert result.returncode == 1 and "a corrupt sample" in result.stderr
    client, run = read_run(store)
    assert run.info.status == "FAILED"
    assert len(client.get_metric_history(run.info.run_id, "loss")) < 6  # the steps before the failure


def tiny_tokenizer(tmp_path: Path):
    """A word-piece tokenizer of the tiny BERT's 32 ids, from a vocabulary file."""
    words = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", *(f"w{i}" for i in range(27))]
    (tmp_path / "vocab.txt").write_text("\n".join(words) + "\n")
    return transformers.BertTokenizer(str(tmp_path / "vocab.txt"))


@pytest.mark.parametrize("mlflow_installed", [True, False])
def test_the_final_model_and_the_trainers_state_are_artifacts_when_asked(store: Path, tmp_path: Path,
                                                                         monkeypatch: pytest.MonkeyPatch,
                                                                         mlflow_installed: bool):
    if not mlflow_installed:
        monkeypatch.setitem(sys.modules, "mlflow", None)  # what `import mlflow` meets where it isn't installed
    tokenizer = tiny_tokenizer(tmp_path)
    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path), train_dataset=Tokens(),
                                   processing_class=tokenizer,
                                   callbacks=[KivrelCallback(str(store), "transformers", log_model=True)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        trainer.train()
    monkeypatch.undo()
    _, run = read_run(store)
    artifacts = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store)))
    assert '"global_step": 6' in (artifacts / "trainer_state.json").read_text()
    plain = [str(w.message) for w in caught if "as plain files" in str(w.message)]
    texts = ["w1 w2 w3", "w7 w7"]
    trained = trainer.model.eval()
    expected = transformers.pipeline("text-classification", model=trained, tokenizer=tokenizer)(texts)
    if mlflow_installed:
        import mlflow.pyfunc

        assert not plain
        loaded = mlflow.pyfunc.load_model(str(artifacts / "model"))
        predicted = loaded.predict(texts)
        assert list(predicted["label"]) == [e["label"] for e in expected]
        assert list(predicted["score"]) == pytest.approx([e["score"] for e in expected], rel=1e-5)
    else:
        (said,) = plain
        assert f"{run.info.run_id}/artifacts/model" in said and "MLflow is not installed" in said
        again = transformers.BertForSequenceClassification.from_pretrained(artifacts / "model")
        assert again.config.hidden_size == 8 and (artifacts / "model" / "tokenizer_config.json").is_file()


@pytest.mark.parametrize("log_checkpoints", [True, "reference"])
def test_each_saved_checkpoint_is_logged_copied_or_by_reference(store: Path, tmp_path: Path, log_checkpoints):
    import json

    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path, save_strategy="steps", save_steps=3),
                                   train_dataset=Tokens(),
                                   callbacks=[KivrelCallback(str(store), "transformers", log_checkpoints=log_checkpoints)])
    trainer.train()
    _, run = read_run(store)
    artifacts = Path(run.info.artifact_uri.replace("mlflow-artifacts:", str(store)))
    saved = {f"checkpoints/{folder.name}/{path.relative_to(folder).as_posix()}": path
             for folder in sorted((tmp_path / "out").glob("checkpoint-*")) for path in folder.rglob("*") if path.is_file()}
    assert {name.split("/")[1] for name in saved} == {"checkpoint-3", "checkpoint-6"}
    if log_checkpoints == "reference":
        manifest = (artifacts.parent / ".kivrel" / "references").read_text().splitlines()
        assert {json.loads(line)["artifact"]: json.loads(line)["path"] for line in manifest} == {
            name: str(path) for name, path in saved.items()}
        assert not (artifacts / "checkpoints").exists()
    else:
        assert all((artifacts / name).read_bytes() == path.read_bytes() for name, path in saved.items())


def test_inside_a_job_the_run_is_the_jobs(store: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("KIVREL_RUN_ID", "bert-job-1")
    for _ in range(2):  # a requeued job trains again into its run
        trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path), train_dataset=Tokens(),
                                       callbacks=[KivrelCallback(str(store), "transformers")])
        trainer.train()
    client, run = read_run(store)
    assert run.info.run_id == "bert-job-1" and run.data.tags["kivrel.attempt"] == "2"
    assert run.info.status == "FINISHED"


def test_evaluation_is_a_pause_of_the_run(store: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("KIVREL_HEARTBEAT_SECONDS", "0.05")
    callback = KivrelCallback(str(store), "transformers")
    paused: list[bool] = []

    def metrics(prediction) -> dict[str, float]:  # called inside the evaluation, which logs nothing yet
        paused.append(shows_progress_while_paused(callback.run.run_dir))
        return {"seen": 1.0}

    trainer = transformers.Trainer(model=tiny_bert(), train_dataset=Tokens(), eval_dataset=Tokens(8),
                                   args=arguments(tmp_path, eval_strategy="steps", eval_steps=3),
                                   callbacks=[callback], compute_metrics=metrics)
    trainer.train()
    assert paused == [True, True]
    _, run = read_run(store)
    assert run.info.status == "FINISHED" and "eval_seen" in run.data.metrics


@pytest.mark.parametrize("report_to", [["mlflow"], "all"])
def test_mlflows_own_callback_beside_ours_is_said(store: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                  report_to):
    import mlflow

    monkeypatch.chdir(tmp_path)  # where MLflow's own callback writes
    monkeypatch.setenv("MLFLOW_TRACKING_URI", (tmp_path / "theirs").as_uri())
    mlflow.set_tracking_uri((tmp_path / "theirs").as_uri())  # whatever an earlier test of this process set
    trainer = transformers.Trainer(model=tiny_bert(), args=arguments(tmp_path, report_to=report_to, max_steps=1),
                                   train_dataset=Tokens(), callbacks=[KivrelCallback(str(store), "transformers")])
    try:
        with pytest.warns(UserWarning, match=r"the Trainer's own MLflowCallback logs this training as well"):
            trainer.train()
    finally:
        mlflow.end_run()
        mlflow.set_tracking_uri("")

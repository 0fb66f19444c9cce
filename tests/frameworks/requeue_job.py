"""One attempt of a cluster job that fine-tunes a real model from the hub
(distilbert, cut to one layer and the first 1,024 tokens of its vocabulary,
so that a checkpoint is some 30 MB) with Lightning or the transformers
Trainer, checkpointing every 4 steps and resuming from the last checkpoint
when one is there; it SIGKILLs itself right after the step `kill_at` is
logged, as a node that dies does.

    python requeue_job.py lightning|transformers STORE WORKDIR RUN_ID KILL_AT|-

The model comes from the hub's cache (the test downloads it first)."""

import os
import signal
import sys
from pathlib import Path

import torch
import transformers

MODEL = "distilbert/distilbert-base-uncased"
VOCABULARY = 1024
STEPS = 24  # two epochs of 12 batches
CHECKPOINT_EVERY = 4

SENTENCES = [f"the {adjective} {noun} was {verdict}" for adjective in ("small", "old", "red", "quiet")
             for noun in ("film", "meal", "book", "room") for verdict in ("good", "bad", "fine")]


def model():
    torch.manual_seed(0)
    net = transformers.AutoModelForSequenceClassification.from_pretrained(MODEL, n_layers=1, num_labels=2)
    net.resize_token_embeddings(VOCABULARY)
    return net


class Sentences(torch.utils.data.Dataset):
    def __init__(self):
        tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
        encoded = tokenizer(SENTENCES, padding="max_length", max_length=12, truncation=True, return_tensors="pt")
        self.ids = encoded["input_ids"] % VOCABULARY
        self.mask = encoded["attention_mask"]
        self.labels = torch.tensor([int("good" in sentence) for sentence in SENTENCES])

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, index):
        return {"input_ids": self.ids[index], "attention_mask": self.mask[index], "labels": self.labels[index]}


def die() -> None:
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def with_lightning(store: Path, workdir: Path, run_id: str, kill_at: int | None) -> None:
    import lightning

    from kivrel.lightning import KivrelLogger

    class Classifier(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.net = model()

        def training_step(self, batch, batch_idx):
            loss = self.net(**batch).loss
            self.log("train/loss", loss)
            return loss

        def validation_step(self, batch, batch_idx):
            self.log("val/loss", self.net(**batch).loss)

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=0.05)

    class Killer(lightning.Callback):
        # The logger logs a batch's metrics right after its batch-end hooks:
        # the step is killed at the next batch's start.
        def on_train_batch_start(self, trainer, pl_module, batch, batch_idx):
            if kill_at is not None and trainer.fit_loop.epoch_loop._batches_that_stepped == kill_at + 1:
                die()

    checkpoints = lightning.pytorch.callbacks.ModelCheckpoint(
        dirpath=workdir / "checkpoints", every_n_train_steps=CHECKPOINT_EVERY, save_last=True, save_top_k=0)
    trainer = lightning.Trainer(
        logger=KivrelLogger(str(store), "requeued", run_name="lightning", run_id=run_id), max_steps=STEPS,
        callbacks=[checkpoints, Killer()], log_every_n_steps=1, accelerator="cpu", devices=1,
        enable_progress_bar=False, enable_model_summary=False, default_root_dir=workdir, num_sanity_val_steps=0,
        val_check_interval=6)
    data = torch.utils.data.DataLoader(Sentences(), batch_size=4)
    last = workdir / "checkpoints" / "last.ckpt"
    trainer.fit(Classifier(), data, torch.utils.data.DataLoader(Sentences(), batch_size=16),
                ckpt_path=last if last.is_file() else None)


def with_transformers(store: Path, workdir: Path, run_id: str, kill_at: int | None) -> None:
    from kivrel.transformers import KivrelCallback

    class Killer(transformers.TrainerCallback):
        def on_log(self, args, state, control, **kwargs):
            if state.global_step == kill_at:
                die()

    arguments = transformers.TrainingArguments(
        output_dir=str(workdir / "out"), max_steps=STEPS, logging_steps=1, per_device_train_batch_size=4,
        learning_rate=0.05, optim="sgd", report_to="none", use_cpu=True, save_strategy="steps",
        save_steps=CHECKPOINT_EVERY, save_total_limit=1, eval_strategy="steps", eval_steps=6,
        per_device_eval_batch_size=16, run_name="transformers", disable_tqdm=True, seed=0)
    trainer = transformers.Trainer(model=model(), args=arguments, train_dataset=Sentences(), eval_dataset=Sentences(),
                                   callbacks=[KivrelCallback(str(store), "requeued", run_id=run_id), Killer()])
    resume = any((workdir / "out").glob("checkpoint-*"))
    trainer.train(resume_from_checkpoint=True if resume else None)


if __name__ == "__main__":
    framework, store, workdir, run_id, kill = sys.argv[1:]
    train = {"lightning": with_lightning, "transformers": with_transformers}[framework]
    train(Path(store), Path(workdir), run_id, None if kill == "-" else int(kill))

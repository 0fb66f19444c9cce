"""The run API and the framework loggers, side by side in one run (in the
frameworks venv, which has torch, Lightning, transformers, Keras and MLflow):

  a. kivrel.Run.log_metric against kivrel_cpp's LocalLogger.log_metric, the
     same floor of one open, write and close, in interleaved rounds; and the
     instructions of each (callgrind, under one string hash seed);
  b. log_metrics of 10 keys against MLflow's own log_metrics (the fluent
     API on a file store) and against 10 calls of log_metric;
  c. per framework, the time of a training step of a tiny model with no
     logger, with kivrel's logger and with the framework's own MLflow logger
     (file store), and the ratio of the two loggers' overheads.

Prints the tables and the targets (exit 1 if one is missed) and, unless
--quick, writes the figures into docs/benchmark.md.
Run: scripts/run-bench --frameworks   (--quick for a small smoke run)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("KERAS_BACKEND", "torch")
os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("DO_NOT_TRACK", "1")

import report  # noqa: E402

FIGURES_BEGIN, FIGURES_END = "<!-- frameworks-benchmark:begin -->", "<!-- frameworks-benchmark:end -->"


def median_us(function, calls: int, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function(calls)
        times.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(times)


def interleaved(contenders: dict, calls: int, rounds: int) -> dict[str, float]:
    """Median µs per call of each, measured in turns so that the machine's
    swings fall on all of them alike."""
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, function in contenders.items():
            samples[name].append(median_us(function, calls, 1))
    return {name: statistics.median(values) for name, values in samples.items()}


def logging_calls(folder: Path, calls: int, rounds: int) -> tuple[dict, dict]:
    import mlflow

    import kivrel
    import kivrel_cpp

    logger = kivrel_cpp.LocalLogger(str(folder / "mlruns"), "bench", "cpp", "bench")
    run = kivrel.start_run(folder / "mlruns", "bench", "kivrel")
    keys = [f"metric_{k}" for k in range(10)]
    values = {key: 0.5 for key in keys}

    def kivrel_cpp_metric(n):
        for step in range(n):
            logger.log_metric("loss", 0.5, step)

    def kivrel_metric(n):
        for step in range(n):
            run.log_metric("loss", 0.5, step)

    def kivrel_metrics(n):
        for step in range(n):
            run.log_metrics(values, step)

    def ten_calls(n):
        for step in range(n):
            for key in keys:
                run.log_metric(key, 0.5, step)

    mlflow.set_tracking_uri((folder / "mlflow-store").as_uri())
    mlflow.set_experiment("bench")
    mlflow.start_run()

    def mlflow_metrics(n):
        for step in range(n):
            mlflow.log_metrics(values, step=step)

    single = interleaved({"kivrel_cpp LocalLogger.log_metric": kivrel_cpp_metric,
                          "kivrel Run.log_metric": kivrel_metric}, calls, rounds)
    many = interleaved({"kivrel Run.log_metrics (10 keys)": kivrel_metrics,
                        "kivrel Run.log_metric × 10": ten_calls,
                        "mlflow.log_metrics (10 keys, file store)": mlflow_metrics},
                       max(1, calls // 10), rounds)
    mlflow.end_run()
    run.end()
    return single, many


CALLGRIND = """
import sys
store, which, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
if which == "kivrel_cpp":
    import kivrel_cpp
    log = kivrel_cpp.LocalLogger(store, "bench", "cpp", "bench").log_metric
else:
    import kivrel
    log = kivrel.start_run(store, "bench", "kivrel", "bench").log_metric
for step in range(calls):
    log("loss", 0.5, step)
"""


def instructions(folder: Path, which: str) -> float | None:
    """Instructions per log_metric: the difference of two callgrind runs
    (1,000 and 3,000 calls) over 2,000 calls, which leaves start-up out."""
    if shutil.which("valgrind") is None:
        return None
    counts = []
    for calls in (1000, 3000):
        out = folder / f"callgrind-{which}-{calls}"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c",
                        CALLGRIND, str(folder / f"cg-{which}-{calls}"), which, str(calls)],
                       capture_output=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        summary = next(line for line in out.read_text().splitlines() if line.startswith("summary:"))
        counts.append(int(summary.split()[1]))
    return (counts[1] - counts[0]) / 2000


# --- framework steps ---------------------------------------------------------

def lightning_steps(folder: Path, logger_kind: str, steps: int) -> float:
    import lightning
    import torch

    class Tiny(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.net = torch.nn.Linear(8, 1)

        def training_step(self, batch, batch_idx):
            x, y = batch
            loss = torch.nn.functional.mse_loss(self.net(x), y)
            self.log("train/loss", loss)
            return loss

        def configure_optimizers(self):
            return torch.optim.SGD(self.parameters(), lr=0.01)

    x = torch.randn(steps * 4, 8)
    data = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, x.sum(1, keepdim=True)), batch_size=4)
    logger = False
    if logger_kind == "kivrel":
        from kivrel.lightning import KivrelLogger

        logger = KivrelLogger(str(folder / "mlruns"), "bench")
    elif logger_kind == "mlflow":
        from lightning.pytorch.loggers import MLFlowLogger

        logger = MLFlowLogger("bench", tracking_uri=(folder / "mlflow-store").as_uri())
    trainer = lightning.Trainer(logger=logger, max_epochs=1, log_every_n_steps=1, accelerator="cpu", devices=1,
                                enable_progress_bar=False, enable_model_summary=False, enable_checkpointing=False,
                                default_root_dir=folder)
    start = time.perf_counter()
    trainer.fit(Tiny(), data)
    return (time.perf_counter() - start) / steps * 1e3


def transformers_steps(folder: Path, logger_kind: str, steps: int) -> float:
    import torch
    import transformers

    config = transformers.BertConfig(vocab_size=32, hidden_size=8, num_hidden_layers=1, num_attention_heads=2,
                                     intermediate_size=16, max_position_embeddings=16, num_labels=2)
    model = transformers.BertForSequenceClassification(config)
    ids = torch.randint(1, 32, (steps * 4, 8))
    data = [{"input_ids": row, "attention_mask": torch.ones_like(row), "labels": int(row[0] % 2)} for row in ids]
    callbacks = []
    report_to = "none"
    if logger_kind == "kivrel":
        from kivrel.transformers import KivrelCallback

        callbacks = [KivrelCallback(str(folder / "mlruns"), "bench")]
    elif logger_kind == "mlflow":
        import mlflow

        os.environ["MLFLOW_TRACKING_URI"] = (folder / "mlflow-store").as_uri()
        mlflow.set_tracking_uri(os.environ["MLFLOW_TRACKING_URI"])
        mlflow.set_experiment("bench")
        report_to = "mlflow"
    args = transformers.TrainingArguments(output_dir=str(folder / "out"), max_steps=steps, logging_steps=1,
                                          per_device_train_batch_size=4, report_to=report_to, use_cpu=True,
                                          save_strategy="no", disable_tqdm=True)
    trainer = transformers.Trainer(model=model, args=args, train_dataset=data, callbacks=callbacks)
    start = time.perf_counter()
    trainer.train()
    os.environ.pop("MLFLOW_TRACKING_URI", None)
    return (time.perf_counter() - start) / steps * 1e3


def keras_steps(folder: Path, logger_kind: str, steps: int) -> float:
    import keras
    import numpy as np

    model = keras.Sequential([keras.Input((8,)), keras.layers.Dense(1)])
    model.compile(optimizer="sgd", loss="mse")
    x = np.random.default_rng(0).normal(size=(steps * 4, 8)).astype("float32")
    callbacks = []
    if logger_kind == "kivrel":
        from kivrel.keras import KivrelCallback

        callbacks = [KivrelCallback(str(folder / "mlruns"), "bench")]
    elif logger_kind == "mlflow":
        import mlflow

        mlflow.set_tracking_uri((folder / "mlflow-store").as_uri())
        mlflow.set_experiment("bench")
        mlflow.start_run()
        callbacks = [mlflow.keras.MlflowCallback(log_every_epoch=False, log_every_n_steps=1)]
    start = time.perf_counter()
    model.fit(x, x.sum(1, keepdims=True), batch_size=4, epochs=1, verbose=0, callbacks=callbacks)
    elapsed = time.perf_counter() - start
    if logger_kind == "mlflow":
        import mlflow

        mlflow.end_run()
    return elapsed / steps * 1e3


FRAMEWORKS = {"Lightning": lightning_steps, "transformers": transformers_steps, "Keras (torch backend)": keras_steps}


def step_times(folder: Path, steps: int, rounds: int) -> dict[str, dict[str, float]]:
    found = {}
    for name, steps_of in FRAMEWORKS.items():
        samples: dict[str, list[float]] = {"no logger": [], "kivrel": [], "mlflow": []}
        steps_of(folder / f"{name}-warm", "none", max(4, steps // 10))
        for r in range(rounds):
            for kind in samples:
                samples[kind].append(steps_of(folder / f"{name}-{kind}-{r}", kind, steps))
        found[name] = {kind: statistics.median(values) for kind, values in samples.items()}
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    calls, rounds, steps, step_rounds = (2_000, 3, 40, 1) if args.quick else (20_000, 9, 200, 3)
    with tempfile.TemporaryDirectory(prefix="kivrel-frameworks-bench-") as tmp_name:
        tmp = Path(tmp_name)
        single, many = logging_calls(tmp / "calls", calls, rounds)
        counted = {which: instructions(tmp, which) for which in ("kivrel_cpp", "kivrel")}
        steps_ms = step_times(tmp / "steps", steps, step_rounds)

    cpp = single["kivrel_cpp LocalLogger.log_metric"]
    sections = [report.table("log_metric: µs per call", ["", "µs", "× kivrel_cpp", "instructions"],
                             [[name, f"{us:.2f}", report.ratio(us / cpp),
                               f"{counted['kivrel_cpp' if 'cpp' in name else 'kivrel']:,.0f}"
                               if counted["kivrel"] else "n/a"] for name, us in single.items()])]
    ours = many["kivrel Run.log_metrics (10 keys)"]
    sections.append(report.table("10 metrics at a step: µs per call", ["", "µs", "× log_metrics"],
                                 [[name, f"{us:.2f}", report.ratio(us / ours)] for name, us in many.items()]))
    rows, overheads = [], {}
    for name, kinds in steps_ms.items():
        base = kinds["no logger"]
        ours_over, theirs_over = kinds["kivrel"] - base, kinds["mlflow"] - base
        overheads[name] = (ours_over, theirs_over)
        rows.append([name, f"{base:.2f}", f"{kinds['kivrel']:.2f}", f"{kinds['mlflow']:.2f}",
                     f"{ours_over:.3f}", f"{theirs_over:.3f}",
                     report.ratio(theirs_over / ours_over) if ours_over > 0 else "> 100"])
    sections.append(report.table(f"A training step of a tiny model on the CPU: ms ({steps} steps, median of "
                                 f"{step_rounds})", ["", "no logger", "kivrel", "its MLflow logger",
                                                     "kivrel's overhead", "MLflow's overhead",
                                                     "MLflow's / kivrel's"], rows))
    instruction_ratio = counted["kivrel"] / counted["kivrel_cpp"] if counted["kivrel"] else None
    checks = [("Run.log_metric / kivrel_cpp log_metric (µs)", single["kivrel Run.log_metric"] / cpp,
               single["kivrel Run.log_metric"] / cpp <= 1.1, "≤ 1.1")]
    if instruction_ratio:
        checks.append(("Run.log_metric / kivrel_cpp log_metric (instructions)", instruction_ratio,
                       instruction_ratio <= 1.1, "≤ 1.1"))
    checks.append(("mlflow.log_metrics / Run.log_metrics (10 keys)",
                   many["mlflow.log_metrics (10 keys, file store)"] / ours,
                   many["mlflow.log_metrics (10 keys, file store)"] / ours >= 10, "≥ 10"))
    for name, (ours_over, theirs_over) in overheads.items():
        ratio = theirs_over / ours_over if ours_over > 0 else float("inf")
        checks.append((f"{name}: MLflow logger's step overhead / kivrel's", ratio, ratio >= 1, "≥ 1"))
    sections.append(report.targets(checks))
    text = "\n\n".join(sections)
    print(f"\n{text}\n\nMachine: {report.machine()}")
    if not args.quick:
        report.update_figures(f"Latest figures from `scripts/run-bench --frameworks` on {time.strftime('%Y-%m-%d')}, "
                              f"on {report.machine()}.\n\n{text}", begin=FIGURES_BEGIN, end=FIGURES_END)
    return 0 if all(ok for _, _, ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

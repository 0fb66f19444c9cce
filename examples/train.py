"""A small training loop that logs one run into ./mlruns with kivrel_cpp,
then shows what it wrote: the store's experiments and the run's files."""

import math
import os
import random
import time
from pathlib import Path

import kivrel_cpp

STORE = "mlruns"
EXPERIMENT = "kivrel-demo"


def train(logger: kivrel_cpp.LocalLogger, epochs: int, lr: float) -> None:
    rng = random.Random(0)
    weight, target = 0.0, 3.0
    for step in range(epochs):
        grad = 2 * (weight - target) + rng.gauss(0, 0.5)
        weight -= lr * grad
        loss = (weight - target) ** 2
        logger.log_metric("loss", loss, step)
        logger.log_metric("accuracy", 1 - math.exp(-step / 50), step)
        logger.log_metric("weight", weight, step)


def find_run_dir(experiment_id: str, run_name: str) -> Path:
    # The logger keeps its run directory to itself; the run name tag finds it.
    for run_dir in Path(STORE, experiment_id).iterdir():
        tag = run_dir / "tags" / "mlflow.runName"
        if tag.is_file() and tag.read_text() == run_name:
            return run_dir
    raise SystemExit(f"run {run_name!r} not found under {STORE}/{experiment_id}")


def main() -> None:
    run_name = f"sgd-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}"
    logger = kivrel_cpp.LocalLogger(STORE, EXPERIMENT, run_name, "examples/train.py")
    epochs, lr = 200, 0.05
    logger.log_param("epochs", str(epochs))
    logger.log_param("lr", str(lr))
    logger.log_param("optimizer", "sgd")
    logger.add_tag("purpose", "example")
    train(logger, epochs, lr)

    experiments = kivrel_cpp.get_experiments(STORE)
    print(f"Experiments in ./{STORE}:")
    for experiment_id, name in experiments.items():
        runs = sum(1 for p in Path(STORE, experiment_id).iterdir() if p.is_dir())
        print(f"  {experiment_id}  {name!r}  ({runs} run{'s' if runs != 1 else ''})")

    experiment_id = next(i for i, n in experiments.items() if n == EXPERIMENT)
    run_dir = find_run_dir(experiment_id, run_name)
    print(f"\nRun {run_name!r} went to ./{run_dir}")
    for path in sorted(run_dir.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(run_dir)}  ({path.stat().st_size} bytes)")
    lines = (run_dir / "metrics" / "loss").read_text().splitlines()
    print(f"\nmetrics/loss holds {len(lines)} samples (timestamp value step):")
    for line in lines[:3] + ["..."] + lines[-2:]:
        print(f"  {line}")
    print("\nOpen it in MLflow (with pip install '.[sync]'):")
    print(f"  kivrel-sync ./{STORE} --to sqlite:///mlflow.db && mlflow ui --backend-store-uri sqlite:///mlflow.db")
    print(f"or, while MLflow still reads file stores: MLFLOW_ALLOW_FILE_STORE=true mlflow ui --backend-store-uri ./{STORE}")


if __name__ == "__main__":
    main()

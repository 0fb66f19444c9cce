"""A small training loop that logs one run into ./mlruns with kivrel, then
shows what it wrote: the run's identity, its files and its first samples."""

import math
import random
import time
from pathlib import Path

import kivrel

STORE = "mlruns"
EXPERIMENT = "kivrel-demo"


def learning_rate(step: int, steps: int, peak: float, warmup: int) -> float:
    """Linear warm-up, then a cosine decay to zero."""
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * 0.5 * (1 + math.cos(math.pi * progress))


def train(run: kivrel.Run, steps: int, peak_lr: float, warmup: int) -> None:
    rng = random.Random(0)
    weight, target = 0.0, 3.0
    for step in range(steps):
        lr = learning_rate(step, steps, peak_lr, warmup)
        grad = 2 * (weight - target) + rng.gauss(0, 0.5)
        weight -= lr * grad
        run.log_metrics({"train/loss": (weight - target) ** 2, "train/lr": lr, "weight": weight}, step=step)
        if step % 20 == 19:
            run.log_metric("val/loss", (weight - target) ** 2 + rng.gauss(0, 0.01) ** 2, step=step)


def main() -> None:
    steps, peak_lr, warmup = 200, 0.1, 20
    with kivrel.start_run(STORE, EXPERIMENT, run_name=f"sgd-{time.strftime('%Y%m%d-%H%M%S')}") as run:
        run.log_params({"steps": steps, "lr/peak": peak_lr, "lr/warmup": warmup, "optimizer": "sgd"})
        run.set_tag("purpose", "example")
        print(f"Run {run.run_name!r} ({run.run_id}) is {run.status}, in {run.run_dir}")
        train(run, steps, peak_lr, warmup)
    seconds = ((run.end_time or run.start_time) - run.start_time) / 1000
    print(f"... and {run.status} after {seconds:.3f} s\n")

    run_dir = Path(run.run_dir)
    for path in sorted(run_dir.rglob("*")):
        if path.is_file():
            print(f"  {path.relative_to(run_dir)}  ({path.stat().st_size} bytes)")
    lines = (run_dir / "metrics" / "train" / "loss").read_text().splitlines()
    print(f"\nmetrics/train/loss holds {len(lines)} samples (timestamp value step):")
    for line in lines[:3] + ["..."] + lines[-2:]:
        print(f"  {line}")
    print("\nTo open it in MLflow (pip install '.[sync,mlflow]'), copy the store into a database MLflow's UI reads:")
    print(f"  kivrel-sync ./{STORE} --to sqlite:///mlflow.db && mlflow ui --backend-store-uri sqlite:///mlflow.db")


if __name__ == "__main__":
    main()

"""W&B offline, timed in its own venv (scripts/run-bench --cluster makes it):
wandb.init(mode="offline") into DIR, CALLS run.log({...}, step=i), and a
small run's files (5 params in its config, 2 tags, 10 metrics). Prints JSON:
open seconds, each log's nanoseconds, the run's inodes.
Run: python bench/wandb_offline.py DIR CALLS"""

import json
import os
import sys
import time

os.environ.setdefault("WANDB_SILENT", "true")

import wandb  # noqa: E402


def inodes(folder: str) -> int:
    return sum(1 + len(files) for _, _, files in os.walk(folder))


def main() -> None:
    folder, calls = sys.argv[1], int(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    started = time.perf_counter()
    run = wandb.init(mode="offline", dir=os.path.join(folder, "timed"), project="bench")
    opened = time.perf_counter() - started
    times = []
    for step in range(calls):
        begin = time.perf_counter_ns()
        run.log({"loss": 0.5}, step=step)
        times.append(time.perf_counter_ns() - begin)
    run.finish()
    small = os.path.join(folder, "small")
    run = wandb.init(mode="offline", dir=small, project="bench", tags=["a", "b"],
                     config={f"param_{p}": p for p in range(5)})
    run.log({f"metric_{k}": 0.5 for k in range(10)}, step=0)
    run.finish()
    print(json.dumps({"open_s": opened, "times_ns": times, "inodes": inodes(small)}))


if __name__ == "__main__":
    main()

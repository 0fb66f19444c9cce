"""What a module-level log_metric costs against Run.log_metric: the
instructions of one call (callgrind, the difference between a process of
2,000 calls and one of 6,000, over 4,000), for
  - kivrel.Run.log_metric,
  - kivrel.mlflow.log_metric (MLflow's fluent call, the thread's active run),
  - kivrel.log_metric (the same, kivrel's own).
Target: a module-level log_metric within 1.2 times Run.log_metric.
Run: .venv/bin/python bench/fluent_bench.py"""

import os
import re
import subprocess
import sys
import tempfile

import report

CALLS = {
    "Run.log_metric": "run.log_metric('loss', 0.5, i)",
    "Run.log_metric, step=": "run.log_metric('loss', 0.5, step=i)",
    "kivrel.mlflow.log_metric": "mlflow.log_metric('loss', 0.5, step=i)",
    "kivrel.log_metric": "kivrel.log_metric('loss', 0.5, step=i)",
}
SCRIPT = """
import sys, kivrel
from kivrel import mlflow
mlflow.set_tracking_uri(sys.argv[2])
run = mlflow.start_run()._run
for i in range(int(sys.argv[1])):
    {call}
mlflow.end_run()
"""


def instructions(call: str, calls: int, scratch: str) -> int:
    out = os.path.join(scratch, f"callgrind.{calls}")
    store = tempfile.mkdtemp(dir=scratch)
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c",
                    SCRIPT.format(call=call), str(calls), store], check=True, capture_output=True,
                   env={**os.environ, "PYTHONHASHSEED": "0"}, timeout=1800)
    with open(out) as file:
        return int(re.search(r"^summary: (\d+)", file.read(), re.M).group(1))


def main() -> int:
    rows, per_call = [], {}
    with tempfile.TemporaryDirectory() as scratch:
        for name, call in CALLS.items():
            per_call[name] = (instructions(call, 6_000, scratch) - instructions(call, 2_000, scratch)) / 4_000
            rows.append([name, f"{per_call[name]:,.0f}", f"{per_call[name] / per_call['Run.log_metric']:.3f}"])
    print(report.table("Instructions of one log_metric (callgrind)", ["", "instructions", "× Run.log_metric"], rows))
    missed = 0
    for name in ("kivrel.mlflow.log_metric", "kivrel.log_metric"):
        ratio = per_call[name] / per_call["Run.log_metric"]
        missed += ratio > 1.2
        print(f"{'met ' if ratio <= 1.2 else 'MISSED'}  {name} / Run.log_metric: {ratio:.3f} (target <= 1.2)")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

"""What one log_metric call costs, against the floor (a C loop doing the same
open for append, write and close) and against Python's own open/append/close.

Interleaved rounds, medians; prints per-call costs and ratios and exits
non-zero when a target is missed:
  - kivrel_cpp at most 1.3 times the C floor,
  - at least 5 times cheaper than Python's open/append/close.
Run: scripts/run-bench (or python bench/log_metric.py --rounds N --calls N)."""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kivrel_cpp

HERE = Path(__file__).resolve().parent


def build_limit(out_dir: Path) -> Path:
    binary = out_dir / "metric_limit"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(HERE / "metric_limit.c")], check=True)
    return binary


def time_module(logger: kivrel_cpp.LocalLogger, calls: int) -> float:
    log = logger.log_metric
    start = time.perf_counter_ns()
    for i in range(calls):
        log("loss", 0.5 * i, i)
    return (time.perf_counter_ns() - start) / calls


def time_python(path: Path, calls: int) -> float:
    start = time.perf_counter_ns()
    for i in range(calls):
        with open(path, "a") as f:
            f.write(f"{int(time.time())}000 {0.5 * i:f} {i}\n")
    return (time.perf_counter_ns() - start) / calls


def time_limit(binary: Path, path: Path, calls: int) -> float:
    out = subprocess.run([str(binary), str(path), str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kivrel-bench-") as tmp:
        tmp_path = Path(tmp)
        binary = build_limit(tmp_path)
        logger = kivrel_cpp.LocalLogger(str(tmp_path / "mlruns"), "bench", "log_metric", "bench/log_metric.py")
        metrics = next((tmp_path / "mlruns").glob("*/*/metrics"))
        samples: dict[str, list[float]] = {"kivrel_cpp": [], "C floor": [], "Python open/append": []}
        for _ in range(args.rounds):
            samples["kivrel_cpp"].append(time_module(logger, args.calls))
            samples["C floor"].append(time_limit(binary, metrics / "limit", args.calls))
            samples["Python open/append"].append(time_python(metrics / "python", args.calls))
            for f in metrics.iterdir():  # keep the files small, as in a real run
                f.unlink()

    median = {name: statistics.median(values) for name, values in samples.items()}
    floor = median["C floor"]
    print(f"log_metric, {args.rounds} interleaved rounds of {args.calls} calls, medians")
    print(f"{'':<22}{'µs/call':>10}{'× C floor':>12}")
    for name, ns in median.items():
        print(f"{name:<22}{ns / 1000:>10.2f}{ns / floor:>12.2f}")
    vs_floor = median["kivrel_cpp"] / floor
    vs_python = median["Python open/append"] / median["kivrel_cpp"]
    print(f"\nkivrel_cpp / C floor = {vs_floor:.2f} (target ≤ 1.30)")
    print(f"Python open/append / kivrel_cpp = {vs_python:.1f} (target ≥ 5)")
    return 0 if vs_floor <= 1.3 and vs_python >= 5 else 1


if __name__ == "__main__":
    sys.exit(main())

"""One timing function per contender: each does `calls` operations and
returns nanoseconds per operation."""

import sys
import subprocess
import time
from pathlib import Path

import kivrel_cpp

HERE = Path(__file__).resolve().parent


def build_limits(out: Path) -> dict[str, Path]:
    """Compiles the native floors with the machine's compilers, and the value
    text micro-benchmark from the module's own sources (as the release build
    compiles them)."""
    write_limit, open_run_limit, value_text = out / "write_limit", out / "open_run_limit", out / "value_text"
    subprocess.run(["cc", "-O2", "-o", write_limit, HERE / "limits" / "write_limit.c"], check=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-o", open_run_limit, HERE / "limits" / "open_run_limit.cpp"], check=True)
    root = HERE.parent
    subprocess.run(["c++", "-O3", "-DNDEBUG", "-std=c++17", f"-I{root}", "-o", value_text,
                    HERE / "limits" / "value_text.cpp", root / "logger" / "metric_line.cpp", root / "store" / "clock.cpp"],
                   check=True)
    return {"write": write_limit, "open_run": open_run_limit, "value_text": value_text}


VALUE_SETS = {"exact": "six decimals exact", "more": "more digits"}
VALUE_WAYS = {"kivrel_cpp": "kivrel_cpp", "to_chars": "six decimals (to_chars)", "printf": "printf %f"}


def value_text_ns(binary: Path, lines: int) -> dict[str, dict[str, float]]:
    """Nanoseconds per metric line formatted, per value set and way."""
    import json

    return json.loads(subprocess.run([binary, str(lines)], check=True, capture_output=True, text=True).stdout)


def value_text_instructions(binary: Path) -> dict[str, dict[str, float]] | None:
    """Instructions per metric line formatted, counted by callgrind (steady
    where the wall clock of a shared machine is not): the difference between
    two line counts, so start-up and the loop's set-up drop out. None without
    valgrind."""
    import shutil
    import tempfile

    if shutil.which("valgrind") is None:
        return None
    counts: dict[str, dict[str, float]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        for set_key, set_name in VALUE_SETS.items():
            for way_key, way_name in VALUE_WAYS.items():
                totals = []
                for lines in (1000, 11000):
                    out = Path(tmp) / f"cg.{set_key}.{way_key}.{lines}"
                    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary, str(lines),
                                    set_key, way_key], check=True, capture_output=True)
                    summary = next(line for line in out.read_text().splitlines() if line.startswith("summary:"))
                    totals.append(int(summary.split()[1]))
                counts.setdefault(set_name, {})[way_name] = (totals[1] - totals[0]) / 10000
    return counts


def per_call(start: int, calls: int) -> float:
    return (time.perf_counter_ns() - start) / calls


# --- logging calls: kind is "metric", "param" or "tag" ------------------------

def module_log(logger: kivrel_cpp.LocalLogger, kind: str, calls: int, round_: int) -> float:
    start = time.perf_counter_ns()
    if kind == "metric":
        log_metric = logger.log_metric
        for i in range(calls):
            log_metric("loss", 0.5 * i, i)
    else:
        log = logger.log_param if kind == "param" else logger.add_tag
        for i in range(calls):
            log(f"k{round_}-{i}", f"value-{i}")
    return per_call(start, calls)


def limit_log(binary: Path, folder: Path, kind: str, calls: int, round_: int, in_place: bool = False) -> float:
    """The native floor; for params and tags the replacement through a
    temporary file that the module does, or with in_place the old way
    (truncate and write), for comparison."""
    if kind == "metric":
        mode, path = "metric", folder / "limit"
    else:
        mode, path = ("value-in-place" if in_place else "value"), folder / f"limit{round_}{'-in-place' if in_place else ''}"
    out = subprocess.run([binary, mode, path, str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def python_log(folder: Path, kind: str, calls: int, round_: int) -> float:
    start = time.perf_counter_ns()
    if kind == "metric":
        path = folder / "python"
        for i in range(calls):
            with open(path, "a") as f:
                f.write(f"{int(time.time())}000 {0.5 * i:f} {i}\n")
    else:
        for i in range(calls):
            with open(folder / f"py{round_}-{i}", "w") as f:
                f.write(f"value-{i}")
    return per_call(start, calls)


def mlflow_client_log(client, run_id: str, kind: str, calls: int, round_: int) -> float:
    start = time.perf_counter_ns()
    for i in range(calls):
        if kind == "metric":
            client.log_metric(run_id, "loss", 0.5 * i, step=i)
        elif kind == "param":
            client.log_param(run_id, f"k{round_}-{i}", f"value-{i}")
        else:
            client.set_tag(run_id, f"k{round_}-{i}", f"value-{i}")
    return per_call(start, calls)


def mlflow_fluent_log(mlflow, kind: str, calls: int, round_: int) -> float:
    start = time.perf_counter_ns()
    for i in range(calls):
        if kind == "metric":
            mlflow.log_metric("loss", 0.5 * i, step=i)
        elif kind == "param":
            mlflow.log_param(f"k{round_}-{i}", f"value-{i}")
        else:
            mlflow.set_tag(f"k{round_}-{i}", f"value-{i}")
    return per_call(start, calls)


# --- opening a run, listing ---------------------------------------------------

def module_open_run(store: Path, name: str, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        kivrel_cpp.LocalLogger(str(store), name, "run", "bench")
    return per_call(start, calls)


def limit_open_run(binary: Path, store: Path, name: str, calls: int) -> float:
    out = subprocess.run([binary, store, name, str(calls)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def mlflow_open_run(client, name: str, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        experiment = client.get_experiment_by_name(name)
        client.create_run(experiment.experiment_id, run_name="run")
    return per_call(start, calls)


def module_listing(store: Path, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        kivrel_cpp.get_experiments(str(store))
    return per_call(start, calls)


def mlflow_listing(client, calls: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(calls):
        token, seen = None, 0
        while True:
            page = client.search_experiments(max_results=50000, page_token=token)
            seen += len(page)
            token = page.token
            if not token:
                break
    return per_call(start, calls)


MEMORY_PROBE = """
import sys
import kivrel_cpp

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4

logger = kivrel_cpp.LocalLogger(sys.argv[1], "memory", "run", "bench")
for i in range(10_000):
    logger.log_metric("warm", 0.5, i)
before = rss_kib()
for i in range(int(sys.argv[2])):
    logger.log_metric("loss", 0.5 * i, i)
print(before, rss_kib())
"""


def memory_growth_kib(store: Path, calls: int) -> tuple[int, int]:
    """Resident set size (KiB) before and after `calls` log_metric calls, in a fresh process."""
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, str(store), str(calls)], check=True, capture_output=True, text=True
    )
    before, after = map(int, out.stdout.split())
    return before, after


MLFLOW_ONCE = """
import os, sys, time
os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
from mlflow import MlflowClient
client = MlflowClient(tracking_uri=sys.argv[1])
start = time.perf_counter_ns()
if sys.argv[2] == "open_run":
    client.create_run(client.get_experiment_by_name(sys.argv[3]).experiment_id, run_name="run")
else:
    token = None
    while True:
        page = client.search_experiments(max_results=50000, page_token=token)
        token = page.token
        if not token:
            break
print(time.perf_counter_ns() - start)
"""


def mlflow_once(store: Path, what: str, name: str, budget_s: float) -> tuple[float, bool]:
    """One MLflow call in a child process, cut off after budget_s: where a
    single call takes minutes, interleaved rounds are out of reach. Returns
    (nanoseconds, finished); unfinished gives the budget as a lower bound."""
    try:
        out = subprocess.run(
            [sys.executable, "-c", MLFLOW_ONCE, store.as_uri(), what, name],
            check=True, capture_output=True, text=True, timeout=budget_s + 30,  # + MLflow's import
        )
    except subprocess.TimeoutExpired:
        return budget_s * 1e9, False
    ns = float(out.stdout.split()[-1])
    return (ns, True) if ns <= budget_s * 1e9 else (budget_s * 1e9, False)

"""The whole benchmark, side by side, in interleaved rounds with medians:

  a. log_metric, b. log_param and add_tag: kivrel_cpp from Python, the native
     floor (bench/limits/write_limit.c), Python's own open/write/close,
     MlflowClient on a file store, the mlflow fluent API;
  c. opening a run in stores of 0, 100, 1,000 and 10,000 experiments:
     kivrel_cpp, the native floor (bench/limits/open_run_limit.cpp), MlflowClient
     (get_experiment_by_name, then create_run);
  d. listing 10,000 experiments: get_experiments against search_experiments;
  e. resident memory before and after 1,000,000 log_metric calls;
  f. the value text: what writing a metric value so that it reads back
     exactly costs per line, against six decimals alone and printf's "%f"
     (bench/limits/value_text.cpp), in nanoseconds and in instructions;
  g. log_metric from the system compiler's build and from the release wheel
     (bench/builds.py), when the wheel is in dist/ (scripts/run-bench builds it).

Prints the tables, checks the targets (exit 1 if one is missed), draws
docs/open_run.png (figures also in docs/benchmark.json) and writes the
figures into docs/benchmark.md.
Run: scripts/run-bench   (--quick for a short smoke run that writes nothing)."""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import builds
import contenders as c
import report
from stores import TARGET, make_store

SIZES = [0, 100, 1000, 10000]
# From this many experiments one MLflow call takes minutes: it is timed once,
# in a child process, within a budget.
MLFLOW_ONCE_FROM = 10000


def interleaved(rounds: int, runners: dict, between=None) -> dict[str, float]:
    """Runs each contender once per round, in turn; the median per contender."""
    samples: dict[str, list[float]] = {name: [] for name in runners}
    for round_ in range(rounds):
        for name, run in runners.items():
            samples[name].append(run(round_))
        if between:
            between()
    return {name: statistics.median(values) for name, values in samples.items()}


def bench_logging(tmp: Path, limits: dict, args) -> dict[str, dict[str, float]]:
    import mlflow
    from mlflow import MlflowClient

    logger = c.kivrel_cpp.LocalLogger(str(tmp / "ours"), "bench", "logging", "bench")
    run_dir = next(p for p in (tmp / "ours").glob("*/*") if p.is_dir())
    # The floor and Python write at the same depth as the run's files: every
    # path component costs a lookup in the kernel.
    scratch = run_dir.parent / ("0" * len(run_dir.name)) / "metrics"
    scratch.mkdir(parents=True)
    client = MlflowClient(tracking_uri=(tmp / "theirs").as_uri())
    client_run = client.create_run(client.create_experiment("bench")).info.run_id
    mlflow.set_tracking_uri((tmp / "fluent").as_uri())
    mlflow.set_experiment("bench")
    mlflow.start_run()

    def clean() -> None:
        # Small metric files and small folders between rounds, as in a real
        # run: a folder of a million files makes every creation slower.
        for folder in [run_dir / "metrics", run_dir / "params", run_dir / "tags", scratch]:
            for f in folder.iterdir():
                f.unlink()

    results = {}
    for kind in ["metric", "param", "tag"]:
        calls = args.calls if kind == "metric" else args.value_calls
        runners = {
            "kivrel_cpp": lambda r, k=kind, n=calls: c.module_log(logger, k, n, r),
            "native floor": lambda r, k=kind, n=calls: c.limit_log(limits["write"], scratch, k, n, r),
        }
        if kind != "metric":  # what a value cost before it was replaced whole
            runners["native floor, truncated in place"] = \
                lambda r, k=kind, n=calls: c.limit_log(limits["write"], scratch, k, n, r, in_place=True)
        results[kind] = interleaved(args.rounds, {
            **runners,
            "Python open/write/close": lambda r, k=kind, n=calls: c.python_log(scratch, k, n, r),
            "MlflowClient": lambda r, k=kind: c.mlflow_client_log(client, client_run, k, args.mlflow_calls, r),
            "mlflow fluent API": lambda r, k=kind: c.mlflow_fluent_log(mlflow, k, args.mlflow_calls, r),
        }, between=clean)
        print(f"  {kind}: done", file=sys.stderr)
    mlflow.end_run()
    return results


def bench_open_run(tmp: Path, limits: dict, args) -> dict[int, dict[str, float]]:
    from mlflow import MlflowClient

    results, unfinished = {}, set()
    for size in args.sizes:
        store = make_store(tmp / f"store-{size}", size)
        client = MlflowClient(tracking_uri=store.as_uri())
        calls = max(3, min(200, 200_000 // max(size, 1)))
        runners = {
            "kivrel_cpp": lambda r: c.module_open_run(store, TARGET, calls),
            "native floor": lambda r: c.limit_open_run(limits["open_run"], store, TARGET, calls),
        }
        if size < MLFLOW_ONCE_FROM:
            runners["MlflowClient"] = lambda r: c.mlflow_open_run(client, TARGET, 1 if size >= 1000 else 5)
        results[size] = interleaved(args.open_rounds, runners)
        if size >= MLFLOW_ONCE_FROM:
            results[size]["MlflowClient"], finished = c.mlflow_once(store, "open_run", TARGET, args.mlflow_budget)
            if not finished:
                unfinished.add(("open", size))
        print(f"  open run, {size} experiments: done", file=sys.stderr)
    return results, unfinished


def bench_listing(tmp: Path, args) -> dict[str, float]:
    from mlflow import MlflowClient

    store = tmp / f"store-{args.sizes[-1]}"
    client = MlflowClient(tracking_uri=store.as_uri())
    runners = {"kivrel_cpp get_experiments": lambda r: c.module_listing(store, 5)}
    if args.sizes[-1] < MLFLOW_ONCE_FROM:
        runners["MlflowClient search_experiments"] = lambda r: c.mlflow_listing(client, 1)
    results = interleaved(args.open_rounds, runners)
    finished = True
    if args.sizes[-1] >= MLFLOW_ONCE_FROM:
        results["MlflowClient search_experiments"], finished = c.mlflow_once(store, "list", "", args.mlflow_budget)
    return results, finished


def interleaved_value_text(binary: Path, args) -> dict[str, dict[str, float]]:
    """The median over rounds of each way's ns per line."""
    rounds = [c.value_text_ns(binary, args.value_lines) for _ in range(args.rounds)]
    return {set_name: {way: statistics.median(r[set_name][way] for r in rounds) for way in rounds[0][set_name]}
            for set_name in rounds[0]}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run; writes neither the chart nor docs/benchmark.md")
    args = parser.parse_args()
    quick = args.quick
    args.rounds, args.calls, args.mlflow_calls = (3, 2000, 20) if quick else (11, 20000, 300)
    args.value_calls = 500 if quick else 3000
    args.open_rounds = 3 if quick else 7
    args.sizes = [0, 100, 1000] if quick else SIZES
    args.memory_calls = 100_000 if quick else 1_000_000
    args.value_lines = 200_000 if quick else 2_000_000
    args.mlflow_budget = 60.0
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"  # MLflow 3.13+ reads a file store only with this

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="kivrel-bench-") as tmp_name:
        tmp = Path(tmp_name)
        limits = c.build_limits(tmp)
        print("logging calls...", file=sys.stderr)
        logging = bench_logging(tmp, limits, args)
        print("opening runs...", file=sys.stderr)
        opening, unfinished = bench_open_run(tmp, limits, args)
        print("listing...", file=sys.stderr)
        listing, listing_finished = bench_listing(tmp, args)
        print("memory...", file=sys.stderr)
        rss_before, rss_after = c.memory_growth_kib(tmp / "memory", args.memory_calls)
        print("value text...", file=sys.stderr)
        value_ns = interleaved_value_text(limits["value_text"], args)
        value_instructions = c.value_text_instructions(limits["value_text"])
        wheels = sorted((report.ROOT / "dist").glob("kivrel_cpp-*-cp312-cp312-manylinux*_x86_64.whl"))
        by_build = None
        if wheels:
            print("the two builds...", file=sys.stderr)
            by_build = builds.compare(wheels[-1], args.rounds, args.calls)
    elapsed = time.monotonic() - started

    sections, checks = [], []

    def check(label: str, value: float, ok: bool, target: str) -> None:
        checks.append((label, value, ok, target))

    for kind, title in [("metric", "log_metric"), ("param", "log_param"), ("tag", "add_tag")]:
        r = logging[kind]
        floor, ours = r["native floor"], r["kivrel_cpp"]
        rows = [[name, c_us, report.ratio(ns / floor), report.ratio(ns / ours)] for name, ns in r.items() for c_us in [report.us(ns)]]
        sections.append(report.table(f"{title}: µs per call", ["", "µs", "× floor", "× kivrel_cpp"], rows))
        if kind == "metric":
            check("log_metric: kivrel_cpp / floor", ours / floor, ours / floor <= 1.1, "≤ 1.1")
            # Python's cost is CPU, the floor's the file system: their plain
            # ratio depends on the machine. What the module adds to the floor,
            # against what Python adds, does not.
            python = r["Python open/write/close"]
            above = (ours - floor) / (python - floor)
            check("log_metric: kivrel_cpp above floor / Python above floor", above, above <= 0.05, "≤ 0.05")
            check("log_metric: MlflowClient / kivrel_cpp", r["MlflowClient"] / ours, r["MlflowClient"] / ours >= 50, "≥ 50")
        else:
            # The floor replaces the value whole through a temporary file and a
            # rename, as the module does.
            check(f"{title}: kivrel_cpp / floor", ours / floor, ours / floor <= 1.3, "≤ 1.3")

    rows = []
    for size, r in opening.items():
        more = "> " if ("open", size) in unfinished else ""
        rows.append([f"{size:,}", report.us(r["kivrel_cpp"]), report.us(r["native floor"]), more + report.us(r["MlflowClient"]),
                     report.ratio(r["kivrel_cpp"] / r["native floor"]), more + report.ratio(r["MlflowClient"] / r["kivrel_cpp"])])
    sections.append(report.table("Opening a run: µs per LocalLogger(...)",
                                 ["experiments", "kivrel_cpp", "native floor", "MlflowClient", "kivrel_cpp / floor", "MlflowClient / kivrel_cpp"], rows))
    biggest = opening[args.sizes[-1]]
    check(f"open run at {args.sizes[-1]:,}: kivrel_cpp / floor", biggest["kivrel_cpp"] / biggest["native floor"],
          biggest["kivrel_cpp"] / biggest["native floor"] <= 1.3, "≤ 1.3")
    check(f"open run at {args.sizes[-1]:,}: MlflowClient / kivrel_cpp", biggest["MlflowClient"] / biggest["kivrel_cpp"],
          biggest["MlflowClient"] / biggest["kivrel_cpp"] >= 10, "≥ 10")
    if len(args.sizes) >= 3:
        # How the cost grows with the store is mostly the file system's (its
        # directory lookups and caches): the module's growth is held against
        # the floor's, which does the same work.
        a, b = args.sizes[-2], args.sizes[-1]
        ours_growth = opening[b]["kivrel_cpp"] / opening[a]["kivrel_cpp"]
        floor_growth = opening[b]["native floor"] / opening[a]["native floor"]
        growth = ours_growth / floor_growth
        check(f"open run growth {a:,}→{b:,} ({ours_growth / (b / a):.2f} × linear), relative to the floor's "
              f"({floor_growth / (b / a):.2f} × linear)", growth, 0.67 <= growth <= 1.5, "0.67 to 1.5")

    ours_list = listing["kivrel_cpp get_experiments"]
    more = "" if listing_finished else "> "
    sections.append(report.table(f"Listing {args.sizes[-1]:,} experiments", ["", "ms", "× kivrel_cpp"],
                                 [[name, (more if "Mlflow" in name else "") + f"{ns / 1e6:,.2f}",
                                   (more if "Mlflow" in name else "") + report.ratio(ns / ours_list)]
                                  for name, ns in listing.items()]))
    if unfinished or not listing_finished:
        sections.append(f"`>`: one MLflow call, stopped after {args.mlflow_budget:.0f} s without finishing; "
                        "the figure is a lower bound. Smaller stores are timed in interleaved rounds.")
    growth_kib = rss_after - rss_before
    sections.append(f"**Memory**: resident set {rss_before:,} KiB before and {rss_after:,} KiB after "
                    f"{args.memory_calls:,} log_metric calls: {growth_kib:+,} KiB.")
    check(f"memory growth over {args.memory_calls:,} calls (KiB)", growth_kib, growth_kib < 1024, "< 1024")

    rows = []
    for set_name, ways in value_ns.items():
        counted = (value_instructions or {}).get(set_name, {})
        rows += [[f"{set_name}: {way}", f"{ns:,.1f}", f"{counted[way]:,.0f}" if way in counted else "-"]
                 for way, ns in ways.items()]
    sections.append(report.table("Value text: cost per metric line formatted (timestamp, value, step)",
                                 ["values: formatted by", "ns", "instructions"], rows))
    # What reading back exactly adds over six decimals alone, on the values
    # that need more digits (the dearer case).
    exact_cost = value_ns["more digits"]["kivrel_cpp"] - value_ns["more digits"]["six decimals (to_chars)"]
    check("value text: exact over six decimals, ns per line", exact_cost, exact_cost < 100, "< 100")

    if by_build:
        sections.append(report.table("log_metric by build: per call, in a process of its own",
                                     ["build", "µs", "instructions"],
                                     [[name, report.us(r["ns"]), "-" if r["instructions"] is None
                                       else f"{r['instructions']:,.0f}"] for name, r in by_build.items()]))
        (system, wheel) = by_build.values()
        if system["instructions"] and wheel["instructions"]:
            # Instructions, not the wall clock: the gap to tell is smaller than the machine's noise.
            ratio = wheel["instructions"] / system["instructions"]
            check("log_metric instructions: release wheel / system build", ratio, ratio <= 1.05, "≤ 1.05")
    else:
        sections.append("(No release wheel in dist/: scripts/build-wheel makes it; the two builds were not compared.)")

    sections.append(report.targets(checks))
    text = "\n\n".join(sections)
    print(f"\n{text}\n\nMachine: {report.machine()}\nBenchmark time: {elapsed:.0f} s")

    if not quick:
        report.draw_open_run(args.sizes, {name: [opening[s][name] for s in args.sizes] for name in ["kivrel_cpp", "native floor", "MlflowClient"]},
                             {"MlflowClient": {size for what, size in unfinished if what == "open"}},
                             report.ROOT / "docs" / "open_run.png")
        (report.ROOT / "docs" / "benchmark.json").write_text(json.dumps({
            "machine": report.machine(), "date": time.strftime("%Y-%m-%d"),
            "ns_per_call": {kind: r for kind, r in logging.items()},
            "open_run_ns": {str(size): r for size, r in opening.items()},
            "open_run_lower_bounds": sorted(f"{what}:{size}" for what, size in unfinished),
            "listing_ns": listing, "listing_mlflow_finished": listing_finished,
            "rss_kib": {"before": rss_before, "after": rss_after, "calls": args.memory_calls},
            "value_text_ns_per_line": value_ns, "value_text_instructions_per_line": value_instructions,
            "log_metric_by_build": by_build,
        }, indent=2) + "\n")
        report.update_figures(
            f"Latest figures from `scripts/run-bench` on {time.strftime('%Y-%m-%d')}, on {report.machine()}. "
            "Absolute times vary between machines: compare the ratios.\n\n"
            f"![Opening a run against the number of experiments](open_run.png)\n\n{text}"
        )
    return 0 if all(ok for *_, ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())

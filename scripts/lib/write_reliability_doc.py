"""Writes docs/reliability.md from the results that scripts/run-reliability
recorded (one "check<TAB>outcome" line each)."""

import os
import platform
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

TEMPLATE = """# Reliability

What was tried against kivrel_cpp, and what held. Figures from the latest
`scripts/run-reliability` ({mode} run, {date}, {machine}).

## Load

- **One metric file, 16 writers** (`tests/python/test_load.py`): 16 processes,
  each with its own run whose `metrics/loss` is a link to one shared file,
  start at the same instant and log 10,000 samples each. The file then holds
  exactly 160,000 lines, each well formed, none torn or interleaved, every
  writer's lines all present and in its own order. Each metric line is one
  `write` on an `O_APPEND` descriptor, which the kernel appends whole.
- **32 processes opening runs at once**: 32 processes started at the same
  instant open 3 runs each, half of them under one shared new experiment
  name. All 96 run directories are distinct and complete (meta.yaml, the four
  subdirectories, the five system tags with that run's own name and source),
  and nothing of one run is in another. Two processes that create the same
  new experiment name at the same moment may each make it (no lock on disk);
  later runs then join the one whose id sorts first.
- **Ids**: 24 processes spinning to the same instant, a forked child and its
  parent, and a host that calls `srand(1)` twice all draw distinct run ids
  (`tests/python/test_unique_runs.py`).

Result: {load}

## Faults

As root, permissions block nothing, so these faults are used instead
(`tests/python/test_faults.py`, `tests/python/test_logging.py`, native tests):

| fault | error (RuntimeError in Python) |
|---|---|
| value or metric file linked to /dev/full | `Failed to write file: <path>` |
| file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) | `Failed to write file: <path>` |
| no free descriptor (RLIMIT_NOFILE) | `Failed to open file: <path>`; opening a run: the file-system error naming the store |
| a regular file where a directory must be made | the file-system error, `Not a directory`, with the path |
| a directory where a file must be written | `Failed to open file: <path>` |
| the store or the run directory removed under a live logger | `Failed to open file: <path>` |
| experiment or run meta.yaml that can't be opened / written | `Failed to create file: <path>` / `Failed to write file: <path>` |

In each case the logger stays usable once the fault is gone, and nothing
already stored changes (the tests compare the whole tree before and after).

## Bad input

- **Fuzzing** (libFuzzer, clang, ASan and UBSan, leak detection on;
  `tests/fuzz/`):
  - `fuzz_yaml_name`: the meta.yaml name reader on any bytes, and for any
    UTF-8 text, what the writer makes reads back as that text: {fuzz_yaml_name}
  - `fuzz_listing`: `get_experiments` over store trees built from the input
    (experiments with any meta.yaml, bare directories, files, links to
    entries, nowhere and themselves, a meta.yaml that is a directory):
    {fuzz_listing}
- **Any value through the Python surface** (`tests/python/test_surface.py`,
  hypothesis): any str or bytes for every text argument, any float, int or
  bool for a metric value, any step. Each call either succeeds with an exact
  round trip on disk or raises TypeError, `Invalid key`, `Invalid path` or
  `Failed to open file`; no file ever appears outside the run's own folder.

## Sanitizers and memcheck

- Native tests built with ASan, UBSan and LeakSanitizer: {native}
- The Python suite (all but the packaging tests, which build other
  artifacts) against the module built with ASan and UBSan, the ASan runtime
  preloaded into CPython: {python}
- valgrind memcheck on `examples/train.py` (PYTHONMALLOC=malloc): {valgrind}
"""


def machine() -> str:
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown CPU")
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def main() -> None:
    results_file, mode = sys.argv[1], sys.argv[2]
    results = dict(line.rstrip("\n").split("\t", 1) for line in open(results_file) if "\t" in line)
    fields = {key: results.get(key, "not run") for key in
              ["load", "fuzz_yaml_name", "fuzz_listing", "native", "python", "valgrind"]}
    text = TEMPLATE.format(mode="CI" if mode == "ci" else "full", date=time.strftime("%Y-%m-%d"), machine=machine(), **fields)
    (ROOT / "docs").mkdir(exist_ok=True)
    (ROOT / "docs" / "reliability.md").write_text(text)


if __name__ == "__main__":
    main()

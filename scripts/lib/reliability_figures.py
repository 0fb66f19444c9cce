"""Turns what scripts/run-reliability recorded (one "check<TAB>result" line
each) into the figures block of docs/reliability.md.

    reliability_figures.py RESULTS MODE OUT [--update-doc]

Writes the block to OUT (under build/); with --update-doc also puts it
between the figures markers of docs/reliability.md. The document's prose is
Markdown in that file, never here."""

import json
import os
import platform
import sys
import time
from pathlib import Path

DOC = Path(__file__).resolve().parents[2] / "docs" / "reliability.md"
BEGIN, END = "<!-- figures:begin -->", "<!-- figures:end -->"
LABELS = {
    "kills": "kill harness",
    "native": "native tests under ASan, UBSan and LeakSanitizer",
    "python": "Python suite against the ASan and UBSan module",
    "fuzz_yaml_name": "fuzz_yaml_name",
    "fuzz_listing": "fuzz_listing",
    "valgrind": "valgrind memcheck on the example",
}


def machine() -> str:
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown CPU")
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def kills(figures_json: str) -> str:
    """The kill harness's JSON figures as one sentence."""
    try:
        f = json.loads(figures_json)
    except json.JSONDecodeError:
        return figures_json
    damaged = "no damaged file" if f["damaged files"] == 0 else f"**{f['damaged files']:,} damaged files**"
    return (f"{f['kills']:,} processes killed ({f['finished before the kill']:,} finished first); {damaged}; "
            f"MLflow read its {f['runs MLflow read']:,} runs without an error; left: "
            f"{f['experiment directories without meta.yaml']:,} experiment directories and "
            f"{f['run directories without meta.yaml']:,} run directories without meta.yaml, "
            f"{f['temporary files']:,} temporary files")


def main() -> None:
    results_file, mode, out = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    results = dict(line.rstrip("\n").split("\t", 1) for line in open(results_file) if "\t" in line)
    rows = [f"| {label} | {kills(results[key]) if key == 'kills' else results[key]} |"
            for key, label in LABELS.items() if key in results]
    block = "\n".join([
        f"From `scripts/run-reliability` ({'CI' if mode == 'ci' else 'full'} run, {time.strftime('%Y-%m-%d')}, {machine()}).",
        "", "| check | result |", "|---|---|", *rows])
    out.write_text(block + "\n")
    if "--update-doc" in sys.argv[4:]:
        text = DOC.read_text()
        start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
        DOC.write_text(text[:start] + "\n" + block + "\n" + text[end:])


if __name__ == "__main__":
    main()

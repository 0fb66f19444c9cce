"""Printing the results, drawing the run-opening chart and writing the
figures page, docs/benchmark.md."""

import os
import platform
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FIGURES_BEGIN, FIGURES_END = "<!-- benchmark:begin -->", "<!-- benchmark:end -->"
FIGURES_PAGE = "docs/benchmark.md"


def machine() -> str:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    fs = subprocess.run(["df", "-T", "/tmp"], capture_output=True, text=True).stdout.splitlines()[-1].split()[1]
    return (
        f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, Debian {debian}, "
        f"Python {platform.python_version()}, /tmp on {fs}"
    )


def table(title: str, columns: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"  # noqa: E731
    out = [f"**{title}**", "", line(columns), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


def targets(checks: list[tuple[str, float, bool, str]]) -> str:
    """The table of targets: (label, measured, met, target) a row."""
    return table("Targets", ["", "measured", "target", ""],
                 [[label, ratio(value), target, "met" if ok else "MISSED"] for label, value, ok, target in checks])


def us(ns: float) -> str:
    return f"{ns / 1000:,.2f}" if ns < 1e7 else f"{ns / 1000:,.0f}"


def ratio(x: float) -> str:
    return f"{x:,.2f}" if x < 100 else f"{x:,.0f}"


def draw_open_run(sizes: list[int], series: dict[str, list[float]], lower_bounds: dict[str, set[int]], path: Path) -> None:
    """Log-scale chart; points in lower_bounds were cut off and only bound the time from below."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    for (name, values), marker in zip(series.items(), "osd^"):
        line = ax.plot(sizes, [v / 1e6 for v in values], marker=marker, label=name)[0]
        for size in lower_bounds.get(name, ()):
            y = values[sizes.index(size)] / 1e6
            ax.annotate(f"cut off at {y / 1000:.0f} s:\nat least this", (size, y), xytext=(-175, -4),
                        textcoords="offset points", color=line.get_color(), fontsize=8,
                        arrowprops={"arrowstyle": "->", "color": line.get_color()})
    ax.set_xscale("symlog", linthresh=100)
    ax.set_yscale("log")
    ax.set_xticks(sizes, [f"{s:,}" for s in sizes])
    ax.set_xlabel("experiments in the store")
    ax.set_ylabel("opening one run (ms, median)")
    ax.set_title("Opening a run: kivrel_cpp, the native floor, MLflow's client")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def update_figures(section: str, begin: str = FIGURES_BEGIN, end: str = FIGURES_END) -> None:
    """Puts `section` between the markers in docs/benchmark.md (appended when missing)."""
    readme = ROOT / FIGURES_PAGE
    text = readme.read_text()
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    replacement = f"{begin}\n{section}\n{end}"
    if pattern.search(text):
        text = pattern.sub(lambda _: replacement, text)
    else:
        text += f"\n{replacement}\n"
    readme.write_text(text)

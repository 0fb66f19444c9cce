"""What the Python tests share besides fixtures: looking at a store's tree."""

import os
from pathlib import Path

import pytest

# Under the sanitizers (scripts/run-reliability) their runtime checks
# pointers through a pipe, which a process with no free descriptor can't open.
no_sanitizer_without_descriptors = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime needs free descriptors of its own",
)


def experiment_dirs(store: Path) -> list[Path]:
    return sorted(p for p in store.iterdir() if p.is_dir())


def run_dirs(store: Path) -> list[Path]:
    return sorted(r for e in experiment_dirs(store) for r in e.iterdir() if r.is_dir())


def only_run(store: Path) -> Path:
    (run,) = run_dirs(store)
    return run


def tree(root: Path) -> dict[str, bytes | str | None]:
    """Every path below root with its content: None for a directory, the
    target for a link (never followed: it may lead to /dev/full)."""
    if not root.exists():
        return {}

    def content(p: Path) -> bytes | str | None:
        if p.is_symlink():
            return f"-> {os.readlink(p)}"
        return None if p.is_dir() else p.read_bytes()

    return {str(p.relative_to(root)): content(p) for p in sorted(root.rglob("*"))}


def write_experiment(store: Path, experiment_id: str, meta: str | bytes) -> Path:
    """An experiment directory whose meta.yaml holds exactly `meta`."""
    directory = store / experiment_id
    directory.mkdir(parents=True, exist_ok=True)
    data = meta.encode() if isinstance(meta, str) else meta
    (directory / "meta.yaml").write_bytes(data)
    return directory

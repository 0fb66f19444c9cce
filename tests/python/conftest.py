import os
import shutil
import subprocess
from pathlib import Path

import pytest

import kivrel_cpp


def pytest_configure(config: pytest.Config) -> None:
    # A run against a particular build (the sanitized one) must not pass by
    # testing another module that happens to be installed.
    expected = os.environ.get("KIVREL_EXPECT_MODULE_DIR")
    if expected and not os.path.realpath(kivrel_cpp.__file__).startswith(os.path.realpath(expected) + os.sep):
        raise pytest.UsageError(f"kivrel_cpp comes from {kivrel_cpp.__file__}, not from {expected}")


# Under the sanitizers (scripts/run-reliability) their runtime checks
# pointers through a pipe, which a process with no free descriptor can't open.
no_sanitizer_without_descriptors = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime needs free descriptors of its own",
)


@pytest.fixture
def mlflow_file_store(monkeypatch: pytest.MonkeyPatch) -> None:
    """MLflow 3.13 and later read a file store only when this is set; child
    processes inherit it."""
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")


@pytest.fixture
def store(tmp_path: Path) -> Path:
    """The root of a tracking store that does not exist yet."""
    return tmp_path / "mlruns"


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


@pytest.fixture(scope="session")
def decimal_comma_locale(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Environment for a child process in which de_DE.UTF-8 (decimal comma)
    exists: generated with localedef into a private LOCPATH, so the machine's
    own locales don't matter."""
    if shutil.which("localedef") is None:
        pytest.fail("localedef is missing: install Debian's locales package")
    locpath = tmp_path_factory.mktemp("locales")
    subprocess.run(
        ["localedef", "-i", "de_DE", "-f", "UTF-8", str(locpath / "de_DE.UTF-8")],
        check=True,
        capture_output=True,
    )
    return {**os.environ, "LOCPATH": str(locpath)}

"""The kivrel package's tests: they run on every CPython a wheel is built
for, so they import kivrel alone (kivrel_cpp is CPython 3.12's)."""

import os
from pathlib import Path

import pytest


def pytest_configure(config: pytest.Config) -> None:
    # A run against a particular build (an installed wheel, the sanitized
    # build) must not pass by testing another module that happens to be
    # importable.
    expected = os.environ.get("KIVREL_EXPECT_MODULE_DIR")
    if not expected:
        return
    import kivrel._native

    if not os.path.realpath(kivrel._native.__file__).startswith(os.path.realpath(expected) + os.sep):
        raise pytest.UsageError(f"kivrel._native comes from {kivrel._native.__file__}, not from {expected}")


@pytest.fixture
def mlflow_file_store(monkeypatch: pytest.MonkeyPatch) -> None:
    """MLflow 3.13 and later read a file store only when this is set; child
    processes inherit it."""
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")


@pytest.fixture
def store(tmp_path: Path) -> Path:
    """The root of a tracking store that does not exist yet."""
    return tmp_path / "mlruns"


@pytest.fixture(autouse=True)
def no_run_left_open():
    """A test that fails before it ends its runs leaves them open, and its
    run would be the next test's active run on this thread: whatever a test
    leaves open is ended after it."""
    yield
    import kivrel

    kivrel.end_open_runs("KILLED")

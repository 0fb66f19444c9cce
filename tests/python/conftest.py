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
    if not expected:
        return
    import kivrel._native

    for module in (kivrel_cpp, kivrel._native):
        if not os.path.realpath(module.__file__).startswith(os.path.realpath(expected) + os.sep):
            raise pytest.UsageError(f"{module.__name__} comes from {module.__file__}, not from {expected}")


@pytest.fixture
def mlflow_file_store(monkeypatch: pytest.MonkeyPatch) -> None:
    """MLflow 3.13 and later read a file store only when this is set; child
    processes inherit it."""
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")


@pytest.fixture
def store(tmp_path: Path) -> Path:
    """The root of a tracking store that does not exist yet."""
    return tmp_path / "mlruns"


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

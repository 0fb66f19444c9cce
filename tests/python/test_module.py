"""The module itself: what it holds, importing it again, and the refusal to
load into another interpreter version."""

import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kivrel_cpp


def test_module_holds_exactly_the_logger_and_the_listing():
    own = {name for name in vars(kivrel_cpp) if not name.startswith("__")}
    assert own == {"LocalLogger", "get_experiments"}
    assert kivrel_cpp.__doc__ is None
    assert kivrel_cpp.LocalLogger.__module__ == "kivrel_cpp"
    assert kivrel_cpp.LocalLogger.__doc__ is None


def test_importing_again_gives_the_same_module_and_class():
    module, cls = kivrel_cpp, kivrel_cpp.LocalLogger
    del sys.modules["kivrel_cpp"]
    try:
        again = importlib.import_module("kivrel_cpp")
        assert again is module
        assert again.LocalLogger is cls
    finally:
        sys.modules["kivrel_cpp"] = module


def test_signatures_name_every_parameter():
    assert kivrel_cpp.get_experiments.__doc__.startswith("get_experiments(arg0: str) -> dict[str, str]")
    assert kivrel_cpp.LocalLogger.__init__.__doc__.startswith(
        "__init__(self: kivrel_cpp.LocalLogger, logging_dir: str, experiment_name: str, run_name: str, source: str) -> None"
    )
    assert kivrel_cpp.LocalLogger.log_param.__doc__.startswith(
        "log_param(self: kivrel_cpp.LocalLogger, key: str, value: str) -> None"
    )


def other_python(version: str) -> str | None:
    """Another CPython from PATH or pyenv, for loading the module into it."""
    found = shutil.which(f"python{version}")
    candidates = [found] if found else []
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        candidates += sorted(str(p) for p in Path(root, "versions").glob(f"{version}*/bin/python{version}"))
    for candidate in candidates:
        probe = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"], capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == str(tuple(map(int, version.split(".")))):
            return candidate
    return None


@pytest.fixture
def plain_module(tmp_path: Path) -> Path:
    """The built shared object under the suffix every CPython accepts."""
    shutil.copy(kivrel_cpp.__file__, tmp_path / "kivrel_cpp.so")
    return tmp_path


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_other_interpreter_versions_refuse_the_module(plain_module: Path, version: str):
    python = other_python(version)
    if python is None:
        pytest.skip(f"no CPython {version} on this machine")
    full_version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    mismatch = (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {full_version}."
    )
    # With lazy binding the loader resolves nothing up front, so the module's
    # own version check is what refuses; with the default eager binding 3.13
    # may already refuse a 3.12-only symbol. Either way the import fails.
    for flags in ("os.RTLD_LAZY", "os.RTLD_NOW"):
        code = f"import os, sys; sys.setdlopenflags({flags}); import kivrel_cpp"
        result = subprocess.run([python, "-c", code], cwd=plain_module, capture_output=True, text=True)
        assert result.returncode != 0
        assert "ImportError" in result.stderr
        if flags == "os.RTLD_LAZY":
            assert mismatch in result.stderr


def test_the_same_file_loads_into_this_interpreter(plain_module: Path):
    result = subprocess.run(
        [sys.executable, "-c", "import kivrel_cpp; print(sorted(vars(kivrel_cpp)))"],
        cwd=plain_module,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert "LocalLogger" in result.stdout

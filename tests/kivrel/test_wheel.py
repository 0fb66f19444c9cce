"""The installed distribution, as its wheel laid it out: the C++ project's
one version number, the modules and no build leftovers, the type stubs of
kivrel_cpp where kivrel_cpp is the real module."""

import importlib.metadata
import json
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def installed() -> list[str]:
    distribution = importlib.metadata.distribution("kivrel_cpp")
    direct = distribution.read_text("direct_url.json")
    if direct and json.loads(direct).get("dir_info", {}).get("editable"):
        pytest.skip("an editable install lays out no wheel")
    return [str(path) for path in distribution.files or []]


def test_the_version_is_the_cpp_projects(installed: list[str]):
    cmake = re.search(r"project\(kivrel VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]
    assert importlib.metadata.version("kivrel_cpp") == cmake


def test_the_modules_without_build_leftovers(installed: list[str]):
    tag = f"cpython-{sys.version_info.major}{sys.version_info.minor}"
    for module in ("kivrel_cpp", "kivrel/_native", "kivrel_sync/_native"):
        assert any(re.fullmatch(rf"{module}\.{tag}-[a-z0-9_]+-linux-gnu\.so", path) for path in installed), module
    assert not [path for path in installed if path.endswith(".a") or path.startswith("include/")]
    assert ("kivrel_cpp-stubs/__init__.pyi" in installed) == (sys.version_info[:2] == (3, 12))
    assert "kivrel/py.typed" in installed and "kivrel/_native.pyi" in installed

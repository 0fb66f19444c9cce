"""scripts/build-wheel with whichever CPython a machine has: Debian's own
(whose headers send the compiler to /usr/include/<arch>/python3.X/, outside
the wheel's toolchain) as well as pyenv's, one after the other in one clone,
each wheel installed into a venv of the interpreter it was built with."""

import os
import subprocess
from pathlib import Path

import pytest

from build_helpers import ROOT, run

pytestmark = pytest.mark.build_tree

DEBIANS = Path("/usr/bin/python3.11")


def debian_layout(python: Path) -> bool:
    if not python.exists():
        return False
    found = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var('MULTIARCH') or '')"],
                           capture_output=True, text=True)
    return bool(found.stdout.strip())


def pyenvs_311() -> str | None:
    found = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/lib/common.sh && find_python 3.11"],
                           capture_output=True, text=True, env={**os.environ, "PATH": os.environ["PATH"]})
    return found.stdout.strip() or None


def wheel_logs_a_run(wheel: str, python: str, place: Path) -> None:
    environment = place / "venv"
    run(python, "-m", "venv", environment)
    run(environment / "bin" / "pip", "install", "--quiet", "--no-deps", wheel)
    program = ("import kivrel, sys\nwith kivrel.start_run(sys.argv[1], 'built') as run:\n"
               "    run.log_metric('loss', 0.5)\nprint(run.status)")
    assert run(environment / "bin" / "python", "-c", program, place / "mlruns").stdout.strip() == "FINISHED"


@pytest.mark.skipif(not debian_layout(DEBIANS), reason="needs Debian's CPython 3.11 (/usr/bin/python3.11)")
def test_the_wheel_builds_with_debians_cpython_then_with_another_in_the_same_clone(tmp_path: Path):
    clone = tmp_path / "clone"
    run("git", "clone", "--quiet", ROOT, clone)
    env = {key: value for key, value in os.environ.items() if not key.startswith("KIVREL_PYTHON")}
    for name, python in [("debian", str(DEBIANS)), ("other", pyenvs_311())]:
        if python is None or (name == "other" and Path(python).resolve() == DEBIANS.resolve()):
            continue
        result = subprocess.run([clone / "scripts" / "build-wheel", "3.11"], cwd=clone, capture_output=True,
                                text=True, timeout=3600, env={**env, "KIVREL_PYTHON_3_11": python})
        assert result.returncode == 0, f"{name}: {result.stderr[-3000:]}"
        # Built by the CPython named, not by a venv kept from the one before.
        prefix = "import sys; print(sys.base_prefix)"
        assert run(clone / "build" / "wheel-build-3.11" / "bin" / "python", "-c", prefix).stdout == \
            run(python, "-c", prefix).stdout
        wheel_logs_a_run(result.stdout.splitlines()[-1], python, tmp_path / name)

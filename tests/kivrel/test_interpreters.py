"""What each CPython gets from its wheel: kivrel on every one, kivrel_cpp on
3.12 alone, which any other interpreter refuses with the module's own
version-mismatch error, whatever flags it loads extensions with."""

import subprocess
import sys

import pytest

import kivrel


def test_kivrel_runs_here(store):
    with kivrel.start_run(store, "here", "r") as run:
        run.log_metric("loss", 0.5, step=1)
    assert run.status == "FINISHED"
    assert (store / run.experiment_id / run.run_id / "metrics" / "loss").read_text().endswith(" 0.500000 1\n")


@pytest.mark.parametrize("flags", ["os.RTLD_NOW", "os.RTLD_LAZY"])
def test_kivrel_cpp_is_cpython_3_12s_alone(flags: str):
    code = f"import os, sys; sys.setdlopenflags({flags}); import kivrel_cpp; print(sorted(vars(kivrel_cpp)))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if sys.version_info[:2] == (3, 12):
        assert result.returncode == 0 and "LocalLogger" in result.stdout, result.stderr
    else:
        assert result.returncode == 1
        assert result.stderr.strip().splitlines()[-1] == (
            "ImportError: Python version mismatch: module was compiled for Python 3.12, but the interpreter "
            f"version is incompatible: {sys.version}.")

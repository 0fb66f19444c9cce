"""The C++ package, installed by CMake, as a C++ program uses it."""

from pathlib import Path

import pytest

from build_helpers import ROOT, run, tool

pytestmark = pytest.mark.build_tree


@pytest.mark.mlflow
def test_the_installed_cpp_package_logs_a_run_that_mlflow_reads(tmp_path: Path, mlflow_file_store: None):
    cmake, ninja = tool("cmake"), tool("ninja")
    build, prefix, example = tmp_path / "build", tmp_path / "prefix", tmp_path / "example"
    run(cmake, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}")
    cache = (build / "CMakeCache.txt").read_text()
    assert "KIVREL_BUILD_PYTHON:BOOL=OFF" in cache and "pybind11_DIR" not in cache  # no Python needed
    run(cmake, "--build", build)
    run(cmake, "--install", build, "--prefix", prefix)
    # The public API (include/kivrel) and nothing of the internals.
    public = sorted(str(p.relative_to(ROOT / "include")) for p in (ROOT / "include").rglob("*"))
    assert "kivrel/run.hpp" in public and all(p == "kivrel" or p.startswith("kivrel/") for p in public)
    assert sorted(str(p.relative_to(prefix / "include")) for p in (prefix / "include").rglob("*")) == public

    # A consumer with every warning an error compiles cleanly against it.
    run(cmake, "-S", ROOT / "examples" / "cpp", "-B", example, "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DCMAKE_PREFIX_PATH={prefix}",
        "-DCMAKE_CXX_FLAGS=-Werror -Wall -Wextra -Wpedantic")
    run(cmake, "--build", example)
    store = tmp_path / "mlruns"
    out = run(example / "log_run", store).stdout
    assert f"in {store}/" in out

    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    experiment = client.get_experiment_by_name("kivrel-cpp-demo")
    (found,) = client.search_runs([experiment.experiment_id])
    assert found.info.run_name == "cpp-sgd"
    assert found.info.status == "FINISHED" and found.info.end_time >= found.info.start_time
    assert len(client.get_metric_history(found.info.run_id, "train/weight")) == 100
    assert found.data.params == {"lr": "0.050000", "epochs": "100"}
    assert found.data.tags["language"] == "c++"
    history = client.get_metric_history(found.info.run_id, "loss")
    assert [m.step for m in history] == list(range(100))
    assert history[0].value == pytest.approx(2.7**2, abs=1e-6)  # weight 0.3 after the first step



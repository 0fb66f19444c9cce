"""The ways the project is consumed besides `import kivrel_cpp` from a
source build: the installed C++ package, the type stub, the wheel."""

import re
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(sys.executable).parent


def tool(name: str) -> str:
    """A build tool from this venv (requirements/build.txt), else from PATH."""
    found = BIN / name if (BIN / name).exists() else shutil.which(name)
    if found is None:
        pytest.fail(f"{name} not found in {BIN} or on PATH")
    return str(found)


def run(*args: str | Path, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
    return result


@pytest.mark.build_tree
@pytest.mark.mlflow
def test_the_installed_cpp_package_logs_a_run_that_mlflow_reads(tmp_path: Path, mlflow_file_store: None):
    cmake, ninja = tool("cmake"), tool("ninja")
    build, prefix, example = tmp_path / "build", tmp_path / "prefix", tmp_path / "example"
    run(cmake, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}")
    cache = (build / "CMakeCache.txt").read_text()
    assert "KIVREL_BUILD_PYTHON:BOOL=OFF" in cache and "pybind11_DIR" not in cache  # no Python needed
    run(cmake, "--build", build)
    run(cmake, "--install", build, "--prefix", prefix)
    # The public API and nothing of the internals.
    assert sorted(str(p.relative_to(prefix / "include")) for p in (prefix / "include").rglob("*")) == [
        "kivrel", "kivrel/errors.hpp", "kivrel/experiments.hpp", "kivrel/kivrel.hpp", "kivrel/local_logger.hpp",
        "kivrel/run.hpp", "kivrel/runs.hpp", "kivrel/uuid.hpp"]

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


def test_the_stubs_agree_with_the_modules():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kivrel_cpp", "kivrel._native", "--allowlist",
         ROOT / "python" / "stubtest-allowlist.txt"],
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def mypy_strict(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)], capture_output=True, text=True
    )


def test_the_examples_pass_mypy_strict():
    result = mypy_strict(ROOT / "examples" / "train.py")
    assert result.returncode == 0, result.stdout


def test_mypy_catches_what_the_module_refuses(tmp_path: Path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(
        "import kivrel_cpp\n"
        "logger = kivrel_cpp.LocalLogger('mlruns', 'e', 'r', 's')\n"
        "logger.log_metric('loss', 0.5, 1.0)\n"
        "logger.log_metric('loss', '0.5', 1)\n"
        "logger.log_param('k', None)\n"
        "kivrel_cpp.get_experiments(logging_dir='mlruns')\n"
    )
    result = mypy_strict(misuse)
    flagged = {line.split(":")[1] for line in result.stdout.splitlines() if ": error:" in line}
    assert flagged == {"3", "4", "5", "6"}, result.stdout


@pytest.mark.build_tree
def test_the_wheel_installs_into_a_clean_venv_and_imports(tmp_path: Path):
    run(sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--no-build-isolation", "-w", tmp_path / "dist", ROOT)
    (wheel,) = (tmp_path / "dist").glob("kivrel_cpp-*.whl")
    # One version number: the wheel's is the C++ project's.
    cmake_version = re.search(r"project\(kivrel VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]
    assert wheel.name.startswith(f"kivrel_cpp-{cmake_version}-")
    venv.create(tmp_path / "clean", with_pip=True)
    python = tmp_path / "clean" / "bin" / "python"
    run(python, "-m", "pip", "install", "--quiet", "--no-deps", "--no-index", wheel)
    out = run(python, "-c", "import kivrel_cpp, sys; print(sorted(n for n in vars(kivrel_cpp) if not n.startswith('__')))",
              cwd=tmp_path).stdout
    assert out.strip() == "['LocalLogger', 'get_experiments']"
    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").stdout.strip())
    assert (site / "kivrel_cpp-stubs" / "__init__.pyi").is_file()
    assert not list(site.glob("**/*.a")) and not (site / "include").exists()

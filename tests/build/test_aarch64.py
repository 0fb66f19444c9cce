"""The aarch64 build, run under qemu-aarch64 on this x86-64 machine: the
native tests, the C++ example against the installed C++ package, and the
CPython 3.11 aarch64 wheel under Debian's aarch64 CPython 3.11. MLflow, here,
reads the stores they wrote.

scripts/run-tests prepares what these need: qemu-user and Debian's aarch64
C library (libc6-arm64-cross), an aarch64 CPython 3.11 unpacked from
Debian's packages (KIVREL_ARM64_ROOT) and the wheel (KIVREL_AARCH64_WHEEL)."""

import os
import shutil
import zipfile
from pathlib import Path

import pytest

from build_helpers import ROOT, run, tool

pytestmark = [pytest.mark.build_tree, pytest.mark.mlflow]
CROSS_LIBC = Path("/usr/aarch64-linux-gnu")


def needed(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: scripts/run-tests prepares it")
    return value


@pytest.fixture(scope="module")
def qemu() -> list[str]:
    found = shutil.which("qemu-aarch64")
    if found is None or not CROSS_LIBC.is_dir():
        pytest.fail("qemu-aarch64 or /usr/aarch64-linux-gnu is missing: apt-get install qemu-user libc6-arm64-cross")
    return [found, "-L", str(CROSS_LIBC)]


def zig_toolchain(folder: Path, glibc: str) -> dict[str, str]:
    """CMake's compilers and archivers: zig's, for aarch64 and that glibc."""
    folder.mkdir(parents=True, exist_ok=True)
    python = Path(tool("python"))
    paths = {}
    for name in ("cc", "c++", "ar", "ranlib"):
        target = f"-target aarch64-linux-gnu.{glibc}" if name in ("cc", "c++") else ""
        script = folder / name
        script.write_text(f'#!/bin/sh\nexec "{python}" -m ziglang {name} {target} "$@"\n')
        script.chmod(0o755)
        paths[name] = str(script)
    return {"CMAKE_C_COMPILER": paths["cc"], "CMAKE_CXX_COMPILER": paths["c++"], "CMAKE_AR": paths["ar"],
            "CMAKE_RANLIB": paths["ranlib"], "CMAKE_SYSTEM_NAME": "Linux", "CMAKE_SYSTEM_PROCESSOR": "aarch64"}


def configure(source: Path, build: Path, settings: dict[str, str]) -> None:
    run(tool("cmake"), "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
        "-DCMAKE_BUILD_TYPE=Release", *[f"-D{key}={value}" for key, value in settings.items()])
    run(tool("cmake"), "--build", build)


def read_back(store: Path, experiment: str):
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=store.as_uri())
    (found,) = client.search_runs([client.get_experiment_by_name(experiment).experiment_id])
    return client, found


# What scripts/build-wheel made of the library for the aarch64 wheel.
WHEEL_LIBRARY = ROOT / "build" / "wheel-cp311-aarch64" / "libkivrel.a"


def test_the_native_tests_pass_under_qemu(qemu: list[str]):
    # Built as the wheels are (glibc 2.17, libc++ linked in), on the very
    # library the aarch64 wheel holds where scripts/build-wheel made it; run
    # on Debian's aarch64 C library. Seccomp filters can't be installed under
    # an emulator, so the six tests that need one are skipped there, and only those.
    build = ROOT / "build" / "aarch64-tests"
    library = {"KIVREL_LIBRARY": str(WHEEL_LIBRARY)} if WHEEL_LIBRARY.is_file() else {}
    configure(ROOT, build, {**zig_toolchain(build / "toolchain", "2.17"), "KIVREL_BUILD_TESTS": "ON",
                            "KIVREL_GTEST_SOURCE": "/usr/src/googletest",
                            "CMAKE_CROSSCOMPILING_EMULATOR": ";".join(qemu), **library})
    result = run(tool("ctest"), "--test-dir", build, "-j", str(os.cpu_count() or 2), "--output-on-failure",
                 env={**os.environ, "KIVREL_UNDER_EMULATOR": "1"})
    skipped = [line for line in result.stdout.splitlines() if "(Skipped)" in line]
    assert len(skipped) == 6 and all("Seccomp" in line or "Without" in line or "Getrandom" in line
                                     for line in skipped), skipped
    assert "tests passed" in result.stdout


def test_a_cpp_program_logs_a_run_under_qemu_that_mlflow_reads(qemu: list[str], tmp_path: Path,
                                                                mlflow_file_store: None):
    # Built as the wheels are: for glibc 2.17, libc++ linked in.
    toolchain = zig_toolchain(tmp_path / "toolchain", "2.17")
    library, prefix, example = tmp_path / "library", tmp_path / "prefix", tmp_path / "example"
    configure(ROOT, library, toolchain)
    run(tool("cmake"), "--install", library, "--prefix", prefix)
    configure(ROOT / "examples" / "cpp", example, {**toolchain, "CMAKE_PREFIX_PATH": str(prefix)})
    assert "aarch64" in run("file", example / "log_run").stdout
    store = tmp_path / "mlruns"
    out = run(*qemu, example / "log_run", store).stdout
    assert out.rstrip().endswith("is FINISHED")
    client, found = read_back(store, "kivrel-cpp-demo")
    assert found.info.status == "FINISHED" and found.data.tags["language"] == "c++"
    assert [m.step for m in client.get_metric_history(found.info.run_id, "loss")] == list(range(100))


def test_the_aarch64_wheel_logs_a_run_under_qemu_that_mlflow_reads(tmp_path: Path, mlflow_file_store: None):
    root = Path(needed("KIVREL_ARM64_ROOT"))
    wheel = Path(needed("KIVREL_AARCH64_WHEEL"))
    assert wheel.name.endswith("-cp311-cp311-manylinux2014_aarch64.manylinux_2_17_aarch64.whl")
    site = tmp_path / "site"
    zipfile.ZipFile(wheel).extractall(site)
    store = tmp_path / "mlruns"
    program = (
        "import kivrel, kivrel_sync._native, platform, sys\n"
        "with kivrel.start_run(sys.argv[1], 'on arm', 'aarch64') as run:\n"
        "    run.log_params({'machine': platform.machine()})\n"
        "    run.log_metrics({'loss': 0.25, 'train/acc': 0.5}, step=3)\n"
        "try:\n"
        "    import kivrel_cpp\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    out = run("qemu-aarch64", "-L", root, root / "usr" / "bin" / "python3.11", "-c", program, store,
              env={**os.environ, "PYTHONPATH": str(site), "PYTHONHOME": str(root / "usr")}).stdout
    assert "module was compiled for Python 3.12" in out
    client, found = read_back(store, "on arm")
    assert found.data.params == {"machine": "aarch64"} and found.info.status == "FINISHED"
    assert found.data.metrics == {"loss": 0.25, "train/acc": 0.5}

"""The type stubs: they agree with the modules, and a type checker catches
what the module refuses."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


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

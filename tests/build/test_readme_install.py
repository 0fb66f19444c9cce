"""The README's install lines, run as a newcomer runs them: in a fresh
clone, each block in a fresh venv of CPython 3.12, every line as written.
After each block, what the next sections use is there: kivrel, kivrel_cpp
and a kivrel-sync that runs."""

import os
import re
import subprocess
import venv
from pathlib import Path

import pytest

from build_helpers import ROOT, run

pytestmark = pytest.mark.build_tree


def install_blocks() -> list[list[str]]:
    """The shell blocks of the README's Install section, as lines of commands."""
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Install\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    return [[line.split("    #")[0].strip() for line in block.splitlines()
             if line.strip() and not line.lstrip().startswith("#")] for block in blocks]


def python312() -> str:
    found = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/lib/common.sh && find_python 3.12"],
                           capture_output=True, text=True)
    assert found.returncode == 0, found.stderr
    return found.stdout.strip()


def test_the_readme_has_both_ways_to_install():
    blocks = install_blocks()
    assert [len(block) for block in blocks] == [1, 2]
    assert blocks[0] == ['pip install ".[sync,mlflow]"']


@pytest.mark.parametrize("block", [0, 1], ids=["from the source", "from the wheel"])
def test_the_install_lines_work_in_a_fresh_clone(tmp_path: Path, block: int):
    clone = tmp_path / "clone"
    run("git", "clone", "--quiet", ROOT, clone)
    environment = tmp_path / "venv"
    subprocess.run([python312(), "-m", "venv", environment], check=True)
    # pip leaves the bytecode to the first import, which saves it a third of
    # its time here and changes nothing the lines do. PIP_COMPILE=0 is how
    # its environment says --no-compile: PIP_NO_COMPILE=1 sets --no-compile
    # to true, which pip reads as compile=1.
    env = {**os.environ, "PATH": f"{environment / 'bin'}:{os.environ['PATH']}", "VIRTUAL_ENV": str(environment),
           "PIP_COMPILE": "0"}
    env.pop("PIP_NO_COMPILE", None)
    env.pop("PYTHONPATH", None)
    for line in install_blocks()[block]:
        result = subprocess.run(["bash", "-c", line], cwd=clone, env=env, capture_output=True, text=True,
                                timeout=3600)
        assert result.returncode == 0, f"{line}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    python = environment / "bin" / "python"
    out = run(python, "-c", "import kivrel, kivrel_cpp; print(kivrel.__file__)", cwd=tmp_path).stdout
    assert out.startswith(str(environment))  # installed, not the clone's sources
    version = run(environment / "bin" / "kivrel-sync", "--version", cwd=tmp_path).stdout
    assert version.startswith("kivrel-sync ")

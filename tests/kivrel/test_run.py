"""kivrel.start_run: runs that tell their status and times, nested keys,
the user, the program and its commit, read back by MLflow's own client."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import kivrel

mlflow = pytest.importorskip("mlflow")
from mlflow import MlflowClient  # noqa: E402

pytestmark = [pytest.mark.mlflow, pytest.mark.usefixtures("mlflow_file_store")]


def the_run(store: Path):
    """The one run of the store, as MLflow reads it."""
    client = MlflowClient(tracking_uri=store.as_uri())
    (experiment,) = client.search_experiments()
    (run,) = client.search_runs([experiment.experiment_id])
    return client, run


# How a program ends its run, and the status MLflow then shows. Each runs
# in a child of its own, so that the end of the program is real.
ENDINGS = {
    "with block ends": ("FINISHED", 0, """
        with kivrel.start_run(store, "endings", "r") as run:
            run.log_metric("loss", 1.0)
            time.sleep(0.01)
    """),
    "with block raises": ("FAILED", 1, """
        with kivrel.start_run(store, "endings", "r"):
            time.sleep(0.01)
            raise ValueError("diverged")
    """),
    "Ctrl-C in the block": ("KILLED", -signal.SIGINT, """
        with kivrel.start_run(store, "endings", "r"):
            time.sleep(0.01)
            raise KeyboardInterrupt
    """),
    "ended twice": ("FAILED", 0, """
        run = kivrel.start_run(store, "endings", "r")
        time.sleep(0.01)
        run.end("FAILED")
        run.end("FINISHED")  # the first end counts
    """),
    "never ended, program ends": ("FINISHED", 0, """
        run = kivrel.start_run(store, "endings", "r")
        time.sleep(0.01)
    """),
    "never ended, uncaught exception": ("FAILED", 1, """
        run = kivrel.start_run(store, "endings", "r")
        time.sleep(0.01)
        raise RuntimeError("out of memory")
    """),
    "never ended, uncaught Ctrl-C": ("KILLED", -signal.SIGINT, """
        run = kivrel.start_run(store, "endings", "r")
        time.sleep(0.01)
        raise KeyboardInterrupt
    """),
    "killed outright": ("RUNNING", -signal.SIGKILL, """
        run = kivrel.start_run(store, "endings", "r")
        run.log_metric("loss", 1.0)
        os.kill(os.getpid(), signal.SIGKILL)
    """),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_the_status_and_times_tell_how_the_run_ended(store: Path, ending: str):
    status, code, body = ENDINGS[ending]
    program = "import os, signal, sys, time\nimport kivrel\nstore = sys.argv[1]\n" + textwrap.dedent(body)
    before = int(time.time() * 1000)
    result = subprocess.run([sys.executable, "-c", program, str(store)], capture_output=True, text=True)
    after = int(time.time() * 1000)
    assert result.returncode == code, result.stderr
    _, run = the_run(store)
    assert run.info.status == status
    assert before <= run.info.start_time <= after
    if status == "RUNNING":
        assert run.info.end_time is None
    else:
        assert run.info.start_time < run.info.end_time <= after  # real milliseconds: a duration above zero
    assert "kivrel:" not in result.stderr  # no complaint of our own


def test_the_run_object_tells_its_identity_and_state(store: Path):
    with kivrel.start_run(store, "identity", "first") as run:
        assert run.status == "RUNNING" and run.end_time is None
        assert Path(run.run_dir) == store / run.experiment_id / run.run_id
        assert (run.experiment_name, run.run_name, run.logging_dir) == ("identity", "first", str(store))
    assert run.status == "FINISHED" and run.end_time >= run.start_time
    assert repr(run) == f"<kivrel.Run 'first' {run.run_id} of 'identity', FINISHED>"
    # The experiment is found again by name.
    with kivrel.start_run(store, "identity") as again:
        assert again.experiment_id == run.experiment_id
        with pytest.raises(ValueError, match="FINISHED, FAILED or KILLED"):
            again.end("DONE")


def test_values_params_and_nested_keys_read_back_in_mlflow(store: Path):
    import numpy as np

    with kivrel.start_run(store, "values", "r") as run:
        run.log_params({"lr": 0.1, "layers": [64, 32], "optimizer/name": "sgd"})
        run.log_param("seed", 7)
        run.set_tags({"team/owner": "ml", "priority": 1})
        for step in range(3):
            run.log_metrics({"train/loss": np.float32(0.5) / (step + 1), "val/acc": np.array(0.25 * step),
                             "epoch": step}, step=step)
        run.log_metric("train/loss", True, step=2**40)
        with pytest.raises(TypeError):
            run.log_metric("loss", "0.5")
        with pytest.raises(TypeError, match="metric 'bad' must be a number"):
            run.log_metrics({"fine": 1.0, "bad": "x"})
        with pytest.raises(ValueError, match=r"^Invalid metric key '\.\./out': MLflow reads keys as file names"):
            run.log_metric("../out", 1.0)
    client, found = the_run(store)
    assert found.data.params == {"lr": "0.1", "layers": "[64, 32]", "optimizer/name": "sgd", "seed": "7"}
    assert found.data.tags["team/owner"] == "ml" and found.data.tags["priority"] == "1"
    history = client.get_metric_history(found.info.run_id, "train/loss")
    assert [(m.step, m.value) for m in history] == [(0, 0.5), (1, 0.25), (2, float(np.float32(0.5) / 3)), (2**40, 1.0)]
    assert [m.value for m in client.get_metric_history(found.info.run_id, "val/acc")] == [0.0, 0.25, 0.5]
    assert not (Path(found.info.artifact_uri).parent / "metrics" / "fine").exists()  # a bad mapping writes nothing


def git(*args: str, cwd: Path) -> str:
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True).stdout.strip()


def test_the_user_the_program_and_its_commit(tmp_path: Path):
    repo = tmp_path / "repo"
    (repo / "src").mkdir(parents=True)
    git("init", "-q", "-b", "main", cwd=repo)
    script = repo / "src" / "train.py"
    script.write_text("import sys, kivrel\nkivrel.start_run(sys.argv[1], 'context').end()\n")
    git("add", ".", cwd=repo)
    git("-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first", cwd=repo)
    commit = git("rev-parse", "HEAD", cwd=repo)
    store = tmp_path / "mlruns"
    env = {**os.environ, "LOGNAME": "alice"}
    subprocess.run([sys.executable, str(script), str(store)], check=True, cwd=tmp_path, env=env)
    git("pack-refs", "--all", cwd=repo)  # refs packed, as git gc leaves them
    subprocess.run([sys.executable, "-c", "import sys, kivrel; kivrel.start_run(sys.argv[1], 'elsewhere').end()",
                    str(store)], check=True, cwd=tmp_path, env=env)
    client = MlflowClient(tracking_uri=store.as_uri())
    by_experiment = {e.name: client.search_runs([e.experiment_id])[0] for e in client.search_experiments()}
    tags = by_experiment["context"].data.tags
    assert tags["mlflow.source.name"] == str(script)
    assert tags["mlflow.source.git.commit"] == commit
    assert tags["mlflow.user"] == "alice" and by_experiment["context"].info.user_id == "alice"
    assert tags["mlflow.source.type"] == "LOCAL"
    # python -c in a folder outside any work tree: no commit, and no made-up one.
    assert by_experiment["elsewhere"].data.tags["mlflow.source.name"] == "-c"
    assert "mlflow.source.git.commit" not in by_experiment["elsewhere"].data.tags

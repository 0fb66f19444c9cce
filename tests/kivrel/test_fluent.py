"""The calls MLflow code is written with: kivrel.active_run() and the
module-level logging calls, which go to the active run of the thread, and
the store that kivrel.start_run uses when none is named."""

import threading
from pathlib import Path

import pytest

import kivrel


def test_module_level_calls_go_to_the_threads_active_run(store: Path):
    assert kivrel.active_run() is None
    with kivrel.start_run(store, "fluent", "outer") as outer:
        kivrel.log_params({"lr": 0.1})
        with kivrel.start_run(store, "fluent", "inner") as inner:
            assert kivrel.active_run() is inner
            kivrel.log_metric("loss", 0.5, step=1)
        assert kivrel.active_run() is outer
        kivrel.log_metrics({"loss": 0.25}, step=2)
        kivrel.set_tags({"team": "ml"})
        elsewhere: list = []
        thread = threading.Thread(target=lambda: elsewhere.append(kivrel.active_run()))
        thread.start()
        thread.join()
        assert elsewhere == [None]  # another thread has runs of its own
    assert kivrel.active_run() is None
    outer_dir, inner_dir = Path(outer.run_dir), Path(inner.run_dir)
    assert (outer_dir / "params" / "lr").read_text() == "0.1"
    assert (outer_dir / "metrics" / "loss").read_text().split()[1:] == ["0.250000", "2"]
    assert (inner_dir / "metrics" / "loss").read_text().split()[1:] == ["0.500000", "1"]
    assert (outer_dir / "tags" / "team").read_text() == "ml"


@pytest.mark.parametrize("ending", ["end_run", "end_open_runs"])
def test_an_ended_run_is_no_longer_active(store: Path, ending: str):
    # end_open_runs is what a program's own SIGTERM handler calls.
    outer = kivrel.start_run(store, "fluent", "outer")
    run = kivrel.start_run(store, "fluent")
    assert kivrel.active_run() is run
    if ending == "end_run":
        kivrel.end_run("FAILED")
        assert kivrel.active_run() is outer
        outer.end("FAILED")
    else:
        kivrel.end_open_runs("FAILED")
    assert kivrel.active_run() is None and run.status == outer.status == "FAILED"
    with pytest.raises(RuntimeError, match=r"^kivrel.log_metric: no run is active in this thread; open one with "):
        kivrel.log_metric("loss", 1.0)
    kivrel.end_run()  # nothing to end: nothing happens


def test_the_store_comes_from_the_environment_else_mlruns(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.chdir(tmp_path)
    with kivrel.start_run(experiment_name="here") as run:
        pass
    assert Path(run.logging_dir) == Path("mlruns") and (tmp_path / "mlruns" / run.experiment_id).is_dir()
    monkeypatch.setenv("KIVREL_LOGGING_DIR", str(tmp_path / "elsewhere"))
    with kivrel.start_run(experiment_name="there") as run:
        pass
    assert Path(run.run_dir).parent.parent == tmp_path / "elsewhere"
    assert kivrel.LOGGING_DIR_VARIABLE == "KIVREL_LOGGING_DIR"

"""The calls MLflow code is written with, on this thread's active run (the
one kivrel.start_run opened last and that has not ended):
kivrel.log_metric(...), kivrel.set_tag(...). The explicit Run object stays
the main API; these only find it."""

from collections.abc import Mapping
from typing import Any, Literal

from kivrel._native import _log_active_metric
from kivrel._run import Run, active_run


def _run(call: str) -> Run:
    run = active_run()
    if run is None:
        raise RuntimeError(f"kivrel.{call}: no run is active in this thread; open one with "
                           "kivrel.start_run(...) (or call the method on a Run)")
    return run


def log_metric(key: str, value: Any, step: int = 0) -> None:
    # The thread's active run, found by the native module: no lookup here.
    if not _log_active_metric(key, value, step, None):
        _run("log_metric").log_metric(key, value, step)


def log_metrics(metrics: Mapping[str, Any], step: int = 0) -> None:
    _run("log_metrics").log_metrics(metrics, step)


def log_param(key: str, value: Any) -> None:
    _run("log_param").log_param(key, value)


def log_params(params: Mapping[str, Any]) -> None:
    _run("log_params").log_params(params)


def set_tag(key: str, value: Any) -> None:
    _run("set_tag").set_tag(key, value)


def set_tags(tags: Mapping[str, Any]) -> None:
    _run("set_tags").set_tags(tags)


def log_artifact(local_path: Any, artifact_path: str | None = None) -> None:
    _run("log_artifact").log_artifact(local_path, artifact_path)


def log_artifacts(local_dir: Any, artifact_path: str | None = None) -> None:
    _run("log_artifacts").log_artifacts(local_dir, artifact_path)


def log_text(text: str | bytes, artifact_file: str) -> None:
    _run("log_text").log_text(text, artifact_file)


def log_dict(mapping: Mapping[str, Any], artifact_file: str) -> None:
    _run("log_dict").log_dict(mapping, artifact_file)


def log_figure(figure: Any, artifact_file: str) -> None:
    _run("log_figure").log_figure(figure, artifact_file)


def end_run(status: 'Literal["FINISHED", "FAILED", "KILLED"]' = "FINISHED") -> None:
    """Ends this thread's active run; nothing when there is none."""
    run = active_run()
    if run is not None:
        run.end(status)

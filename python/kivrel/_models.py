"""A trained model into a run's artifacts as an MLflow Model: the files of
MLflow's flavor (its save_model) with their MLmodel file, which MLflow's
register_model("runs:/<run id>/model", ...) and load_model need; once the
run is synced with its artifacts, MLflow registers and loads it from there.
Where MLflow is missing, or its flavor can't save the model, the model is
logged as plain files and a warning says why."""

import importlib.metadata
import os
import tempfile
import warnings
from typing import Any, Callable

SaveInto = Callable[[str], None]  # writes the model into the folder it is given (which doesn't exist yet)


def pinned(*distributions: str) -> list[str]:
    """pip requirements of the model's environment: the installed version
    of each distribution named that is installed. A local label (torch's
    "+cpu") is dropped, as MLflow does: pip finds no such version on PyPI."""
    found = []
    for name in distributions:
        try:
            found.append(f"{name}=={importlib.metadata.version(name).split('+')[0]}")
        except importlib.metadata.PackageNotFoundError:
            continue
    return found


def mlflow_model_of(run: Any, artifact_path: str) -> Any:
    """MLflow's record of where the model is logged: what its log_model puts
    in MLmodel (run id, artifact path)."""
    from mlflow.models import Model

    return Model(artifact_path=artifact_path, run_id=run.run_id)


def log_model(run: Any, artifact_path: str, what: str, save_as_mlflow_model: SaveInto,
              save_plain_files: SaveInto) -> bool:
    """`what` (the final model of a training, say) into `artifact_path` of
    the run's artifacts: as an MLflow Model where MLflow saves it, else as
    the plain files of `save_plain_files` with a warning. True for an MLflow
    Model."""
    with tempfile.TemporaryDirectory(prefix="kivrel-model-") as folder:
        path = os.path.join(folder, "model")
        why = None
        try:
            import mlflow  # noqa: F401 - only whether it is there
        except ImportError:
            why = "MLflow is not installed (pip install mlflow: kivrel_cpp's [mlflow] extra)"
        if why is None:
            try:
                save_as_mlflow_model(path)
            except Exception as error:  # the training's model is kept either way
                lines = str(error).strip().splitlines()
                why = f"MLflow could not save it as an MLflow Model ({type(error).__name__}: " \
                      f"{lines[0] if lines else 'no message'})"
                _remove(path)
        if why is not None:
            warnings.warn(f"kivrel: {what} is logged in {run.run_dir}/artifacts/{artifact_path} as plain files, "
                          f"without the MLmodel file that MLflow's register_model and load_model need: {why}",
                          stacklevel=3)
            os.makedirs(path, exist_ok=True)
            save_plain_files(path)
        run.log_artifacts(path, artifact_path)
        return why is None


def _remove(path: str) -> None:
    import shutil

    shutil.rmtree(path, ignore_errors=True)

"""MLflow's model flavors under kivrel.mlflow: `mlflow.pytorch.log_model(model,
name="model")` in a script saves the model with MLflow's own flavor (its
save_model, so that an MLmodel file is there) into the active kivrel run's
artifacts. Synced with its artifacts, the run's model then registers in
MLflow (register_model("runs:/<run id>/model", ...)) and loads with its
load_model. Every other attribute (load_model, save_model, ...) is MLflow's."""

import importlib
import inspect
import os
import tempfile
import warnings
from typing import Any

# The flavors whose log_model takes the model first; pyfunc's takes none.
FLAVORS = frozenset({"catboost", "diffusers", "h2o", "keras", "lightgbm", "onnx", "paddle", "pmdarima", "prophet",
                     "pyfunc", "pytorch", "sentence_transformers", "sklearn", "spacy", "statsmodels", "tensorflow",
                     "transformers", "xgboost"})


class Flavor:
    def __init__(self, name: str, target_run):
        self._name = name
        self._target_run = target_run  # (run_id, call) -> the kivrel run to log into

    def _mlflows(self) -> Any:
        try:
            return importlib.import_module(f"mlflow.{self._name}")
        except ImportError as error:
            raise ImportError(f"kivrel.mlflow.{self._name} saves models with MLflow's {self._name} flavor, and "
                              f"mlflow.{self._name} can't be imported ({error}): pip install mlflow") from error

    def log_model(self, *model: Any, artifact_path: str | None = None, name: str | None = None,
                  registered_model_name: str | None = None, run_id: str | None = None, **options: Any) -> Any:
        """The model saved by MLflow's flavor into the run's artifacts under
        `name` (or `artifact_path`, "model" by default); MLflow's ModelInfo
        of it. Options that only MLflow's tracking takes (params, tags,
        step, ...) are left out, each named in one warning."""
        flavor = self._mlflows()
        from mlflow.models import Model

        if self._name == "pyfunc" and model:
            raise TypeError("kivrel.mlflow.pyfunc.log_model takes its arguments by name (python_model=..., "
                            "loader_module=...), as MLflow's does")
        if len(model) > 1:
            raise TypeError(f"kivrel.mlflow.{self._name}.log_model takes the model and then arguments by name")
        run = self._target_run(run_id, f"{self._name}.log_model")
        where = name or artifact_path or "model"
        save = flavor.save_model
        accepted = inspect.signature(save).parameters
        left_out = sorted(key for key in options if key not in accepted)
        if left_out:
            warnings.warn(f"kivrel: {self._name}.log_model left out {', '.join(left_out)}: options of MLflow's "
                          f"tracking, which this run's store doesn't keep", stacklevel=2)
        if registered_model_name:
            warnings.warn(f"kivrel: the model isn't registered as {registered_model_name!r} yet: once the run is "
                          f"synced, mlflow.register_model('runs:/{run.run_id}/{where}', {registered_model_name!r}) "
                          f"registers it", stacklevel=2)
        described = Model(artifact_path=where, run_id=run.run_id)
        with tempfile.TemporaryDirectory(prefix="kivrel-model-") as folder:
            path = os.path.join(folder, "model")
            save(*model, path=path, mlflow_model=described,
                 **{key: value for key, value in options.items() if key in accepted})
            run.log_artifacts(path, where)
        return described.get_model_info()

    def __getattr__(self, attribute: str) -> Any:
        return getattr(self._mlflows(), attribute)

    def __repr__(self) -> str:
        return f"<kivrel.mlflow.{self._name}: MLflow's flavor, logging into kivrel's store>"

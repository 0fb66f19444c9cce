"""A Keras 3 callback that writes a model's training with kivrel:

    from kivrel.keras import KivrelCallback

    model.fit(x, y, batch_size=32, epochs=10, callbacks=[KivrelCallback("mlruns", "mnist")])

What MLflow's Keras autologging logs, it logs: the fit's arguments as params
(batch_size, epochs, initial_epoch, shuffle, validation_split, ... with
their defaults; not x, y, callbacks, validation_data, verbose), the
optimizer's name and config (optimizer_name, optimizer_learning_rate, ...)
and the model's summary (model_summary.txt). Each batch's logs are metrics
"batch/<name>" at the batch's global step, each epoch's logs (val_ ones
included) metrics "<name>" at the epoch. Each fit() is a run of its own,
which ends FINISHED when training ends, unless the callback was given a
`run`: then every fit goes into that run, its steps going on from where the
last fit stopped. With log_model=True, the files the fit's ModelCheckpoint
callbacks saved become artifacts under checkpoints/, and the trained model
an MLflow Model of mlflow.keras under model/ (a plain model.keras with a
warning where MLflow is missing), which registers in MLflow once the run
is synced with its artifacts. A fit that raises
ends the run when the program ends: FAILED, or KILLED on Ctrl-C. Works with
every Keras backend. Needs the extra: pip install "kivrel_cpp[keras]".

Inside a job (Slurm, torchrun, ...) the run is the job's
(kivrel.job_run_id()), unless `run_id` names one: a requeued job goes on in
it. A fit resumed from a checkpoint with initial_epoch=E goes on from its
epoch: what an earlier attempt logged after it leaves the run's series
(epochs above E - 1, batches from E's first on: kivrel.start_run's
resume_step), so that each step is there once; its batches count on from
E's first. Validation is a pause of the run (Run.paused): a watch never
takes it for a stall."""

import glob
import inspect
import os
import re
import time
import warnings
from typing import Any

import keras

import kivrel
from kivrel._models import log_model, mlflow_model_of, pinned

__all__ = ["KivrelCallback"]

# The fit's arguments that are data or plumbing, not params (MLflow's list).
_NOT_PARAMS = {"self", "x", "y", "callbacks", "validation_data", "verbose"}


class KivrelCallback(keras.callbacks.Callback):
    def __init__(self, logging_dir: str | None = None, experiment_name: str = "keras", run_name: str = "", *,
                 run: kivrel.Run | None = None, run_id: str | None = None, log_every_n_batches: int = 1,
                 log_model: bool = False, log_system_metrics: bool = False, log_models: bool | None = None):
        """Opens a run when each fit begins; or logs every fit into `run`,
        which it then leaves to its owner to end. Batch logs every
        `log_every_n_batches` batches (0: none)."""
        super().__init__()
        self._logging_dir = None if logging_dir is None else str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self.run = run
        self._owns_run = run is None
        self._run_id = run_id
        self._every = log_every_n_batches
        if log_models is not None:  # the name this callback had first, before the others' log_model
            warnings.warn("kivrel: KivrelCallback(log_models=...) is log_model=... now", DeprecationWarning,
                          stacklevel=2)
            log_model = log_models
        self._log_model = log_model
        self._log_system_metrics = log_system_metrics
        self._batches = 0  # batches seen by this callback, over every fit into its run
        self._epochs = 0  # epochs done, likewise
        self._epoch_offset = 0
        self._first_epoch: int | None = None
        self._fit: dict[str, Any] = {}
        self._started = 0.0
        self._validating = False

    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        self._fit = _fit_arguments(self.model)
        if self._owns_run and (self.run is None or self.run.status != "RUNNING"):
            first_epoch = self._fit.get("initial_epoch") or 0
            steps = (self.params or {}).get("steps")
            # A fit resumed at an epoch: the epochs before it, and their
            # batches, are what the checkpoint holds.
            resume = None
            self._batches = self._epochs = 0
            if first_epoch > 0:
                resume = {"": first_epoch - 1}
                if steps:
                    resume["batch/"] = first_epoch * steps - 1
                    self._batches = first_epoch * steps
            self.run = kivrel.start_run(self._logging_dir, self._experiment_name, self._run_name,
                                        run_id=self._run_id or kivrel.job_run_id(), resume_step=resume,
                                        log_system_metrics=self._log_system_metrics)
        self._first_epoch = None
        self._started = time.time()
        self._log_params(self._params())
        summary: list[str] = []
        try:
            self.model.summary(print_fn=lambda line, *args, **kwargs: summary.append(line))
            self.run.log_text("\n".join(summary), "model_summary.txt")
        except ValueError:
            pass  # a model not built yet has no summary

    def _params(self) -> dict[str, Any]:
        params = {name: value for name, value in self._fit.items() if name not in _NOT_PARAMS}
        if params.get("batch_size") is None:
            batch_size = getattr(self._fit.get("x"), "batch_size", None)
            params["batch_size"] = batch_size
        if not self._fit:  # the fit's frame was not found: what Keras tells callbacks
            params = {key: value for key, value in (self.params or {}).items() if key != "verbose"}
        optimizer = getattr(self.model, "optimizer", None)
        if optimizer is not None:
            try:
                config = optimizer.get_config()
            except (AttributeError, NotImplementedError):
                config = {"name": type(optimizer).__name__}
            params.update({f"optimizer_{key}": value for key, value in config.items()})
        return params

    def _log_params(self, params: dict[str, Any]) -> None:
        for key, value in params.items():
            try:
                self.run.log_param(key, value)
            except ValueError as error:
                # A second fit into a given run with other settings: the first
                # fit's params stand, as MLflow keeps them. A requeued fit
                # starts at another epoch as it should: no news.
                if key != "initial_epoch":
                    warnings.warn(f"kivrel: {error}", stacklevel=2)

    def on_train_batch_end(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        self._batches += 1
        if self.run is None or not logs or not self._every or (self._batches - 1) % self._every:
            return
        self.run.log_metrics({f"batch/{key}": value for key, value in logs.items()}, step=self._batches - 1)

    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        if self._first_epoch is None:
            # A fit resumed with initial_epoch counts on; a fresh one goes on
            # after the epochs an earlier fit into this run logged.
            self._first_epoch = epoch
            self._epoch_offset = max(0, self._epochs - epoch)
        self._epochs = max(self._epochs, epoch + self._epoch_offset + 1)
        if self.run is not None and logs:
            self.run.log_metrics(logs, step=epoch + self._epoch_offset)

    def on_test_begin(self, logs: dict[str, Any] | None = None) -> None:
        if self.run is not None and not self._validating:
            self._validating = True
            self.run.pause()

    def on_test_end(self, logs: dict[str, Any] | None = None) -> None:
        if self._validating:
            self._validating = False
            self.run.resume()

    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if self.run is None:
            return
        self.on_test_end()
        if self._log_model:
            self._log_checkpoints()
            self._log_final_model()
        if self._owns_run:
            self.run.end("FINISHED")

    def _log_final_model(self) -> None:
        """The model the fit trained, as an MLflow Model of mlflow.keras."""
        model = self.model

        def as_mlflow_model(path: str) -> None:
            import mlflow.keras

            backend = {"torch": "torch", "tensorflow": "tensorflow", "jax": "jax"}.get(keras.backend.backend())
            mlflow.keras.save_model(model, path, mlflow_model=mlflow_model_of(self.run, "model"),
                                    pip_requirements=pinned("keras", *([backend] if backend else [])))

        def as_plain_files(path: str) -> None:
            model.save(os.path.join(path, "model.keras"))

        log_model(self.run, "model", "the trained model", as_mlflow_model, as_plain_files)

    def _log_checkpoints(self) -> None:
        """The files this fit's ModelCheckpoint callbacks saved, as
        artifacts under checkpoints/."""
        callbacks = self._fit.get("callbacks") or []
        callbacks = getattr(callbacks, "callbacks", callbacks)  # fit() wraps them in a CallbackList
        savers = [c for c in callbacks if isinstance(c, keras.callbacks.ModelCheckpoint)]
        if not savers:
            warnings.warn("kivrel: log_model=True, but the fit has no ModelCheckpoint callback to take "
                          "checkpoints from", stacklevel=2)
        for saver in savers:
            pattern = re.sub(r"\{[^}]*\}", "*", saver.filepath)
            for path in sorted(glob.glob(pattern)):
                if os.path.isfile(path) and os.path.getmtime(path) >= self._started - 1:
                    self.run.log_artifact(path, "checkpoints")


def _fit_arguments(model: Any) -> dict[str, Any]:
    """The arguments of the fit() that is calling the callbacks, read from
    its frame (Keras tells callbacks only epochs and steps): the way to log
    what MLflow's autologging, which wraps fit(), logs."""
    frame = inspect.currentframe()
    try:
        while frame is not None:
            if frame.f_code.co_name == "fit" and frame.f_locals.get("self") is model:
                names = list(inspect.signature(type(model).fit).parameters)
                return {name: frame.f_locals[name] for name in names if name in frame.f_locals}
            frame = frame.f_back
        return {}
    finally:
        del frame

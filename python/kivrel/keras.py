"""A Keras 3 callback that writes a model's training with kivrel:

    from kivrel.keras import KivrelCallback

    model.fit(x, y, epochs=10, callbacks=[KivrelCallback("mlruns", "mnist")])

The fit's parameters (epochs, steps) become params; each batch's logs are
metrics "batch/<name>" at the batch's global step, each epoch's logs (val_
ones included) metrics "<name>" at the epoch; the run ends FINISHED when
training ends. A fit that raises ends the run when the program ends:
FAILED, or KILLED on Ctrl-C. Works with every Keras backend. Needs the
extra: pip install "kivrel_cpp[keras]"."""

from typing import Any

import keras

import kivrel

__all__ = ["KivrelCallback"]


class KivrelCallback(keras.callbacks.Callback):
    def __init__(self, logging_dir: str = "mlruns", experiment_name: str = "keras", run_name: str = "", *,
                 run: kivrel.Run | None = None, log_every_n_batches: int = 1):
        """Opens its run when training begins; or logs into `run`, which it
        then leaves to its owner to end. Batch logs every
        `log_every_n_batches` batches (0: none)."""
        super().__init__()
        self._logging_dir = str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self.run = run
        self._owns_run = run is None
        self._every = log_every_n_batches
        self._batches = 0

    def on_train_begin(self, logs: dict[str, Any] | None = None) -> None:
        if self.run is None:
            self.run = kivrel.start_run(self._logging_dir, self._experiment_name, self._run_name)
        params = {key: value for key, value in (self.params or {}).items() if value is not None}
        optimizer = getattr(self.model, "optimizer", None)
        if optimizer is not None:
            params["optimizer"] = type(optimizer).__name__
            learning_rate = getattr(optimizer, "learning_rate", None)
            try:
                params["learning_rate"] = float(learning_rate)
            except (TypeError, ValueError):
                pass  # a schedule: its values come as metrics, if the model logs them
        self.run.log_params(params)

    def on_train_batch_end(self, batch: int, logs: dict[str, Any] | None = None) -> None:
        self._batches += 1
        if self.run is None or not logs or not self._every or (self._batches - 1) % self._every:
            return
        self.run.log_metrics({f"batch/{key}": value for key, value in logs.items()}, step=self._batches - 1)

    def on_epoch_end(self, epoch: int, logs: dict[str, Any] | None = None) -> None:
        if self.run is not None and logs:
            self.run.log_metrics(logs, step=epoch)

    def on_train_end(self, logs: dict[str, Any] | None = None) -> None:
        if self._owns_run and self.run is not None:
            self.run.end("FINISHED")

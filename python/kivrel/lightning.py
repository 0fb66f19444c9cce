"""A PyTorch Lightning logger that writes its run with kivrel:

    from kivrel.lightning import KivrelLogger

    trainer = lightning.Trainer(logger=KivrelLogger("mlruns", "mnist", run_name="baseline"))

Hyperparameters become params (nested ones as "a/b"), metrics are logged at
the trainer's step, and the run ends as the fit did: FINISHED on success,
FAILED on an exception, KILLED on Ctrl-C. As Lightning's own loggers do, it
writes from global rank 0 only; `name` and `version` are the experiment and
run ids, so checkpoints go to <logging_dir>/<experiment id>/<run id>/checkpoints
as with Lightning's MLflow logger. Needs the extra: pip install "kivrel_cpp[lightning]"."""

import sys
from argparse import Namespace
from collections.abc import Mapping
from typing import Any

from lightning.pytorch.loggers.logger import Logger, rank_zero_experiment
from lightning.pytorch.utilities.rank_zero import rank_zero_only

import kivrel
from kivrel._flatten import flat_params

__all__ = ["KivrelLogger"]

# Lightning's finalize() statuses, as a run ends.
_ENDINGS = {"success": "FINISHED", "finished": "FINISHED", "failed": "FAILED"}


class KivrelLogger(Logger):
    def __init__(self, logging_dir: str = "mlruns", experiment_name: str = "lightning_logs", run_name: str = "",
                 *, run: kivrel.Run | None = None, prefix: str = ""):
        """Opens its run on first use, in the experiment of that name; or
        logs into `run`, which it then leaves to its owner to end."""
        super().__init__()
        self._logging_dir = str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self._run = run
        self._owns_run = run is None
        self._prefix = prefix

    @property
    @rank_zero_experiment
    def experiment(self) -> kivrel.Run:
        """The run, opened on first use (on global rank 0 only)."""
        if self._run is None:
            self._run = kivrel.start_run(self._logging_dir, self._experiment_name, self._run_name)
        return self._run

    @property
    def name(self) -> str:
        return self.experiment.experiment_id

    @property
    def version(self) -> str:
        return self.experiment.run_id

    @property
    def save_dir(self) -> str:
        return self._logging_dir

    @property
    def root_dir(self) -> str:
        return self._logging_dir

    @rank_zero_only
    def log_hyperparams(self, params: dict[str, Any] | Namespace, *args: Any, **kwargs: Any) -> None:
        if isinstance(params, Namespace):
            params = vars(params)
        self.experiment.log_params(flat_params(params))

    @rank_zero_only
    def log_metrics(self, metrics: Mapping[str, Any], step: int | None = None) -> None:
        numbers = {f"{self._prefix}{key}" if self._prefix else key: value for key, value in metrics.items()
                   if not isinstance(value, str)}
        self.experiment.log_metrics(numbers, step=step or 0)

    @rank_zero_only
    def finalize(self, status: str) -> None:
        if not self._owns_run or self._run is None:
            return
        ending = _ENDINGS.get(status, "FINISHED")
        # Lightning ends a Ctrl-C as "failed"; it calls this while it handles the interrupt.
        if ending == "FAILED" and isinstance(sys.exc_info()[1], KeyboardInterrupt):
            ending = "KILLED"
        self._run.end(ending)

"""A PyTorch Lightning logger that writes its run with kivrel:

    from kivrel.lightning import KivrelLogger

    trainer = lightning.Trainer(logger=KivrelLogger("mlruns", "mnist", run_name="baseline", log_model=True))

Hyperparameters become params (nested ones as "a/b"), metrics are logged at
the trainer's step, and the run ends as the fit did: FINISHED on success,
FAILED on an exception, KILLED on Ctrl-C or SIGTERM.

One run per job, whatever the strategy: its id is `run_id`, else the job's
(kivrel.job_run_id(): Slurm, torchrun, ...), else one drawn when the logger
is made, which the processes of ddp_spawn (a copy of the logger) and of ddp
(started with KIVREL_RUN_ID in their environment) share. As Lightning's own
loggers do, global rank 0 writes; every rank opens the run, so that a rank
that fails leaves the run FAILED, naming it. `name` and `version` are the
experiment and run ids on rank 0 (checkpoints go to
<logging_dir>/<experiment id>/<run id>/checkpoints, as with Lightning's MLflow
logger) and None on the others, as that logger gives them.

A fit resumed from a checkpoint (`fit(ckpt_path=...)`, Lightning's own
requeue of a Slurm job) goes on in the job's run from the checkpoint's step:
what an earlier attempt logged after it leaves the run's series
(Run.rewind), so that each step is there once. Validation and checkpoint
saving are pauses of the run (Run.paused): a watch never takes them for a
stall.

log_model: False, True (the best and the last checkpoints when the fit ends,
or every one when ModelCheckpoint keeps them all) or "all" (each one as it
is saved), as artifacts under checkpoints/, as MLflow's Lightning logger
logs them; and the module the fit trained under model/, an MLflow Model of
mlflow.pytorch (plain state_dict.pt with a warning where MLflow is missing)
that registers in MLflow once the run is synced with its artifacts.
"reference": the checkpoints True picks, logged by reference
(Run.log_artifact(..., reference=True)): they stay where ModelCheckpoint
wrote them, no byte is copied, and kivrel-sync hashes them (and sends them
with --upload-references); no model/ is written beside them. Needs the extra: pip install "kivrel_cpp[lightning]"."""

import atexit
import inspect
import multiprocessing
import os
import sys
import uuid
from argparse import Namespace
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Literal

from lightning.pytorch import Callback, Trainer
from lightning.pytorch.loggers.logger import Logger
from lightning.pytorch.trainer.states import TrainerFn
from lightning.pytorch.utilities.rank_zero import rank_zero_only

import kivrel
from kivrel._flatten import flat_params
from kivrel._models import log_model, mlflow_model_of, pinned
from kivrel._native import experiment_id_of
from kivrel._run import RUN_ID_VARIABLE, default_logging_dir

__all__ = ["KivrelLogger"]

# Lightning's finalize() statuses, as a run ends.
_ENDINGS = {"success": "FINISHED", "finished": "FINISHED", "failed": "FAILED"}
# "<pid> <run id>": set by the process that drew the run id, for the
# processes ddp starts.
_FROM = "KIVREL_RUN_ID_FROM_PID"


def _shared_run_id() -> str:
    """The job's run id; else one for this logger, which the processes that
    ddp starts from this one find in their environment."""
    # Ours when this process drew the id that is there (a user who sets
    # another one afterwards means it).
    ours = os.environ.get(_FROM) == f"{os.getpid()} {os.environ.get(RUN_ID_VARIABLE)}"
    if not ours and os.environ.get(RUN_ID_VARIABLE):
        return os.environ[RUN_ID_VARIABLE]  # a process ddp started, or an id the user set
    if ours:  # an earlier logger's of this process: a training of its own
        del os.environ[RUN_ID_VARIABLE], os.environ[_FROM]
    job = kivrel.job_run_id()
    if job:
        return job
    drawn = uuid.uuid4().hex
    os.environ[RUN_ID_VARIABLE] = drawn
    os.environ[_FROM] = f"{os.getpid()} {drawn}"
    return drawn


def _calling_trainer() -> Trainer | None:
    """The Trainer whose fit is calling the logger. Lightning hands its
    loggers no trainer: it is on the call stack, as `trainer` (its
    _log_hyperparams(trainer)) or as what a loop or connector holds."""
    frame = inspect.currentframe()
    try:
        while frame is not None:
            for name in ("trainer", "self"):
                value = frame.f_locals.get(name)
                value = value if isinstance(value, Trainer) else getattr(value, "trainer", None)
                if isinstance(value, Trainer):
                    return value
            frame = frame.f_back
        return None
    finally:
        del frame


class _FitMarks(Callback):
    """What a fit tells its run besides its values, from hooks that Lightning
    gives callbacks and not loggers (the logger adds it as the run opens).

    The checkpoint a fit resumes from, as it is loaded: the run is rewound
    to its last step (the resumed fit logs from the checkpoint's global step
    on: Lightning logs a batch at the number of batches stepped before it,
    and an epoch's end at its last batch), before the fit logs anything.

    Validation and the saving of a checkpoint, as pauses of the run, which a
    watch does not take for a stall. A save has no hook after it but the
    logger's after_save_checkpoint, which only ModelCheckpoint's saves
    call: a save's pause ends at the next hook of any kind."""

    def __init__(self, run: kivrel.Run, owns_run: bool):
        self._run = run
        self._owns_run = owns_run
        self._validating = self._saving = False

    def on_load_checkpoint(self, trainer: Trainer, pl_module: Any, checkpoint: dict[str, Any]) -> None:
        step = checkpoint.get("global_step")
        if self._owns_run and trainer.state.fn == TrainerFn.FITTING and isinstance(step, int) and step > 0:
            self._run.rewind(step - 1)

    def _pause(self, which: str) -> None:
        if not getattr(self, which):
            setattr(self, which, True)
            self._run.pause()

    def _resume(self, which: str) -> None:
        if getattr(self, which):
            setattr(self, which, False)
            self._run.resume()

    def on_validation_start(self, trainer: Trainer, pl_module: Any) -> None:
        self._resume("_saving")
        self._pause("_validating")

    def on_validation_end(self, trainer: Trainer, pl_module: Any) -> None:
        self._resume("_saving")
        self._resume("_validating")

    def on_save_checkpoint(self, trainer: Trainer, pl_module: Any, checkpoint: dict[str, Any]) -> None:
        self._pause("_saving")

    def saved(self) -> None:
        self._resume("_saving")

    def on_train_batch_start(self, *args: Any) -> None:
        self.saved()

    def on_train_batch_end(self, *args: Any) -> None:
        self.saved()

    def on_train_epoch_end(self, *args: Any) -> None:
        self.saved()

    def on_fit_end(self, *args: Any) -> None:
        self.saved()

    def on_exception(self, *args: Any) -> None:
        self.saved()
        self._resume("_validating")


class KivrelLogger(Logger):
    def __init__(self, logging_dir: str | None = None, experiment_name: str = "lightning_logs", run_name: str = "",
                 *, run: kivrel.Run | None = None, run_id: str | None = None, prefix: str = "",
                 log_model: bool | Literal["all", "reference"] = False, log_system_metrics: bool = False):
        """Opens its run on first use, in the experiment of that name; or
        logs into `run`, which it then leaves to its owner to end."""
        super().__init__()
        self._logging_dir = None if logging_dir is None else str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self._run = run
        self._owns_run = run is None
        self._run_id = run.run_id if run is not None else run_id or _shared_run_id()
        self._experiment_id = run.experiment_id if run is not None else None
        self._prefix = prefix
        self._log_model = log_model
        self._log_system_metrics = log_system_metrics
        self._checkpoint_callback = None
        self._logged_checkpoints: dict[str, float] = {}
        self._marks: _FitMarks | None = None
        self._finalized = False

    @property
    def experiment(self) -> kivrel.Run:
        """The run, opened on first use; on every rank (only rank 0 writes)."""
        if self._run is None:
            # Lightning opens it in its setup hook, before it loads the
            # checkpoint it resumes from: the rewind comes as it does.
            trainer = _calling_trainer()
            self._run = kivrel.start_run(self._logging_dir, self._experiment_name, self._run_name,
                                         run_id=self._run_id, rank=rank_zero_only.rank,
                                         log_system_metrics=self._log_system_metrics)
            self._experiment_id = self._run.experiment_id
            if trainer is not None:
                self._marks = _FitMarks(self._run, self._owns_run)
                trainer.callbacks.append(self._marks)
            if self._owns_run and multiprocessing.parent_process() is not None:
                atexit.register(self._end_if_never_finalized)
        return self._run

    def _end_if_never_finalized(self) -> None:
        """At the exit of a worker that ddp_spawn started. Lightning
        finalizes no logger there when the training raises: torch's handler
        sends the exception to the launcher and exits, and nothing at exit
        tells of it. A run still open then ended with that failure: FAILED,
        naming this rank, before the ranks it stops fail in turn (torch's
        launcher names the lowest-numbered worker that had exited)."""
        if not self._finalized and self._run is not None and self._run.status == "RUNNING":
            self._run.end("FAILED")

    @property
    def name(self) -> str | None:
        """The experiment's id on rank 0, without opening the run; None on the others."""
        if rank_zero_only.rank != 0:
            return None
        if self._experiment_id is None:
            self._experiment_id = experiment_id_of(os.fsencode(self.save_dir), self._experiment_name)
        return self._experiment_id

    @property
    def version(self) -> str | None:
        """The run's id on rank 0 (fixed when the logger was made: reading it
        opens nothing); None on the others."""
        return self._run_id if rank_zero_only.rank == 0 else None

    @property
    def save_dir(self) -> str:
        return self._logging_dir or default_logging_dir()

    @property
    def root_dir(self) -> str:
        return self.save_dir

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

    def after_save_checkpoint(self, checkpoint_callback: Any) -> None:
        if self._marks is not None:
            self._marks.saved()
        if rank_zero_only.rank != 0 or not self._log_model:
            return
        if self._log_model == "all" or getattr(checkpoint_callback, "save_top_k", None) == -1:
            self._log_checkpoints(checkpoint_callback)
        else:
            self._checkpoint_callback = checkpoint_callback

    def _log_checkpoints(self, checkpoint_callback: Any) -> None:
        """The checkpoints the callback keeps (the last, the best, the best k)
        that are new or newer than when they were logged."""
        paths = {getattr(checkpoint_callback, "last_model_path", ""), getattr(checkpoint_callback, "best_model_path", ""),
                 *getattr(checkpoint_callback, "best_k_models", {}).keys()}
        for path in sorted(p for p in paths if p and Path(p).is_file()):
            modified = Path(path).stat().st_mtime
            if self._logged_checkpoints.get(path, -1.0) < modified:
                self.experiment.log_artifact(path, "checkpoints", reference=self._log_model == "reference")
                self._logged_checkpoints[path] = modified

    def finalize(self, status: str) -> None:
        self._finalized = True
        if self._run is None:
            if status == "failed":
                self._record_failure(sys.exc_info()[1])
            return
        if self._checkpoint_callback is not None and status != "failed":
            self._log_checkpoints(self._checkpoint_callback)
        if self._log_model and self._log_model != "reference" and status == "success" and rank_zero_only.rank == 0:
            self._log_final_model()
        if not self._owns_run:
            return
        ending = _ENDINGS.get(status, "FINISHED")
        # Lightning ends a Ctrl-C and a SIGTERM as "failed", and calls this
        # while it handles them.
        raised = sys.exc_info()[1]
        if ending == "FAILED" and (isinstance(raised, KeyboardInterrupt) or type(raised).__name__ == "SIGTERMException"):
            ending = "KILLED"
        self._run.end(ending)

    def _log_final_model(self) -> None:
        """The module a fit trained, as an MLflow Model of the pytorch
        flavor under model/ (as MLflow's autolog logs it): after a fit only,
        not after a test or validate of its own."""
        trainer = _calling_trainer()
        module = getattr(trainer, "lightning_module", None)
        if module is None or getattr(getattr(trainer, "state", None), "fn", None) != TrainerFn.FITTING:
            return

        def as_mlflow_model(path: str) -> None:
            import mlflow.pytorch

            # Pickled, as MLflow's autolog saves a module: its traced format
            # needs an input example, which a fit doesn't hand its loggers.
            pickled = {"serialization_format": "pickle"} \
                if "serialization_format" in inspect.signature(mlflow.pytorch.save_model).parameters else {}
            mlflow.pytorch.save_model(module, path, mlflow_model=mlflow_model_of(self._run, "model"),
                                      pip_requirements=pinned("torch", "lightning", "pytorch-lightning"), **pickled)

        def as_plain_files(path: str) -> None:
            import torch

            torch.save(module.state_dict(), Path(path) / "state_dict.pt")

        log_model(self._run, "model", "the trained module", as_mlflow_model, as_plain_files)

    def _record_failure(self, raised: BaseException | None) -> None:
        """A failure on a rank that never opened the run, or seen by a
        process that is no rank: ddp_spawn's launcher learns that a worker
        raised (torch's ProcessRaisedException names it by error_index), and
        Lightning runs no logger's finalize in the worker itself."""
        rank = getattr(raised, "error_index", None)
        rank = rank_zero_only.rank if rank is None else rank
        attempt_file = Path(self.save_dir) / str(self.name or "") / self._run_id / "tags" / "kivrel.attempt"
        attempt = int(attempt_file.read_text()) if attempt_file.is_file() else None
        run = kivrel.start_run(self._logging_dir, self._experiment_name, self._run_name, run_id=self._run_id,
                               rank=rank, attempt=attempt)
        run.end("FAILED")

    def __getstate__(self) -> dict[str, Any]:
        # A copy for another process (ddp_spawn): the run is opened there.
        state = self.__dict__.copy()
        state["_run"] = None if self._owns_run else state["_run"]
        state["_marks"] = None
        return state

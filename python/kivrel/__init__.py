"""kivrel: runs for training code, written into an MLflow file-store layout
by kivrel_cpp's C++ library.

    import kivrel

    with kivrel.start_run("mlruns", "resnet50", run_name="lr-0.1") as run:
        run.log_params({"lr": 0.1, "epochs": 90})
        for step, loss in enumerate(train()):
            run.log_metrics({"train/loss": loss, "lr": schedule(step)}, step=step)

A run is RUNNING from the moment it opens and ends FINISHED when the block
ends, FAILED when it raises, KILLED on Ctrl-C (KeyboardInterrupt). A run that
is never ended ends when the program does: FAILED or KILLED after an
uncaught exception, FINISHED otherwise. A process killed outright (SIGKILL,
an out-of-memory kill) leaves its run RUNNING, as MLflow's own client does."""

import atexit
import os
import sys
import weakref

from kivrel._native import Run as _NativeRun

__all__ = ["Run", "start_run"]


class Run(_NativeRun):
    """One run. Every value is in its file when the call returns.

    - log_metric(key, value, step=0) / log_metrics(mapping, step=0): values
      are anything float() takes from a number (floats, ints, numpy scalars,
      0-d arrays, tensors); one timestamp, in milliseconds, per call.
    - log_param(key, value) / log_params(mapping), set_tag(key, value) /
      set_tags(mapping): any value, stored as str(value), as MLflow does.
    - Keys may hold "/" (train/loss): their folders are made. A key that
      would leave the run (a ".." component) raises RuntimeError.
    - end(status="FINISHED"): FINISHED, FAILED or KILLED; the first end counts.
    - run_id, experiment_id, experiment_name, run_name, run_dir, logging_dir,
      user, status, start_time and end_time (milliseconds) tell the run.
    """

    __slots__ = ()

    def __init__(self, logging_dir, experiment_name: str, run_name: str = "", source: str | None = None):
        super().__init__(os.fsencode(logging_dir), experiment_name, run_name,
                         _program() if source is None else source)
        _open_runs.add(self)


def start_run(logging_dir: str | os.PathLike, experiment_name: str, run_name: str = "",
              source: str | None = None) -> Run:
    """Opens a run in the experiment named `experiment_name` of the store at
    `logging_dir` (made, with the experiment, when missing). `source` names
    the program in the run's mlflow.source.name tag: by default the script
    that runs; the commit of the git work tree it lies in is tagged too."""
    return Run(logging_dir, experiment_name, run_name, source)


def _program() -> str:
    """The running script, as MLflow names a run's source: its absolute path
    when it is a file (so that its git work tree is found), else what the
    interpreter was given (-c, an interactive session)."""
    script = sys.argv[0] if sys.argv and sys.argv[0] else "<console>"
    return os.path.abspath(script) if os.path.isfile(script) else script


_open_runs: "weakref.WeakSet[Run]" = weakref.WeakSet()


@atexit.register
def _end_open_runs() -> None:
    # An uncaught exception has been printed by now, and left in sys.last_exc
    # (sys.last_value before CPython 3.12).
    failure = getattr(sys, "last_exc", None) or getattr(sys, "last_value", None)
    status = "FINISHED"
    if isinstance(failure, KeyboardInterrupt):
        status = "KILLED"
    elif failure is not None:
        status = "FAILED"
    for run in list(_open_runs):
        if run.status == "RUNNING":
            try:
                run.end(status)
            except RuntimeError as error:  # the store is gone: nothing more can be recorded
                print(f"kivrel: could not record the end of run {run.run_id}: {error}", file=sys.stderr)

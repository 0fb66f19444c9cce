"""kivrel.Run and start_run: the run object, the store it goes to when none
is named, the thread's active runs, and the end of runs the program left
open when it ends."""

import atexit
import contextlib
import os
import re
import sys
import threading
import types
import typing
import weakref
from collections.abc import Iterator, Mapping
from typing import Any

from kivrel._artifact_formats import dict_bytes, figure_bytes
from kivrel._native import Run as _NativeRun
from kivrel._native import _set_active_run
from kivrel._native import read_superseded as _read_superseded

# The store when none is named: $KIVREL_LOGGING_DIR, else ./mlruns.
LOGGING_DIR_VARIABLE = "KIVREL_LOGGING_DIR"
# A run id for every process of a job, over any scheduler's (job_run_id()).
RUN_ID_VARIABLE = "KIVREL_RUN_ID"


def default_logging_dir() -> str:
    return os.environ.get(LOGGING_DIR_VARIABLE) or "mlruns"


# A run id as MLflow (32 hex digits) or kivrel (a UUID's text) draws one.
_RUN_ID = re.compile(r"[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def _not_a_run_id(logging_dir: "str | os.PathLike[str] | None") -> None:
    """MLflow's start_run takes a run id first; kivrel's takes the store's
    folder: a run id there, where no such folder is, would make a store of
    that name and a new run in it."""
    if isinstance(logging_dir, str) and _RUN_ID.fullmatch(logging_dir) and not os.path.exists(logging_dir):
        raise ValueError(f"kivrel.start_run({logging_dir!r}): the first argument is the store's folder, and "
                         f"{logging_dir!r} is a run id; pass run_id={logging_dir!r} to open that run (or use "
                         "kivrel.mlflow, whose start_run takes MLflow's arguments, run_id first)")


class Run(_NativeRun):
    """One run. Every value is in its file when the call returns.

    - log_metric(key, value, step=0) / log_metrics(mapping, step=0): values
      are anything float() takes from a number (floats, ints, numpy scalars,
      0-d arrays, tensors); one timestamp, in milliseconds, per call.
    - log_param(key, value) / log_params(mapping): any value, stored as
      str(value), as MLflow does; once: the same value again changes
      nothing, another raises ValueError naming both.
    - set_tag(key, value) / set_tags(mapping): replaced whole.
    - Keys follow MLflow's rules (ValueError says which one they break);
      "/" makes folders (train/loss). Values over MLflow's limits (6,000
      characters for a param, 8,000 for a tag) are cut, with a UserWarning.
    - log_artifact(local_path, artifact_path=None), log_artifacts(local_dir,
      artifact_path=None), log_text(text, artifact_file), log_dict(mapping,
      artifact_file), log_figure(figure, artifact_file), artifact_dir: files
      in the run's artifact folder, each put there whole. With
      reference=True, log_artifact and log_artifacts copy nothing: the run's
      manifest (.kivrel/references) records each file where it lies, with
      its size, time, inode and device, and kivrel-sync hashes it (and
      sends it with --upload-references).
    - paused(reason): a block (validation, a checkpoint, an evaluation) that
      is no stall however long it takes.
    - end(status="FINISHED"): FINISHED, FAILED or KILLED; the first end counts.
    - run_id, experiment_id, experiment_name, run_name, run_dir, logging_dir,
      user, status, start_time and end_time (milliseconds) tell the run.
    """

    __slots__ = ("_pid", "_active_in")

    def __init__(self, logging_dir: "str | os.PathLike[str] | None" = None, experiment_name: str = "Default",
                 run_name: str = "", source: str | None = None, *, run_id: str | None = None,
                 parent: "Run | str | None" = None, rank: int | None = None, rank_series: bool = False,
                 log_system_metrics: bool = False, system_metrics_interval: float = 10.0,
                 system_metrics_node: str | None = None, attempt: int | None = None,
                 resume_step: "int | Mapping[str, int] | None" = None):
        _not_a_run_id(logging_dir)
        if isinstance(parent, _NativeRun):
            parent = parent.run_id
        super().__init__(os.fsencode(default_logging_dir() if logging_dir is None else logging_dir),
                         experiment_name, run_name, _program() if source is None else source,
                         run_id=run_id or "", parent_run_id=parent or "", rank=rank, attempt=attempt,
                         rank_series=rank_series,
                         system_metrics=log_system_metrics, system_metrics_interval=system_metrics_interval,
                         system_metrics_node=system_metrics_node or "", **_resume_steps(resume_step))
        self._pid = os.getpid()
        self._active_in: list[Run] | None = None
        _open_runs.add(self)

    def __repr__(self) -> str:
        try:
            self._pid
        except AttributeError:  # its opening failed (a traceback shows it): no run to read
            return "<kivrel.Run (not opened)>"
        return super().__repr__()

    def log_dict(self, mapping: Mapping[str, Any], artifact_file: str) -> None:
        """`mapping` as the artifact `artifact_file`: YAML for .yaml/.yml,
        JSON otherwise, as MLflow's log_dict writes it."""
        self.log_text(dict_bytes(mapping, artifact_file), artifact_file)

    def log_figure(self, figure: Any, artifact_file: str, *, save_kwargs: dict[str, Any] | None = None) -> None:
        """A matplotlib or plotly figure as the artifact `artifact_file`, in
        the format its extension names (`save_kwargs` to its save call)."""
        self.log_text(figure_bytes(figure, artifact_file, save_kwargs), artifact_file)

    def superseded(self) -> dict[int, dict[str, list[tuple[int, float, int]]]]:
        """The samples that resumes took out of the run's live series: by the
        attempt whose resume took them, by key, as (timestamp, value, step)."""
        return superseded_samples(self.run_dir)

    def rewind(self, resume_step: "int | Mapping[str, int]") -> None:
        """What earlier attempts logged above `resume_step` taken out of the
        run's series, as start_run's resume_step does, for a training that
        learns its checkpoint's step only after it opened the run. Before
        this process logs a metric into the run (ValueError after)."""
        steps = _resume_steps(resume_step)
        self._rewind(steps["resume_step"], steps.get("resume_steps", {}))

    @contextlib.contextmanager
    def paused(self, reason: str = "") -> Iterator[None]:
        """A pause in the run's logging that is no stall: validation, saving
        a checkpoint, an evaluation. While it lasts, the run counts as making
        progress (kivrel-sync never takes it for stalled), and it is no gap
        of the run's rhythm. Pauses nest; `reason` is for the reader of the
        code."""
        self.pause()
        try:
            yield
        finally:
            self.resume()

    def end(self, status: 'typing.Literal["FINISHED", "FAILED", "KILLED"]' = "FINISHED") -> None:
        super().end(status)
        _leave_active(self)

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: types.TracebackType | None) -> bool:
        try:
            return super().__exit__(kind, value, traceback)
        finally:
            _leave_active(self)


def _resume_steps(resume_step: "int | Mapping[str, int] | None") -> dict[str, Any]:
    """The native run's arguments for a resume step or a mapping of them."""
    if resume_step is None or isinstance(resume_step, int) and not isinstance(resume_step, bool):
        return {"resume_step": resume_step}
    if not isinstance(resume_step, Mapping) or not all(
            isinstance(key, str) and isinstance(step, int) and not isinstance(step, bool)
            for key, step in resume_step.items()):
        raise TypeError(f"resume_step must be a step or a mapping of key prefixes to steps, not {resume_step!r}")
    steps = dict(resume_step)
    return {"resume_step": steps.pop("", None), "resume_steps": steps}


def start_run(logging_dir: "str | os.PathLike[str] | None" = None, experiment_name: str = "Default",
              run_name: str = "", source: str | None = None, *, run_id: str | None = None,
              parent: "Run | str | None" = None, rank: int | None = None, rank_series: bool = False,
              log_system_metrics: bool = False, system_metrics_interval: float = 10.0,
              system_metrics_node: str | None = None, attempt: int | None = None,
              resume_step: "int | Mapping[str, int] | None" = None) -> Run:
    """Opens a run in the experiment named `experiment_name` of the store at
    `logging_dir` (made, with the experiment, when missing; by default
    $KIVREL_LOGGING_DIR, else ./mlruns), and makes it this thread's active
    run (kivrel.active_run(), kivrel.log_metric(...)) until it ends.

    - source: the program, in the mlflow.source.name tag; by default the
      script that runs. The commit of the git work tree it lies in is tagged.
    - run_id: the run of that id, made when missing, opened again when it is
      there (RUNNING once more, its attempt counted in kivrel.attempt). With
      run_id=kivrel.job_run_id(), every rank and every requeue of one job
      open one run.
    - parent: a Run or a run id: tagged mlflow.parentRunId (a child run).
    - rank: this process's global rank, by default from the environment
      (RANK, SLURM_PROCID, ...). Only rank 0 writes; on the others the calls
      return at once. rank_series=True: every rank writes its metrics under
      rank_<n>/ (they then need the run_id they share).
    - log_system_metrics: CPU, memory, disk, network and GPU every
      system_metrics_interval seconds, as MLflow's system metrics (system/...),
      sampled by local rank 0; in a job of several nodes under
      system/<node>/.
    - attempt: the attempt, where the caller knows it; by default the
      scheduler's (SLURM_RESTART_COUNT, ...), else one more than the run's
      last when rank 0 opens it again.
    - resume_step: the step of the checkpoint the training resumes from:
      rank 0, opening run_id again, takes every sample above it out of the
      run's series (every rank's), so that each step holds one value; those
      samples are kept apart (Run.superseded()). The system metrics are not
      rewound: their steps count the machine's samples, not the training's.
      A mapping gives key prefixes steps of their own, for a training that
      counts two kinds of step ({"": epoch, "batch/": batch}: a key's
      longest prefix decides; a key that none starts is not rewound). The
      framework loggers pass it themselves."""
    run = Run(logging_dir, experiment_name, run_name, source, run_id=run_id, parent=parent, rank=rank,
              rank_series=rank_series, log_system_metrics=log_system_metrics,
              system_metrics_interval=system_metrics_interval, system_metrics_node=system_metrics_node,
              attempt=attempt, resume_step=resume_step)
    _make_active(run)
    return run


def _make_active(run: "Run") -> None:
    stack = _active_stack()
    stack.append(run)
    run._active_in = stack
    _set_active_run(run)  # the module-level calls' fast way to it


class _Active(threading.local):
    def __init__(self) -> None:
        self.stack: list[Run] = []


_active = _Active()


def _active_stack() -> list[Run]:
    return _active.stack


def active_run() -> Run | None:
    """The run this thread's latest start_run opened and has not ended."""
    stack = _active_stack()
    # A run ended other than by its own end() (end_open_runs from a
    # program's signal handler, the SIGTERM handler) is no longer active.
    while stack and stack[-1].status != "RUNNING":
        _leave_active(stack[-1])
    top = stack[-1] if stack else None
    _set_active_run(top)
    return top


def _leave_active(run: Run) -> None:
    stack, run._active_in = run._active_in, None
    if stack is not None and run in stack:
        stack.remove(run)
        if stack is _active.stack:  # this thread's; another's finds out at its next call
            _set_active_run(stack[-1] if stack else None)


def superseded_samples(run_dir: "str | os.PathLike[str]") -> dict[int, dict[str, list[tuple[int, float, int]]]]:
    """The samples that resumes took out of the live series of the run at
    `run_dir`: {attempt: {key: [(timestamp, value, step), ...]}}."""
    return _read_superseded(os.fsencode(run_dir))


def _program() -> str:
    """The running script, as MLflow names a run's source: its absolute path
    when it is a file (so that its git work tree is found), else what the
    interpreter was given (-c, an interactive session)."""
    script = sys.argv[0] if sys.argv and sys.argv[0] else "<console>"
    return os.path.abspath(script) if os.path.isfile(script) else script


_open_runs: "weakref.WeakSet[Run]" = weakref.WeakSet()


def _forget_in_child() -> None:
    # A forked child holds its parent's runs in memory, not their ends, nor
    # its parent's active runs.
    _open_runs.clear()
    _active.stack = []
    _set_active_run(None)


os.register_at_fork(after_in_child=_forget_in_child)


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
        if run.status == "RUNNING" and run._pid == os.getpid():
            try:
                run.end(status)
            except RuntimeError as error:  # the store is gone: nothing more can be recorded
                print(f"kivrel: could not record the end of run {run.run_id}: {error}", file=sys.stderr)

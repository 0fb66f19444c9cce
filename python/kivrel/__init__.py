"""kivrel: runs for training code, written into an MLflow file-store layout
by kivrel_cpp's C++ library.

    import kivrel

    with kivrel.start_run("mlruns", "resnet50", run_name="lr-0.1") as run:
        run.log_params({"lr": 0.1, "epochs": 90})
        for step, loss in enumerate(train()):
            run.log_metrics({"train/loss": loss, "lr": schedule(step)}, step=step)
        run.log_artifact("model.pt", "checkpoints")

A run is RUNNING from the moment it opens and ends FINISHED when the block
ends, FAILED when it raises, KILLED on Ctrl-C (KeyboardInterrupt) or SIGTERM
(where the program has no handler of its own). A run that is never ended
ends when the program does: FAILED or KILLED after an uncaught exception,
FINISHED otherwise. A process killed outright (SIGKILL, an out-of-memory
kill) leaves its run RUNNING with a liveness file whose heartbeat stops:
kivrel-sync, or kivrel.end_dead_runs(), ends it KILLED at that heartbeat;
kivrel.running_runs() tells each running run alive, stalled or dead.

The calls of MLflow's fluent API work on the thread's active run:
kivrel.log_metric("loss", 0.5, step=1), kivrel.active_run()."""

from kivrel._autolog import autolog
from kivrel._fluent import (end_run, log_artifact, log_artifacts, log_dict, log_figure, log_metric, log_metrics,
                            log_param, log_params, log_text, set_tag, set_tags)
from kivrel._native import end_open_runs, job_run_id
from kivrel._run import LOGGING_DIR_VARIABLE, Run, active_run, start_run, superseded_samples
from kivrel._runs_in_store import RunningRun, end_dead_runs, running_runs

__all__ = ["LOGGING_DIR_VARIABLE", "Run", "RunningRun", "active_run", "autolog", "end_dead_runs", "end_open_runs", "end_run",
           "job_run_id", "log_artifact", "log_artifacts", "log_dict", "log_figure", "log_metric", "log_metrics",
           "log_param", "log_params", "log_text", "running_runs", "set_tag", "set_tags", "start_run",
           "superseded_samples"]

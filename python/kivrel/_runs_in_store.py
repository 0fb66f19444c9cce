"""Runs whose writer is gone: a process killed outright (SIGKILL, the
out-of-memory killer, a node that died) leaves its run RUNNING, and only its
liveness files tell it from one still training. The judgement is the C++
library's (include/kivrel/liveness.hpp): a writer of this host, boot and
pid namespace is gone when its pid is not there, or is another process's;
any other (another host, a container in another pid namespace) is dead once
its heartbeat stopped for `dead_after` seconds as this process's clock
measures it, looked at twice. A dead run's meta.yaml is changed to KILLED,
with its last heartbeat as its end time."""

import os

from kivrel._native import end_dead_runs as _end_dead_runs

DEAD_AFTER = 120.0


def end_dead_runs(logging_dir: "str | os.PathLike[str]" = "mlruns", dead_after: float = DEAD_AFTER) -> list[str]:
    """Ends KILLED, with its last heartbeat as its end time, every RUNNING
    run of the store whose writer is dead: what a store that `mlflow ui`
    reads as it is needs after a SIGKILL (kivrel-sync does this itself). A
    writer judged by its heartbeat is looked at twice, a few seconds apart
    (this call then waits that long). Returns the run folders it ended."""
    return _end_dead_runs(os.fsencode(logging_dir), dead_after=dead_after)

"""The running runs of a store, as a reader tells them, and the dead ones
ended. A process killed outright (SIGKILL, the out-of-memory killer, a node
that died) leaves its run RUNNING, and only its liveness files tell it from
one still training; a hung one (stuck in a collective, a deadlocked data
loader) beats on and logs nothing. The judgement is the C++ library's
(include/kivrel/liveness.hpp): a writer of this host, boot and pid
namespace is gone when its pid is not there, or is another process's; any
other (another host, a container in another pid namespace) is dead once its
heartbeat stopped for `dead_after` seconds as this process's clock measures
it, looked at twice. A live writer that logged nothing for longer than its
run's rhythm allows (five times its longest gap, and at least two minutes;
`stall_after` fixes the bound) is stalled."""

import os
import typing

from kivrel._native import end_dead_runs as _end_dead_runs
from kivrel._native import running_runs as _running_runs

DEAD_AFTER = 120.0


class RunningRun(typing.NamedTuple):
    run_dir: str
    run_id: str
    run_name: str
    state: 'typing.Literal["alive", "stalled", "dead"]'
    stalled_since: int | None  # ms: when a stalled run last logged
    stalled_rank: int | None  # the rank that stopped, where each rank logs its own series
    why: str  # the judgement, in words


def running_runs(logging_dir: "str | os.PathLike[str]" = "mlruns", dead_after: float = DEAD_AFTER,
                 stall_after: float = 0.0) -> list[RunningRun]:
    """Every RUNNING run of the store, told alive, stalled or dead, changing
    nothing. A writer that only a second look can tell dead is looked at
    again a few seconds later (this call then waits that long)."""
    return [RunningRun(run_dir, run_id, run_name, judged.state, judged.stalled_since_ms, judged.stalled_rank,
                       judged.why)
            for run_dir, run_id, run_name, judged in _running_runs(os.fsencode(logging_dir), dead_after=dead_after,
                                                                   stall_after=stall_after)]


def end_dead_runs(logging_dir: "str | os.PathLike[str]" = "mlruns", dead_after: float = DEAD_AFTER) -> list[str]:
    """Ends KILLED, with its last heartbeat as its end time, every RUNNING
    run of the store whose writer is provably dead (a process of this host,
    boot and pid namespace that is gone): what a store that `mlflow ui`
    reads as it is needs after a SIGKILL. A writer that only its heartbeat
    tells dead (another host, another pid namespace) may be cut off for a
    while and come back: its run stays RUNNING in the store (running_runs()
    tells it dead; kivrel-sync shows it KILLED in its target). Returns the
    run folders it ended."""
    return _end_dead_runs(os.fsencode(logging_dir), dead_after=dead_after)

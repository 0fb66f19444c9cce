"""Runs whose writer is gone: a process killed outright (SIGKILL, the
out-of-memory killer, a node that died) leaves its run RUNNING, and only its
liveness file tells it from one still training: the writer's host, boot,
pid and the pid's start time, and a heartbeat (the file's time) renewed
every few seconds while it lives.

Gone means, for a writer on this host: its pid is not there, or is another
process's (its start time differs), or the host booted since. For a writer
on another host: no heartbeat for `dead_after` seconds (10 minutes by
default). Only a writer provably gone (on this host) has its run's
meta.yaml changed, to KILLED with the last heartbeat as its end time."""

import os
import socket
import time
from dataclasses import dataclass
from pathlib import Path

from kivrel._native import end_run_in_store

DEAD_AFTER = 600.0
RUNNING = 1


@dataclass(frozen=True)
class Writer:
    host: str
    boot_id: str
    pid: int
    process_start: int
    attempt: int
    heartbeat_ms: int  # the liveness file's time


def read_writer(run_dir: "str | os.PathLike[str]") -> Writer | None:
    """The run's writer, from <run>/.kivrel/writer; None without one."""
    path = Path(run_dir) / ".kivrel" / "writer"
    try:
        fields = dict(line.split(": ", 1) for line in path.read_text().splitlines() if ": " in line)
        return Writer(fields["host"], fields["boot_id"], int(fields["pid"]), int(fields["process_start"]),
                      int(fields.get("attempt", "1")), int(path.stat().st_mtime * 1000))
    except (OSError, KeyError, ValueError):
        return None


def _boot_id() -> str:
    try:
        return Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    except OSError:
        return ""


def _process_start(pid: int) -> int | None:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def writer_state(writer: Writer, now_ms: int | None = None, dead_after: float = DEAD_AFTER) -> str:
    """"alive", "gone" (provably: a writer of this host) or "silent" (of
    another host, no heartbeat for dead_after seconds)."""
    if writer.host == socket.gethostname():
        if writer.boot_id != _boot_id() or _process_start(writer.pid) != writer.process_start:
            return "gone"
        return "alive"
    now_ms = int(time.time() * 1000) if now_ms is None else now_ms
    return "silent" if now_ms - writer.heartbeat_ms > dead_after * 1000 else "alive"


def end_dead_runs(logging_dir: "str | os.PathLike[str]" = "mlruns") -> list[str]:
    """Ends KILLED, with its last heartbeat as its end time, every RUNNING
    run of the store whose writer was on this host and is gone: what a
    store that `mlflow ui` reads as it is needs after a SIGKILL (kivrel-sync
    does this itself). Returns the run folders it ended."""
    ended = []
    for meta in sorted(Path(logging_dir).glob("*/*/meta.yaml")):
        run_dir = meta.parent
        writer = read_writer(run_dir)
        if writer is None or not _is_running(meta) or writer_state(writer) != "gone":
            continue
        end_run_in_store(os.fsencode(run_dir), "KILLED", writer.heartbeat_ms)
        ended.append(str(run_dir))
    return ended


def _is_running(meta: Path) -> bool:
    try:
        return any(line.strip() == f"status: {RUNNING}" for line in meta.read_text().splitlines())
    except OSError:
        return False

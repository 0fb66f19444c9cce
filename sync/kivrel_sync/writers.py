"""The judgement of a store's RUNNING runs' writers, look after look: the
library's (judge_writer), which tells a writer alive, stalled or dead and
measures a silence by this reader's own clock from the look that first
saw the heartbeat as it is. What a reader saw is kept between its looks: in
memory by a reader kept from round to round (a watch), and, for a writer
whose heartbeat is old or in the future by this reader's clock (which a
single look can't judge), in the run's <run>/.kivrel/seen, one line per
reader host, so that one-shot syncs a while apart judge it as a correct
clock would. Nothing else of the store is written."""

import os
import socket
import threading
import time
from dataclasses import dataclass

from kivrel_sync._native import judge_writer, open_below, read_writer
from kivrel_sync.problems import Problem

SEEN_MOST = 64 * 1024


@dataclass(frozen=True)
class LivenessRules:
    """How a run's writer is judged."""

    dead_after: float = 120.0  # seconds without a heartbeat, by this reader's clock
    end_in_store: bool = False  # a writer that is provably gone: its run ended KILLED in the store too
    stall_after: float = 0.0  # seconds a live writer may log nothing; 0: from its own rhythm


def writer_verdict(fingerprint: tuple) -> tuple:
    """The judgement of the run's writer in its fingerprint: ("alive",),
    ("dead", last heartbeat ms, provable), ("stalled", since ms, rank or None)."""
    return fingerprint[2] if len(fingerprint) > 2 else ("alive",)


class Heartbeats:
    """What a reader saw of its runs' writers, and the writer files to look
    at again before a silence by their file's time alone makes a writer dead
    (a live writer whose clock lags beats meanwhile)."""

    def __init__(self, clock=lambda: time.time_ns() // 1_000_000, host: str | None = None):
        self._clock = clock
        self._host = host or socket.gethostname()
        self._seen: dict[str, tuple[int, int]] = {}
        self.look_again: dict[str, int] = {}  # run folder -> ms to wait before the second look
        self.files: dict[str, object] = {}  # run folder -> the writer file judged dead
        self.problems: dict[str, Problem] = {}  # run folder -> its writer file that is no writer file

    def judge(self, path: str, rules: LivenessRules, trusted: int) -> tuple:
        """The verdict of the writer of the run in folder `path` (writer_verdict)."""
        file = read_writer(os.fsencode(path), trusted)
        if file is None:
            return ("alive",)  # gone meanwhile: the run ended, and its meta.yaml says so
        now = self._clock()
        before = self._seen.get(path) or self._kept(path, trusted)
        judged = judge_writer(file, dead_after=rules.dead_after, stall_after=rules.stall_after, seen=before,
                              now_ms=now)
        self._seen[path] = judged.seen
        if rules.end_in_store and not judged.by_pid and judged.state != "dead" \
                and (judged.look_again or file.heartbeat_ms > now) and before != judged.seen:
            self._keep(path, judged.seen, trusted)
        if file.complete:
            self.problems.pop(path, None)
        else:
            self.problems[path] = Problem(os.path.join(path, ".kivrel", "writer"), file.problem)
        self.look_again.pop(path, None)
        if judged.look_again:
            self.look_again[path] = judged.look_again_after_ms
        self.files.pop(path, None)
        if judged.state == "dead":
            self.files[path] = file
            return ("dead", judged.last_heartbeat_ms, judged.by_pid)
        if judged.state == "stalled":
            return ("stalled", judged.stalled_since_ms, judged.stalled_rank)
        return ("alive",)

    def _kept(self, path: str, trusted: int) -> tuple[int, int] | None:
        """What this reader host saw at its last look, kept in the run."""
        try:
            fd = open_below(os.fsencode(os.path.join(path, ".kivrel", "seen")), trusted)
        except OSError:
            return None
        try:
            text = os.pread(fd, SEEN_MOST, 0).decode("utf-8", "replace")
        except OSError:
            return None
        finally:
            os.close(fd)
        for line in text.splitlines():
            host, _, rest = line.partition("\t")
            fields = rest.split("\t")
            if host == self._host and len(fields) == 2 and all(f.isdigit() and len(f) < 20 for f in fields):
                return int(fields[0]), int(fields[1])
        return None

    def _keep(self, path: str, seen: tuple[int, int], trusted: int) -> None:
        """The look kept for the next one-shot sync, written below the run's
        .kivrel folder opened without following a link (a store this reader
        can't write is judged look by look, as before)."""
        try:
            folder = open_below(os.fsencode(os.path.join(path, ".kivrel")), trusted)
        except OSError:
            return
        temporary = f".seen.{os.getpid()}.{threading.get_ident()}.kivrel-sync.tmp"
        try:
            try:
                fd = os.open("seen", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
                try:
                    text = os.pread(fd, SEEN_MOST, 0).decode("utf-8", "replace")
                finally:
                    os.close(fd)
            except OSError:
                text = ""
            lines = [line for line in text.splitlines() if not line.startswith(self._host + "\t")][:100]
            lines.append(f"{self._host}\t{seen[0]}\t{seen[1]}")
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666, dir_fd=folder)
            try:
                os.write(fd, ("\n".join(lines) + "\n").encode())
            finally:
                os.close(fd)
            os.replace(temporary, "seen", src_dir_fd=folder, dst_dir_fd=folder)
        except OSError:
            try:
                os.unlink(temporary, dir_fd=folder)
            except OSError:
                pass
        finally:
            os.close(folder)

    def forget_all_but(self, paths: set[str]) -> None:
        for known in (self._seen, self.look_again, self.files, self.problems):
            for path in [p for p in known if p not in paths]:
                del known[path]

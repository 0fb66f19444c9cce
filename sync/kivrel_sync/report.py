"""What a sync tells: warnings, the summary of a round, the one error line,
each handed to the Reporter's `out` (the command's prints them on its
standard streams; the engine's own, for a program that calls it, keeps
them to itself). Every line goes through the scrubber, so no credential is
ever shown.

While watching, a problem that stays the same is told when it first
appears, and again only once it has gone and come back (or changed); a
round that sent nothing and found nothing new prints nothing."""

import os
import sys
from collections.abc import Callable
from dataclasses import dataclass, field

from kivrel_sync.counts import Counts
from kivrel_sync.redaction import Scrubber
from kivrel_sync.problems import Problem

PROG = "kivrel-sync"


_CONTROL = {c: f"\\x{c:02x}" for c in range(32)} | {0x7F: "\\x7f", 0x0A: "\\n", 0x09: "\\t", 0x0D: "\\r"}


def shown_path(path: str) -> str:
    """A path as the user can read it, on one line: bytes that are not
    UTF-8 as \\xNN, control characters (a line feed in a file's name) as
    \\n, \\t or \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace").translate(_CONTROL)


def to_standard_streams(text: str, error: bool) -> None:
    """A line on standard error (`error`) or output, as the command tells it."""
    stream = sys.stderr if error else sys.stdout
    # A closed standard stream (2>&-) must not end a sync that is going well.
    if stream is None:
        return
    try:
        print(text, file=stream, flush=True)
    except (OSError, ValueError):
        pass


@dataclass
class Reporter:
    scrub: Scrubber
    # Where each line goes, and whether it is an error's; None keeps them
    # (a sync called as a library tells through its result).
    out: Callable[[str, bool], None] | None = None
    watching: bool = False
    # How a caller words an error's hint (SyncError.hint): the command names
    # its flags; a program that calls the engine has none to name.
    hints: dict[str, str] = field(default_factory=dict)
    _told: set[tuple[str, str]] = field(default_factory=set)  # problems standing as of the last round
    _outage: str | None = None
    problems_told: int = 0

    def say(self, line: str, error: bool = True) -> None:
        if self.out is not None:
            self.out(self.scrub(line), error)

    def warn(self, message: str) -> None:
        self.say(f"{PROG}: warning: {message}")

    def error(self, message: str) -> None:
        self.say(f"{PROG}: error: {message}")

    def problems(self, problems: list[Problem]) -> bool:
        """Tells the problems of a round (while watching, the new ones);
        whether any was told."""
        standing = {(p.path, p.reason) for p in problems}
        new = [p for p in dict.fromkeys((p.path, p.reason) for p in problems) if not self.watching or p not in self._told]
        self._told = standing
        for path, reason in new:
            self.warn(f"{shown_path(path)}: {reason}")
        self.problems_told += len(new)
        return bool(new)

    def text_of(self, error: Exception) -> str:
        """An error's line, with its hint where the caller words it."""
        hint = self.hints.get(getattr(error, "hint", None) or "")
        return f"{error} ({hint})" if hint else str(error)

    def outage(self, error: Exception, delay: float) -> None:
        """An outage while watching: told when it starts or changes."""
        message = self.text_of(error)
        if message != self._outage:
            self.warn(f"{message}; trying again in {delay:g} s, then less often, until it answers")
        self._outage = message

    def recovered(self) -> None:
        if self._outage is not None:
            self.say(f"{PROG}: the target answers again")
        self._outage = None

    def summary(self, counts: Counts, problems: int, stopped: bool, store: str, shown: str, dry_run: bool,
                elapsed: float) -> None:
        would = dry_run
        lines = [
            f"{PROG}: {store} -> {shown}{' (dry run)' if dry_run else ''}, {elapsed:.1f} s",
            f"  experiments: {counts.experiments:,} ({counts.experiments_created:,} "
            f"{'to create' if would else 'created'})",
            f"  runs: {counts.runs_created:,} {'to create' if would else 'created'}, "
            f"{counts.runs_updated:,} {'to update' if would else 'updated'}, "
            f"{counts.runs_deleted:,} {'to delete' if would else 'deleted'}, {counts.runs_unchanged:,} unchanged",
            f"  {'would send' if would else 'sent'}: {counts.samples:,} samples, {counts.params:,} params, "
            f"{counts.tags:,} tags in {counts.writes:,} write requests",
        ]
        if counts.artifacts:
            lines.append(f"  artifacts: {counts.artifacts:,} files, {counts.artifact_bytes / 1e6:,.1f} MB "
                         f"{'to send' if would else 'sent'}")
        if counts.rewinds:
            kept = (f"; a tracking server deletes no value: the superseded ones stay beside the new "
                    f"({counts.rewinds_kept:,})" if counts.rewinds_kept else "")
            lines.append(f"  rewinds (resumes from a checkpoint): {counts.rewinds:,} "
                         f"{'to apply' if would else 'applied'}{kept}")
        if problems:
            lines.append(f"  passed over: {problems:,} items (see the warnings)")
        if stopped:
            lines.append("  stopped before the end: the next sync goes on from here")
        self.say("\n".join(lines), error=False)


def sent_so_far(counts: Counts) -> str:
    """How far a round that failed had got, for its error line."""
    if not counts.sent_anything():
        return "nothing was sent"
    return (f"{counts.samples:,} samples, {counts.params:,} params and {counts.tags:,} tags were sent before "
            "(the next sync goes on from there)")

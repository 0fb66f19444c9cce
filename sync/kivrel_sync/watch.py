"""The command's rounds: one, or with --watch one every SECONDS until
SIGINT or SIGTERM.

Stopping and failing are two things. Only a signal stops the command
(command.stop); a round that fails is a failure of that round. While
watching, an outage at any instant (before, during or between rounds) is a
warning, and the next round tries again after 1 s, then twice as long each
time, up to SECONDS; a refusal no retry mends (a login or database the
target refuses, a schema this kivrel-sync doesn't write) ends the command
at once, watching or not."""

import time

from kivrel_sync.errors import StoreError, SyncError, TargetUnavailable
from kivrel_sync.report import sent_so_far
from kivrel_sync.round import RoundFailed, SyncState, sync_round
from kivrel_sync.store import Liveness, StoreReader
from kivrel_sync.targets.opening import open_target
from kivrel_sync.target_uri import TargetUri

OUTAGES = (TargetUnavailable, StoreError)


def sync_command(command, args, uri: TargetUri, sent_from: str, progress_bar: bool, opener=open_target) -> int:
    """Runs the rounds; the exit code. `opener` makes the target from the URI."""
    report = command.report
    report.watching = command.watching
    # A dry run changes nothing, not even the store's runs whose writer is gone.
    state = SyncState(StoreReader(args.store, Liveness(args.dead_after, end_in_store=not args.dry_run)))
    target = None
    delay = 1.0
    try:
        while True:
            started = time.monotonic()
            if command.stop.is_set():
                return command.stopped_code()
            command.in_round = True
            try:
                if target is None:
                    target = opener(uri, args.timeout, args.jobs, args.dry_run, args.store)
                result = sync_round(state, target, args.jobs, command.stop, sent_from, progress_bar,
                                    artifacts=args.artifacts)
            except (RoundFailed, SyncError) as failure:
                error = failure.error if isinstance(failure, RoundFailed) else failure
                counts = failure.counts if isinstance(failure, RoundFailed) else None
                if not isinstance(error, SyncError):
                    raise error
                if command.stop.is_set():
                    return command.stopped_code()
                how_far = f" ({sent_so_far(counts)})" if counts is not None and counts.sent_anything() else ""
                if not command.watching or not isinstance(error, OUTAGES):
                    return report.fail(f"{error}{how_far}")
                command.last_round_done = False
                report.outage(str(error), delay)
                if target is not None:
                    target.close()
                target = None
                command.in_round = False
                if command.stop.wait(delay):
                    return command.stopped_code()
                delay = min(delay * 2, args.watch)
                continue
            finally:
                command.in_round = False
            delay = 1.0
            report.recovered()
            told = report.problems(result.problems)
            if not result.stopped:
                command.rounds_done += 1
                command.last_round_done = True
            if not command.watching or told or result.counts.sent_anything():
                report.summary(result.counts, len(result.problems), result.stopped, args.store, uri.shown,
                               args.dry_run, time.monotonic() - started)
            if result.stopped:
                return command.stopped_code()
            if not command.watching:
                return 1 if result.problems else 0
            if command.stop.wait(args.watch):
                return command.stopped_code()
    finally:
        if target is not None:
            target.close()

"""kivrel-sync as a library: `sync()` copies a store into a target once,
`watch()` again every few seconds until `stop` is set. Plain values in, a
SyncResult out: nothing here parses arguments, installs a signal handler,
chooses an exit code or names a command-line flag (kivrel_sync.cli does).

    from kivrel_sync.engine import SyncOptions, sync
    result = sync("mlruns", "sqlite:///mlflow.db", SyncOptions(jobs=8))
    assert result.error is None and not result.problems_told

Stopping and failing are two things. Only `stop` stops a sync; a round
that fails is a failure of that round. While watching, an outage at any
instant (before, during or between rounds) is a warning, and the next round
tries again after 1 s, then twice as long each time, up to `every`; a
refusal no retry mends (a login or database the target refuses, a schema
this kivrel-sync doesn't write) ends the watch at once."""

import os
import socket
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from kivrel_sync.counts import Counts
from kivrel_sync.errors import StoreError, SyncError, TargetUnavailable
from kivrel_sync.redaction import Scrubber
from kivrel_sync.report import Reporter
from kivrel_sync.round import RoundFailed, SyncState, sync_round
from kivrel_sync.store import LivenessRules, StoreReader
from kivrel_sync.target_uri import TargetUri, parse_target_uri
from kivrel_sync.targets.base import Target
from kivrel_sync.targets.opening import open_target

OUTAGES = (TargetUnavailable, StoreError)


@dataclass(frozen=True)
class SyncOptions:
    jobs: int = 4  # runs synced at once
    timeout: float = 30.0  # seconds to wait for the target to connect or answer a request
    dry_run: bool = False  # count what would be sent; send nothing, make nothing
    artifacts: bool = True  # the runs' files under artifacts/ too
    upload_references: bool = False  # and the files they logged by reference, sent whole (else only hashed)
    dead_after: float = 120.0  # seconds without a heartbeat (by this host's clock) after which a writer is dead
    stall_after: float = 0.0  # seconds a live writer may log nothing before it is stalled; 0: from its rhythm
    # Told of each run that changes its state in the target (it stalled, or
    # its writer died): what it returns, where not None, is a problem of the
    # run (a warning).
    on_change: Callable | None = None
    progress_bar: bool = False  # a tqdm bar of the bytes of metric files to send, on standard error
    sent_from: str | None = None  # host:store, recorded with what is sent; by default this host and the store


@dataclass
class SyncResult:
    """How a sync or a watch ended; kept up to date as rounds end, so that
    whoever can't wait for the end (a signal handler) can read it."""

    counts: Counts = field(default_factory=Counts)  # what the last round sent (or had sent when it failed)
    problems_told: int = 0  # items passed over, each told in a warning
    error: SyncError | None = None  # what ended it, where something did
    stopped: bool = False  # `stop` came before the end
    rounds_done: int = 0  # rounds that could be done to their end
    last_round_done: bool = False  # the last round to end ended whole (an outage cut none short since)


Opener = Callable[[TargetUri, float, int, bool, str], Target]


def sync(store: str, target: str | TargetUri, options: SyncOptions = SyncOptions(),
         stop: threading.Event | None = None, report: Reporter | None = None, *,
         result: SyncResult | None = None, opener: Opener = open_target) -> SyncResult:
    """One round: everything of `store` that `target` lacks, sent."""
    return _rounds(store, target, options, None, stop, report, result, opener)


def watch(store: str, target: str | TargetUri, every: float, options: SyncOptions = SyncOptions(),
          stop: threading.Event | None = None, report: Reporter | None = None, *,
          result: SyncResult | None = None, opener: Opener = open_target) -> SyncResult:
    """A round every `every` seconds until `stop` is set; outages ridden out."""
    return _rounds(store, target, options, every, stop, report, result, opener)


def _rounds(store: str, target: str | TargetUri, options: SyncOptions, every: float | None,
            stop: threading.Event | None, report: Reporter | None, result: SyncResult | None,
            opener: Opener) -> SyncResult:
    stop = stop or threading.Event()
    result = result or SyncResult()
    uri = target if isinstance(target, TargetUri) else parse_target_uri(target)
    report = report or _reporter(uri)
    report.watching = every is not None
    sent_from = options.sent_from or f"{socket.gethostname()}:{os.path.abspath(store)}"
    # A dry run changes nothing, not even the store's runs whose writer is gone.
    state = SyncState(StoreReader(store, LivenessRules(options.dead_after, end_in_store=not options.dry_run,
                                                 stall_after=options.stall_after)))
    opened: Target | None = None
    delay = 1.0
    try:
        while not stop.is_set():
            started = time.monotonic()
            try:
                if opened is None:
                    opened = _open_reading(state, lambda: opener(uri, options.timeout, options.jobs,
                                                                 options.dry_run, store))
                round_result = sync_round(state, opened, options.jobs, stop, sent_from, options.progress_bar,
                                          artifacts=options.artifacts, upload_references=options.upload_references,
                                          on_change=None if options.dry_run else options.on_change)
            except (RoundFailed, SyncError) as failure:
                if not _rides_out(failure, result, every is not None, stop):
                    break
                report.outage(result.error, delay)
                result.error = None
                if opened is not None:
                    opened.close()
                opened = None
                if stop.wait(delay):
                    break
                delay = min(delay * 2, every)
                continue
            delay = 1.0
            _tell(round_result, result, report, every is None, store, uri.shown, options.dry_run, started)
            if round_result.stopped or every is None or stop.wait(every):
                break
    finally:
        if opened is not None:
            opened.close()
    result.stopped = stop.is_set()
    return result


def _open_reading(state: SyncState, open_target: Callable[[], Target]) -> Target:
    """The target opened while the store is read for the round that
    follows (`state.read`): making a new database's schema takes seconds,
    which the parent spends waiting for MLflow's process, and a large
    store's scan takes a good part of them. What the read raises, the round
    raises, where it would have met it."""
    problems: list = []
    with ThreadPoolExecutor(1, thread_name_prefix="kivrel-sync-scan") as scanning:
        read = scanning.submit(lambda: (state.reader.read(problems), problems))
        target = open_target()
    state.read = read
    return target


def _reporter(uri: TargetUri) -> Reporter:
    """A reporter that keeps its lines: as a library, the engine tells
    through the SyncResult (a caller that wants the lines passes one with
    `out`)."""
    report = Reporter(Scrubber.from_environment())
    report.scrub.add(uri.password, uri.user)
    for secret in uri.secrets:
        report.scrub.add(secret)
    return report


def _rides_out(failure: Exception, result: SyncResult, watching: bool, stop: threading.Event) -> bool:
    """Whether the rounds go on after `failure` (an outage while watching);
    else it stands as the result's error (unless a stop came first)."""
    error = failure.error if isinstance(failure, RoundFailed) else failure
    if not isinstance(error, SyncError):
        raise error
    result.counts = failure.counts if isinstance(failure, RoundFailed) else Counts()
    result.last_round_done = False
    if stop.is_set():
        return False
    result.error = error
    return watching and isinstance(error, OUTAGES)


def _tell(round_result, result: SyncResult, report: Reporter, one_shot: bool, store: str, shown: str,
          dry_run: bool, started: float) -> None:
    """A round that ended: its problems told, the result brought up to date,
    and its summary (while watching, only of a round that sent or told)."""
    report.recovered()
    told = report.problems(round_result.problems)
    result.problems_told = report.problems_told
    result.counts = round_result.counts
    if not round_result.stopped:  # a round cut short by the stop leaves the last one's word standing
        result.rounds_done += 1
        result.last_round_done = True
    if one_shot or told or round_result.counts.sent_anything():
        report.summary(round_result.counts, len(round_result.problems), round_result.stopped, store, shown, dry_run,
                       time.monotonic() - started)

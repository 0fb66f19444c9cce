"""One round of a sync: the store read (again only where it changed), the
target's state read, each experiment and run planned, and the plans sent,
several runs at once.

Exactly once, without a state of its own on disk: everything the sync knows
of its progress is in the target (kivrel_sync.progress), so a round cut
short at any instant resumes where the target stands. What a watch keeps
from round to round only saves work: which runs were synced whole, as their
files then stood, and are not looked at again until they change."""

import threading
import time
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass, field

from kivrel_sync.apply import Applier, Halt, Parents, RunResult, Tails, Task, apply_experiments, create_runs
from kivrel_sync.counts import Counts
from kivrel_sync.errors import Stopped
from kivrel_sync.plan import active_winner, by_source, pending_bytes, plan_experiment, synced_as_it_is
from kivrel_sync.problems import Problem
from kivrel_sync.store import ENDED, SCAN_THREADS, RunFolder, StoreExperiment, StoreReader, is_settled
from kivrel_sync.targets.base import Target, TargetRun

# Below this many changed runs in an experiment, the target is asked about
# them by name; above, for all of the experiment's synced runs at once.
ASK_BY_NAME = 50


@dataclass
class SyncState:
    """What a watch keeps from round to round."""

    reader: StoreReader
    tails: Tails = field(default_factory=Tails)
    settled: dict[str, tuple] = field(default_factory=dict)  # run folder -> fingerprint when synced whole
    # The store read for the next round (its experiments and the problems
    # met), where it was read while the target was opened.
    read: "Future | None" = None


@dataclass
class RoundResult:
    counts: Counts
    problems: list[Problem]
    stopped: bool = False  # a signal came before every run was done


class RoundFailed(Exception):
    """The round ended early; `counts` says what it had sent."""

    def __init__(self, error: Exception, counts: Counts):
        super().__init__(str(error))
        self.error, self.counts = error, counts


def sync_round(state: SyncState, target: Target, jobs: int, stop: threading.Event, sent_from: str,
               progress_bar: bool = False, artifacts: bool = True, on_change=None,
               upload_references: bool = False) -> RoundResult:
    """Raises RoundFailed (wrapping the SyncError) when the round can't go
    on; a stop (`stop` set by SIGINT/SIGTERM) ends it after the batches in
    flight."""
    result = RoundResult(Counts(), [])
    bar = None
    try:
        try:
            changed, where = _plan_experiments(state, target, result.counts, result.problems, stop)
        except Stopped:
            result.stopped = True
            return result
        except Exception as error:
            raise RoundFailed(error, result.counts) from error
        progress = lambda n: None  # noqa: E731
        if progress_bar and changed:
            from tqdm import tqdm

            bar = tqdm(total=0, unit="B", unit_scale=True, desc="metrics", leave=False)
            progress = bar.update
        halt = Halt(stop, threading.Event())
        made_early: dict = {}  # parents made for their children in other experiments, by store run id
        # A part's runs are told once the next part is read and made: its
        # last writes are committed meanwhile (docs/design.md, "Writes ahead
        # of their commit").
        landing: SentPart | None = None
        try:
            for experiment in changed:
                for start in range(0, len(experiment.folders), RUNS_AT_ONCE):
                    part = experiment.folders[start:start + RUNS_AT_ONCE]
                    try:
                        if stop.is_set():
                            raise Stopped
                        tasks, reads_wait = _run_tasks(state, target, experiment, part, result, artifacts,
                                                       upload_references, stop)
                        create_runs(target, tasks, result.counts, stop, made_early)
                    except Stopped:
                        result.stopped = True
                        return result
                    except Exception as error:
                        raise RoundFailed(error, result.counts) from error
                    if landing is not None:
                        landing.tell()
                        landing = None  # its runs are let go before the next part's are read
                    if bar is not None:
                        bar.total += sum(pending_bytes(t.run, t.candidates) for t in tasks)
                        bar.refresh()
                    landing = _send_part(state, target, jobs, halt, sent_from, progress, tasks, result,
                                         Parents(target, tasks, where, result.counts, made_early), artifacts,
                                         on_change, upload_references, reads_wait)
                    if result.stopped:
                        return result
        finally:
            if landing is not None:  # the part's outcomes are told, whatever ended the round
                landing.tell()
    finally:
        if bar is not None:
            bar.close()
    return result


# Runs read, made and sent at a time: a round holds twice this many runs in
# memory (a part being told while the next is read), whatever the size of
# the store. Parts of 2,000 took a first sync of 30,000 runs to 310 MB at
# its peak, of 1,000 to 293 MB, in the same time.
RUNS_AT_ONCE = 1_000


@dataclass
class ChangedExperiment:
    """An experiment's runs that changed since they were last synced whole,
    with what the target held of them when the round began."""

    store: StoreExperiment
    experiment_id: str
    folders: list[RunFolder]
    found: dict[str, list[TargetRun]]  # by source run id; with the target's summaries, their summaries


def _plan_experiments(state: SyncState, target: Target, counts: Counts, problems: list[Problem],
                      stop: threading.Event) -> tuple[list[ChangedExperiment], dict[str, tuple[str, RunFolder]]]:
    """The store read, its experiments planned and made or tagged, and the
    runs of each that changed, with what the target holds of them; and where
    each store run goes (its target experiment and its folder), for a child
    run's parent in another experiment."""
    if state.read is not None:
        read, state.read = state.read, None
        experiments, met = read.result()
        problems += met
    else:
        experiments = state.reader.read(problems)
    listing = target.experiments()
    plans = [plan_experiment(experiment, listing) for experiment in experiments]
    for plan in plans:
        problems += plan.problems
    experiment_ids = apply_experiments([plan for plan in plans if not plan.skip], target, counts, problems, stop)
    changed = []
    for experiment in experiments:
        if stop.is_set():
            raise Stopped
        experiment_id = experiment_ids.get(experiment.path)
        # Runs synced whole by an earlier round of this watch, as their files
        # then stood, are not looked at again.
        folders = [f for f in experiment.folders if state.settled.get(f.path) != f.fingerprint]
        # In the order they were written, as near as the scan tells: samples
        # logged at about the same time then go into the database together,
        # and a commit adds to a few places of MLflow's indexes (which begin
        # with the key and the time) rather than to pages all over them.
        folders.sort(key=lambda folder: (folder.newest_ns, folder.path))
        if experiment_id is None or not folders:
            continue
        by_name = len(folders) <= ASK_BY_NAME and len(folders) < len(experiment.folders)
        found = by_source(target.synced_runs(experiment_id, [f.run_id for f in folders] if by_name else None,
                                              summary=target.traits.has_summaries))
        changed.append(ChangedExperiment(experiment, experiment_id, folders, found))
    where = {folder.run_id: (experiment_ids[experiment.path], folder) for experiment in experiments
             if experiment.path in experiment_ids for folder in experiment.folders}
    return changed, where


def _run_tasks(state: SyncState, target: Target, experiment: ChangedExperiment, folders: list[RunFolder],
               result: RoundResult, artifacts: bool, upload_references: bool = False,
               stop: threading.Event | None = None) -> tuple[list[Task], bool]:
    """The runs of `folders` that the target does not hold as they stand,
    read, and whether their reading waited on the file system; raises
    Stopped once `stop` is set."""
    to_look_at = []
    for folder in folders:
        if is_settled(folder.fingerprint) and synced_as_it_is(folder.fingerprint, experiment.found.get(folder.run_id, []),
                                                              artifacts, upload_references):
            # The target's run records that it holds the run as its files
            # stand now: nothing is opened, nothing sent.
            state.settled[folder.path] = folder.fingerprint
            held = active_winner(experiment.found.get(folder.run_id, []))
            state.reader.synced_whole(folder.path, folder.fingerprint, held is not None and held.status in ENDED)
            result.counts.add(runs_unchanged=1)
        else:
            to_look_at.append(folder)
    found = experiment.found
    if target.traits.has_summaries and to_look_at:  # the whole state of those that need a look
        found = by_source(target.synced_runs(experiment.experiment_id, [f.run_id for f in to_look_at]))
    tasks = []
    runs, reads_wait = _read_runs(state.reader, to_look_at, stop)
    for folder, run in zip(to_look_at, runs):
        if run is None:
            continue
        result.problems += run.problems
        if run.status:  # a meta.yaml that can't be read has only its problem to tell
            tasks.append(Task(experiment.experiment_id, run, found.get(folder.run_id, [])))
    tasks.sort(key=lambda task: (task.run.start_time or 0, task.run.path))  # as the folders are, above
    return tasks, reads_wait


# Runs read one after another first, to learn whether reading waits on the
# file system or works in Python; the rest, their files read ahead this many
# at a time.
PROBE_RUNS = 16
AHEAD_RUNS = 128


def _read_runs(reader: StoreReader, folders: list[RunFolder],
               stop: threading.Event | None = None) -> tuple[list, bool]:
    """The runs of `folders`, read, and whether reading them waited on the
    file system. A run's read is a hundred-odd system
    calls (in one native call) and its parsing in Python: on a local disk
    threads would only contend for the GIL (when the walk was Python's, a
    first sync of 2,000 runs took 10.3 s on 8 of them, 6.3 s on one); on a
    cluster file system each call is a round trip, and 8 at once took 300
    runs from 32 s to 5 s. So a few are read in turn, and where they spent
    most of their time waiting, the rest are parsed 8 at once. Either way
    the rest's files are read ahead, AHEAD_RUNS at a time, on native threads
    that don't hold the GIL: on one, a sweep's 10,000 runs took 1.4 s of
    system calls."""
    def run(folder: RunFolder, ahead: dict | None = None):
        if stop is not None and stop.is_set():  # on a cluster file system a part's read takes long
            raise Stopped
        return reader.run(folder, ahead)

    wall, cpu = time.perf_counter(), time.thread_time()
    read = [run(folder) for folder in folders[:PROBE_RUNS]]
    waited = time.perf_counter() - wall > 2 * (time.thread_time() - cpu)
    rest = folders[PROBE_RUNS:]
    pool = ThreadPoolExecutor(SCAN_THREADS) if waited and len(rest) >= 2 else None
    try:
        for start in range(0, len(rest), AHEAD_RUNS):
            chunk = rest[start:start + AHEAD_RUNS]
            if stop is not None and stop.is_set():
                raise Stopped
            ahead = reader.read_ahead(chunk)
            read += pool.map(lambda folder: run(folder, ahead), chunk) if pool else [run(f, ahead) for f in chunk]
    finally:
        if pool is not None:
            pool.shutdown()
    return read, waited


class _Outcomes:
    """What a run's sync returns; None where it raised, told as the round
    wants: a stop ends the round after the work in flight, a failure
    cancels the other runs and is the round's (`failure`, the first)."""

    def __init__(self, halt: Halt, result: RoundResult, state: SyncState):
        self.halt, self.result, self.state = halt, result, state
        self.failure: Exception | None = None

    def __call__(self, task: Task, get) -> RunResult | None:
        try:
            return get()
        except Stopped:
            if not self.halt.cancel.is_set():
                self.result.stopped = True
        except Exception as error:
            self.halt.cancel.set()  # the other runs finish the batch in flight and end
            self.failure = self.failure or error
        self.state.settled.pop(task.run.path, None)
        return None


@dataclass
class SentPart:
    """A part's runs, sent: their outcomes told (`tell`) once their last
    writes, sent ahead of their commit, have landed."""

    state: SyncState
    applier: Applier
    result: RoundResult
    sent: list[tuple[Task, RunResult | None]]
    outcome_of: _Outcomes
    told: bool = False

    def tell(self) -> None:
        """Counts each run's outcome into the round's result, once (a part
        whose telling failed is not told again where the round ends); raises
        RoundFailed where a run's sync failed."""
        if self.told:
            return
        self.told = True
        state, result, outcome_of = self.state, self.result, self.outcome_of
        for task, outcome in self.sent:
            if outcome is not None:
                outcome = outcome_of(task, lambda: self.applier.settle(task.experiment_id, task.run, outcome))
            if outcome is None:
                continue
            result.problems += outcome.problems
            result.counts.add(**{f"runs_{outcome.outcome}": 1})
            if outcome.settled and not task.run.problems and is_settled(task.run.fingerprint):
                state.settled[task.run.path] = task.run.fingerprint
                # Not read again until it changes; where it ended, sealed.
                state.reader.synced_whole(task.run.path, task.run.fingerprint, task.run.status in ENDED)
            else:
                state.settled.pop(task.run.path, None)
        failure = outcome_of.failure
        if failure is not None:
            raise RoundFailed(failure, result.counts) from failure


def _send_part(state: SyncState, target: Target, jobs: int, halt: Halt, sent_from: str, progress,
               tasks: list[Task], result: RoundResult, parents: Parents, artifacts: bool, on_change=None,
               upload_references: bool = False, reads_wait: bool = True) -> "SentPart | None":
    """The tasks' runs synced, `jobs` at once; their outcomes told by the
    SentPart returned, or at once (None) where the part failed or was
    stopped, which ends the round. A run's planning and reading
    is Python's work and holds the GIL: where nothing of it waits (the
    store's files answer at once, and the writes go ahead of their commit),
    threads would only take turns for the GIL, and each turn costs: a
    sweep's 10,000 runs took 4.2 s of one thread, 11 s of four. So the
    round takes one thread where neither waits (`reads_wait`: as the
    reading of the runs found, _read_runs), and a thread a job where the
    files are slow to answer (a cluster's file system) or where each write
    waits (a server's requests)."""
    ahead = target.traits.writes_ahead
    workers = jobs if reads_wait or not ahead else 1
    applier = Applier(target, result.counts, halt, state.tails, sent_from, progress, parents, artifacts,
                      **({"on_change": on_change} if on_change is not None else {}),
                      upload_references=upload_references)
    outcome_of = _Outcomes(halt, result, state)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(applier.sync_run, task.experiment_id, task.run, task.candidates, task.created, ahead)
                   for task in tasks]
        # Waited for together, not one by one: a thread woken at every run
        # takes the GIL from the one at work each time.
        done, _ = wait(futures, return_when=FIRST_EXCEPTION)
        if any(future.exception() is not None and not isinstance(future.exception(), Stopped) for future in done):
            halt.cancel.set()
        wait(futures)
    part = SentPart(state, applier, result, [(task, outcome_of(task, future.result))
                                             for task, future in zip(tasks, futures)], outcome_of)
    if ahead:
        # Nobody waits for the part's last writes until the next part is
        # read: they are committed meanwhile, not held for more to join them.
        target.flush()
    if outcome_of.failure is not None or result.stopped:
        part.tell()  # the round ends here
        return None
    return part

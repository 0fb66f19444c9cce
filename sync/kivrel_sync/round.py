"""One round of a sync: the store read (again only where it changed), the
target's state read, each experiment and run planned, and the plans sent,
several runs at once.

Exactly once, without a state of its own on disk: everything the sync knows
of its progress is in the target (kivrel_sync.progress), so a round cut
short at any instant resumes where the target stands. What a watch keeps
from round to round only saves work: which runs were synced whole, as their
files then stood, and are not looked at again until they change."""

import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from kivrel_sync.apply import Applier, Halt, Tails, apply_experiments
from kivrel_sync.counts import Counts
from kivrel_sync.errors import ItemRefused, Stopped
from kivrel_sync.plan import active_winner, plan_experiment
from kivrel_sync.progress import SOURCE_RUN_TAG, STORE_STATE_TAG, Offset, metric_id, offset_record, store_state
from kivrel_sync.problems import Problem
from kivrel_sync.store import RunFolder, StoreExperiment, StoreReader, StoreRun, is_settled
from kivrel_sync.targets.base import NewRun, Target, TargetRun

# Below this many changed runs in an experiment, the target is asked about
# them by name; above, for all of the experiment's synced runs at once.
ASK_BY_NAME = 50


@dataclass
class SyncState:
    """What a watch keeps from round to round."""

    reader: StoreReader
    tails: Tails = field(default_factory=Tails)
    settled: dict[str, tuple] = field(default_factory=dict)  # run folder -> fingerprint when synced whole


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


@dataclass
class Task:
    experiment_id: str
    run: StoreRun
    candidates: list[TargetRun]
    created: bool = False  # its target run was made for it this round


def sync_round(state: SyncState, target: Target, jobs: int, stop: threading.Event, sent_from: str,
               progress_bar: bool = False, artifacts: bool = True) -> RoundResult:
    """Raises RoundFailed (wrapping the SyncError) when the round can't go
    on; a stop (`stop` set by SIGINT/SIGTERM) ends it after the batches in
    flight."""
    result = RoundResult(Counts(), [])
    bar = None
    try:
        try:
            changed = _plan_experiments(state, target, result.counts, result.problems, stop)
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
        for experiment in changed:
            for start in range(0, len(experiment.folders), RUNS_AT_ONCE):
                part = experiment.folders[start:start + RUNS_AT_ONCE]
                try:
                    if stop.is_set():
                        raise Stopped
                    tasks = _run_tasks(state, target, experiment, part, result)
                    _create_runs(target, tasks, result.counts, stop)
                except Stopped:
                    result.stopped = True
                    return result
                except Exception as error:
                    raise RoundFailed(error, result.counts) from error
                if bar is not None:
                    bar.total += _pending_bytes(tasks)
                    bar.refresh()
                _execute(state, target, jobs, halt, sent_from, progress, tasks, result, Parents(target, tasks),
                         artifacts)
                if result.stopped:
                    return result
    finally:
        if bar is not None:
            bar.close()
    return result


# Runs read, made and sent at a time: a round holds this many runs in
# memory, whatever the size of the store.
RUNS_AT_ONCE = 2_000


@dataclass
class ChangedExperiment:
    """An experiment's runs that changed since they were last synced whole,
    with what the target held of them when the round began."""

    store: StoreExperiment
    experiment_id: str
    folders: list[RunFolder]
    found: dict[str, list[TargetRun]]  # by source run id; with the target's summaries, their summaries


def _plan_experiments(state: SyncState, target: Target, counts: Counts, problems: list[Problem],
                      stop: threading.Event) -> list[ChangedExperiment]:
    """The store read, its experiments planned and made or tagged, and the
    runs of each that changed, with what the target holds of them."""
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
        if experiment_id is None or not folders:
            continue
        by_name = len(folders) <= ASK_BY_NAME and len(folders) < len(experiment.folders)
        found = _by_source(target.synced_runs(experiment_id, [f.run_id for f in folders] if by_name else None,
                                              summary=target.traits.has_summaries))
        changed.append(ChangedExperiment(experiment, experiment_id, folders, found))
    return changed


def _run_tasks(state: SyncState, target: Target, experiment: ChangedExperiment, folders: list[RunFolder],
               result: RoundResult) -> list[Task]:
    """The runs of `folders` that the target does not hold as they stand, read."""
    to_look_at = []
    for folder in folders:
        if is_settled(folder.fingerprint) and _synced_as_it_is(folder, experiment.found.get(folder.run_id, [])):
            # The target's run records that it holds the run as its files
            # stand now: nothing is opened, nothing sent.
            state.settled[folder.path] = folder.fingerprint
            state.reader.forget(folder.path)
            result.counts.add(runs_unchanged=1)
        else:
            to_look_at.append(folder)
    found = experiment.found
    if target.traits.has_summaries and to_look_at:  # the whole state of those that need a look
        found = _by_source(target.synced_runs(experiment.experiment_id, [f.run_id for f in to_look_at]))
    tasks = []
    for folder in to_look_at:
        run = state.reader.run(folder)
        if run is None:
            continue
        result.problems += run.problems
        if run.status:  # a meta.yaml that can't be read has only its problem to tell
            tasks.append(Task(experiment.experiment_id, run, found.get(folder.run_id, [])))
    return tasks


def _by_source(runs: list[TargetRun]) -> dict[str, list[TargetRun]]:
    found: dict[str, list[TargetRun]] = {}
    for synced in runs:
        found.setdefault(synced.tags.get(SOURCE_RUN_TAG, ""), []).append(synced)
    return found


def _synced_as_it_is(folder: RunFolder, candidates: list[TargetRun]) -> bool:
    active = [r for r in candidates if r.stage == "active"]
    return len(active) == 1 and active[0].tags.get(STORE_STATE_TAG) == store_state(folder.fingerprint)


# Runs made in one go: into a database, one transaction.
CREATE_BATCH = 500


def _create_runs(target: Target, tasks: list[Task], counts: Counts, stop: threading.Event) -> None:
    """Makes, in as few requests as the target allows, the target runs of
    the store runs that have none, then reads back which run stands for
    each (another sync may have made one at the same time). A run the
    target refuses is left to be made alone, where its refusal is told."""
    new: dict[str, list[Task]] = {}
    for task in tasks:
        if not task.candidates and not task.run.deleted:
            new.setdefault(task.experiment_id, []).append(task)
    for experiment_id, group in new.items():
        # In order of start time, each batch's runs span a short time, which
        # a target can search by.
        group.sort(key=lambda t: (t.run.start_time is None, t.run.start_time or 0))
        for start in range(0, len(group), CREATE_BATCH):
            if stop.is_set():
                raise Stopped
            part = group[start:start + CREATE_BATCH]
            new_runs = [NewRun(t.run.run_id, t.run.name, t.run.start_time, t.run.user) for t in part]
            try:
                _, requests = target.create_runs(experiment_id, new_runs)
            except ItemRefused:
                continue
            counts.add(writes=requests)
            found: dict[str, list[TargetRun]] = {}
            times = [t.run.start_time for t in part]
            span = (min(times), max(times)) if None not in times else None
            for synced in target.synced_runs(experiment_id, [t.run.run_id for t in part], started_within=span):
                found.setdefault(synced.tags.get(SOURCE_RUN_TAG, ""), []).append(synced)
            for task in part:
                task.candidates, task.created = found.get(task.run.run_id, []), True


def _pending_bytes(tasks: list[Task]) -> int:
    total = 0
    for task in tasks:
        winner = active_winner(task.candidates)
        record = offset_record(winner.tags)[0] if winner else {}
        for key, metric in task.run.metric_files.items():
            total += max(0, metric.size - record.get(metric_id(key), Offset()).offset)
    return total


class Parents:
    """The target's run for a store run id, for a child run's
    mlflow.parentRunId: the runs of this round, else asked of the target
    (once a round for each)."""

    def __init__(self, target: Target, tasks: list[Task]):
        self._target = target
        self._known: dict[tuple[str, str], str | None] = {}
        for task in tasks:
            winner = active_winner(task.candidates)
            if winner is not None:
                self._known[(task.experiment_id, task.run.run_id)] = winner.run_id
        self._lock = threading.Lock()

    def __call__(self, experiment_id: str, source_run_id: str) -> str | None:
        key = (experiment_id, source_run_id)
        with self._lock:
            if key in self._known:
                return self._known[key]
        winner = active_winner(self._target.synced_runs(experiment_id, [source_run_id]))
        with self._lock:
            self._known[key] = winner.run_id if winner else None
        return self._known[key]


def _execute(state: SyncState, target: Target, jobs: int, halt: Halt, sent_from: str, progress,
             tasks: list[Task], result: RoundResult, parents: Parents, artifacts: bool) -> None:
    applier = Applier(target, result.counts, halt, state.tails, sent_from, progress, parents, artifacts)
    failure: Exception | None = None
    with ThreadPoolExecutor(max_workers=jobs * target.traits.runs_per_job) as pool:
        futures = [(task, pool.submit(applier.sync_run, task.experiment_id, task.run, task.candidates, task.created))
                   for task in tasks]
        for task, future in futures:
            try:
                outcome = future.result()
            except Stopped:
                if not halt.cancel.is_set():
                    result.stopped = True
                state.settled.pop(task.run.path, None)
                continue
            except Exception as error:
                halt.cancel.set()  # the other runs finish the batch in flight and end
                failure = failure or error
                state.settled.pop(task.run.path, None)
                continue
            result.problems += outcome.problems
            result.counts.add(**{f"runs_{outcome.outcome}": 1})
            if outcome.settled and not task.run.problems and is_settled(task.run.fingerprint):
                state.settled[task.run.path] = task.run.fingerprint
                state.reader.forget(task.run.path)  # not read again until it changes
            else:
                state.settled.pop(task.run.path, None)
    if failure is not None:
        raise RoundFailed(failure, result.counts) from failure

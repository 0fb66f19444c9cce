"""Sending a plan: what a run lacks, in the target's batches, each batch with
the tags that record how far its samples reach, so the record is never
ahead of the data. A run is made by making it and planning again against
what the target then holds, which is how two syncs that made a run for one
store run at once agree on which one stands."""

import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from kivrel_sync.checks import run_name_refusal
from kivrel_sync.counts import Counts
from kivrel_sync.errors import ItemRefused, RunNotActive, Stopped
from kivrel_sync.metric_lines import Read, line_digest, read_samples
from kivrel_sync.plan import ExperimentPlan, MetricPlan, RunPlan, active_winner, by_source, plan_run
from kivrel_sync.plan_rewinds import REWINDS_TAG
from kivrel_sync.artifact_sending import send_artifacts
from kivrel_sync.reference_sending import send_references
from kivrel_sync.batch import Batch, InFlight
from kivrel_sync.progress import (DELETED_TAG, INPUTS_TAG, OWN_TAG_PREFIXES, STORE_STATE_TAG, SUPERSEDED_TAG,
                                  store_state)
from kivrel_sync.problems import Problem, leave_unsynced
from kivrel_sync.store import StoreRun, is_settled
from kivrel_sync.store_files import reason_of
from kivrel_sync.targets.base import NewRun, Target, TargetExperiment, TargetRun

# A last line without its line feed that is this old is no line being
# written (both writers write a line in one call): it is reported.
UNTERMINATED_AFTER = 5.0
ATTEMPTS = 5


def apply_experiments(plans: list[ExperimentPlan], target: Target, counts: Counts, problems: list[Problem],
                      stop: threading.Event) -> dict[str, str]:
    """Each planned experiment made or tagged; the target's id of each, by
    the store experiment's folder. One the target refuses is a problem,
    and its runs are not synced."""
    ids = {}
    for plan in plans:
        if stop.is_set():
            raise Stopped
        counts.experiments += 1
        try:
            ids[plan.experiment.path] = _apply_experiment(plan, target, counts)
        except ItemRefused as refusal:
            problems.append(Problem(f"{plan.experiment.path}/meta.yaml",
                                    f"{refusal}; its {len(plan.experiment.folders)} runs are not synced"))
            counts.experiments -= 1
    return ids


def _apply_experiment(plan: ExperimentPlan, target: Target, counts: Counts) -> str:
    tags = plan.tags
    own = sum(1 for key in tags if key.startswith(OWN_TAG_PREFIXES))
    if plan.found is None:
        experiment_id, created = target.create_experiment(plan.experiment.name, tags)
        counts.add(writes=1, experiments_created=int(created), tags=len(tags) - own if created else 0)
        if created:
            return experiment_id
        # Made by another sync a moment ago: its tags may lack ours.
        found = TargetExperiment(experiment_id, plan.experiment.name, "active", {})
    else:
        found = plan.found
    if tags:
        target.set_experiment_tags(found.experiment_id, tags)
        counts.add(writes=len(tags), tags=len(tags) - own)
        found.tags.update(tags)
    return found.experiment_id


@dataclass
class Task:
    experiment_id: str
    run: StoreRun
    candidates: list[TargetRun]
    created: bool = False  # its target run was made for it this round


# Runs made in one go: into a database, one transaction.
CREATE_BATCH = 500


def create_runs(target: Target, tasks: list[Task], counts: Counts, stop: threading.Event,
                made_early: dict | None = None) -> None:
    """Makes, in as few requests as the target allows, the target runs of
    the store runs that have none, then reads back which run stands for
    each (another sync may have made one at the same time). A run the
    target refuses is left to be made alone, where its refusal is told. A
    run made earlier in the round (a parent, for its child in another
    experiment) is not made again."""
    new: dict[str, list[Task]] = {}
    for task in tasks:
        early = (made_early or {}).get(task.run.run_id)
        if not task.candidates and early is not None:
            task.candidates, task.created = [early], True
        elif not task.candidates and not task.run.deleted:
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
            times = [t.run.start_time for t in part]
            span = (min(times), max(times)) if None not in times else None
            found = by_source(target.synced_runs(experiment_id, [t.run.run_id for t in part], started_within=span))
            for task in part:
                task.candidates, task.created = found.get(task.run.run_id, []), True


class Parents:
    """The target's run for a store run id, for a child run's
    mlflow.parentRunId: the runs of this round, else asked of the target
    (once a round for each), in the experiment the parent goes to (`where`:
    store run id -> its target experiment and folder, for a parent in another
    experiment of the store). A parent of the store that has no run in the
    target yet (its experiment comes later in the round) has it made there
    and then, as its own turn would make it."""

    def __init__(self, target: Target, tasks: list[Task], where: dict | None = None, counts: Counts | None = None,
                 made_early: dict | None = None):
        self._target = target
        self._where = where or {}
        self._counts = counts or Counts()
        self._made_early = made_early if made_early is not None else {}
        self._known: dict[str, str | None] = {}
        for task in tasks:
            winner = active_winner(task.candidates)
            if winner is not None:
                self._known[task.run.run_id] = winner.run_id
        self._lock = threading.Lock()

    def __call__(self, experiment_id: str, source_run_id: str) -> str | None:
        with self._lock:
            if source_run_id in self._known:
                return self._known[source_run_id]
        parent_experiment, folder = self._where.get(source_run_id, (experiment_id, None))
        winner = active_winner(self._target.synced_runs(parent_experiment, [source_run_id]))
        if winner is None and folder is not None:
            winner = self._make(parent_experiment, folder)
        with self._lock:
            self._known[source_run_id] = winner.run_id if winner else None
        return self._known[source_run_id]

    def _make(self, experiment_id: str, folder) -> TargetRun | None:
        from kivrel_sync.store import read_run

        parent = read_run(folder.path, folder.fingerprint)
        if parent is None or parent.deleted or not parent.status:
            return None
        try:
            _, requests = self._target.create_runs(experiment_id, [NewRun(parent.run_id, parent.name,
                                                                          parent.start_time, parent.user)])
        except ItemRefused:
            return None
        self._counts.add(writes=requests)  # counted as made when its own turn comes
        winner = active_winner(self._target.synced_runs(experiment_id, [parent.run_id]))
        if winner is not None:
            with self._lock:
                self._made_early[parent.run_id] = winner
        return winner


@dataclass
class Tails:
    """Last lines without a line feed, as earlier rounds saw them: one that
    stays so across rounds is reported once."""

    seen: dict[str, tuple[int, int]] = field(default_factory=dict)
    reported: set[str] = field(default_factory=set)


@dataclass
class RunResult:
    outcome: str  # "created", "updated", "deleted" or "unchanged"
    problems: list[Problem]
    settled: bool  # all of it is in the target: nothing left for a later round
    in_flight: InFlight | None = None  # its last write, sent ahead of its commit: the result holds once it lands


class Halt:
    """When a batch may not be sent: SIGINT/SIGTERM (`stop`), or another run
    of the round failed in a way that ends the round (`cancel`)."""

    def __init__(self, stop: threading.Event, cancel: threading.Event):
        self.stop, self.cancel = stop, cancel

    def check(self) -> None:
        if self.stop.is_set() or self.cancel.is_set():
            raise Stopped


def _no_parents(experiment_id: str, source_run_id: str) -> str | None:
    return None


@dataclass(frozen=True)
class RunChange:
    """A run that changed its state in the target: it stalled, or its writer died."""

    run_id: str  # the store's
    run_dir: str
    state: str  # "stalled" or "dead"
    name: str


def _no_one_told(change: RunChange) -> str | None:
    return None


class Applier:
    def __init__(self, target: Target, counts: Counts, halt: Halt, tails: Tails, sent_from: str,
                 progress: Callable[[int], object] = lambda n: None, parents=_no_parents, artifacts: bool = True,
                 on_change: Callable[[RunChange], str | None] = _no_one_told, upload_references: bool = False):
        self.target, self.counts, self.halt, self.tails = target, counts, halt, tails
        self.sent_from = sent_from
        self.progress = progress
        self.parents = parents  # (experiment id, store run id) -> the target's id of that run
        self.artifacts = artifacts
        self.upload_references = upload_references
        self.on_change = on_change  # a run's change of state: the problem it met, where it met one

    def sync_run(self, experiment_id: str, run: StoreRun, candidates: list[TargetRun],
                 created: bool = False, ahead: bool = False) -> RunResult:
        """Plans and sends `run` (whose target run was just made, when
        `created`); raises Stopped, or what ends the round. With `ahead`, the
        run's writes may be sent ahead of their commit: its last may still
        be in flight, which `settle` waits for."""
        problems: list[Problem] = []
        for _attempt in range(ATTEMPTS):
            plan = plan_run(run, candidates, self.target.traits.keeps_empty_run_names,
                            parent_of=lambda source: self.parents(experiment_id, source), artifacts=self.artifacts,
                            upload_references=self.upload_references)
            try:
                if plan.action == "create":
                    self.halt.check()
                    self._create(experiment_id, run)
                    created = True
                elif plan.action == "restore":
                    self.halt.check()
                    self.target.restore_run(plan.target_run_id, DELETED_TAG)
                    self.counts.add(writes=2)
                else:
                    outcome, settled, in_flight = self._apply(plan, ahead)
                    problems += plan.problems
                    if created:
                        outcome = "created"
                    return RunResult(outcome, problems, settled and not leave_unsynced(plan.problems), in_flight)
            except RunNotActive:
                pass  # another sync won the race for this run and deleted ours, or a user deleted it: look again
            except ItemRefused as refusal:
                return RunResult("unchanged", problems + [Problem(run.path, str(refusal))], False)
            candidates = self.target.synced_runs(experiment_id, [run.run_id])
        problems.append(Problem(run.path, "the target's runs for it kept being deleted while it was synced"))
        return RunResult("unchanged", problems, False)

    def settle(self, experiment_id: str, run: StoreRun, result: RunResult) -> RunResult:
        """The result of sync_run once the run's last write, sent ahead, is
        committed: what sync_run returns where it waits for each write."""
        if result.in_flight is None:
            return result
        try:
            result.in_flight.land(self.counts)
        except RunNotActive:  # as in sync_run: look again, and this time wait for each write
            return self.sync_run(experiment_id, run, self.target.synced_runs(experiment_id, [run.run_id]),
                                 created=result.outcome == "created")
        except ItemRefused as refusal:
            return RunResult("unchanged", [Problem(run.path, str(refusal))], False)
        return RunResult(result.outcome, result.problems, result.settled)

    def _create(self, experiment_id: str, run: StoreRun) -> None:
        try:
            _, requests = self.target.create_runs(experiment_id, [NewRun(run.run_id, run.name, run.start_time,
                                                                         run.user)])
        except ItemRefused as refusal:
            limit = run_name_refusal(run.name)
            raise ItemRefused(f"the target refused the run {run.run_id}: {limit}" if limit else str(refusal)) \
                from refusal
        self.counts.add(writes=requests)

    def _apply(self, plan: RunPlan, ahead: bool = False) -> tuple[str, bool, InFlight | None]:
        """(outcome, settled, the write in flight) of an update, a deletion
        or nothing."""
        for loser in plan.supersede:
            self.halt.check()
            try:
                self.target.delete_run(loser, {SUPERSEDED_TAG: plan.target_run_id})
            except RunNotActive:
                pass  # another sync deleted it first
            self.counts.add(writes=2)
        if plan.action == "delete":
            self.halt.check()
            self.target.delete_run(plan.target_run_id, {DELETED_TAG: "store"})
            self.counts.add(writes=2)
            return "deleted", True, None
        if plan.action == "none":
            return "unchanged", True, None
        updated, in_flight = self._send(plan, ahead)
        return ("updated" if updated else "unchanged"), not plan.run.metric_files or self._tails_done(plan), in_flight

    def _rewind(self, plan: RunPlan) -> None:
        """The run's rewinds, applied before any sample of the attempts that
        resumed is sent: in one request with the record's entries that go
        back (into a database, one transaction that also takes the
        superseded samples out)."""
        self.halt.check()
        record = plan.offset_tags_held
        tags = record.write({name: offset.tag_value() for name, offset in plan.rewind.offsets.items()})
        tags[REWINDS_TAG] = plan.rewind.applied
        requests = self.target.rewind(plan.target_run_id, plan.rewind.cuts, sorted(tags.items()))
        kept = 0 if self.target.traits.deletes_samples else plan.rewind.count
        self.counts.add(writes=requests, rewinds=plan.rewind.count, rewinds_kept=kept)

    def _tails_done(self, plan: RunPlan) -> bool:
        return not any(metric.path in self.tails.seen for metric in plan.run.metric_files.values())

    def _send(self, plan: RunPlan, ahead: bool = False) -> tuple[bool, InFlight | None]:
        """Sends the plan's contents in batches; whether anything was sent,
        and its last write where that is still in flight."""
        if plan.rewind is not None:
            self._rewind(plan)
        batch = Batch(self, plan, ahead)
        try:
            updated = self._send_batches(plan, batch)
        except BaseException:
            try:
                batch.land()  # counted where it was committed; what ends the run is told
            except Exception:
                pass
            raise
        return updated, batch.in_flight

    def _send_batches(self, plan: RunPlan, batch: Batch) -> bool:
        if plan.inputs:
            # Before the record of them goes with the run's values: a sync cut
            # short between the two sends them again, which the target keeps once.
            self.halt.check()
            self.counts.add(writes=self.target.log_inputs(plan.target_run_id, plan.inputs))
            batch.add_own_tag(INPUTS_TAG, plan.run.inputs.digest)
        for key, value in plan.params:
            batch.add_param(key, value)
        for key, value in plan.tags:
            batch.add_tag(key, value)
        for metric in plan.metrics:
            self._stream(batch, metric)
        if plan.artifacts or plan.artifact_record_only or (plan.references is not None and plan.references.todo):
            batch.flush()  # the run's values first: an artifact may take long
        batch.land()  # the run's other writes follow it
        sent_artifacts = send_artifacts(self, plan)
        sent_artifacts = send_references(self, plan) or sent_artifacts
        if plan.untag:
            self.halt.check()
            self.counts.add(writes=self.target.delete_tags(plan.target_run_id, plan.untag))
        settled = not leave_unsynced(plan.problems) and self._tails_done(plan) and is_settled(plan.run.fingerprint)
        updated = batch.sent or batch.pending() or plan.finish is not None or sent_artifacts or bool(plan.untag) \
            or bool(plan.inputs)
        state = store_state(plan.run.fingerprint, artifacts=plan.artifacts_sent, references=plan.upload_references)
        if settled and state != plan.state_held:
            # Recorded with the run's last write: the next sync that finds the
            # files so knows that the target holds them all. Also alone, for
            # a run with nothing to send whose files were touched or copied:
            # else every later sync would read it again.
            batch.add_own_tag(STORE_STATE_TAG, state)
        batch.finish(plan.finish)
        if plan.changes:
            batch.land()
        for state in plan.changes:  # now in the target: told to whoever asked (--on-stall, --on-dead)
            problem = self.on_change(RunChange(plan.run.run_id, plan.run.path, state, plan.run.name))
            if problem:
                plan.problems.append(Problem(plan.run.path, problem, told_once=True))
        return updated

    def _stream(self, batch: "Batch", metric: MetricPlan) -> None:
        read = Read(malformed=[])
        offset_at = metric.start
        try:
            while True:
                room = batch.sample_room(metric.metric_id)
                if room == 0:
                    batch.flush()
                    room = max(1, batch.sample_room(metric.metric_id))
                samples, end, line = read_samples(metric.path, metric.key, offset_at, metric.end, read,
                                                  metric.mtime_ns, limit=room, trusted=batch.trusted)
                if line is None:
                    break
                first = metric.first_digest or (line_digest(read.first_line) if read.first_line else None)
                if samples:
                    batch.add_samples(samples, metric, end, line, first)
                else:  # malformed lines alone: the offset moves past them all the same
                    batch.move_offset(metric, end, line, first)
                offset_at = end
                if len(samples) < room:  # read to the end
                    break
        except OSError as error:
            batch.problems.append(Problem(metric.path, reason_of(error)))
        batch.progress(offset_at - metric.start)
        if read.malformed:
            shown = ", ".join(f"{at:,}" for at in read.malformed[:10]) + (" ..." if len(read.malformed) > 10 else "")
            batch.problems.append(Problem(metric.path, f"{len(read.malformed):,} torn or malformed metric line(s) "
                                                       f"passed over, at byte(s) {shown}"))
        self._note_tail(metric.path, read.unterminated, metric.end, batch.problems)

    def _note_tail(self, path: str, unterminated: int | None, size: int, problems: list[Problem]) -> None:
        if unterminated is None:
            self.tails.seen.pop(path, None)
            return
        try:
            age = time.time() - os.stat(path).st_mtime
        except OSError:
            age = 0.0
        stayed = self.tails.seen.get(path) == (unterminated, size)
        self.tails.seen[path] = (unterminated, size)
        if (stayed or age >= UNTERMINATED_AFTER) and path not in self.tails.reported:
            self.tails.reported.add(path)
            problems.append(Problem(path, f"its last line, at byte {unterminated:,}, has no line feed and stays so "
                                          "(a writer that died mid-line): not synced until it ends"))

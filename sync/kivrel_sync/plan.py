"""What the target lacks, worked out from the store and the target's state
alone: a plan per experiment and per run, which kivrel_sync.apply then
sends. Nothing here writes; the only reads are of the store (the line a
metric file holds at its synced offset).

Syncs of one store may run at once: from several login nodes of a shared
file system, under differently spelled URIs, by several users. They need no
lock, because what they plan converges:
- an experiment is found by the mark of its store experiment, else by name,
  which the target keeps unique; one that another sync made first is used;
- of the active target runs of one store run, the one with the smallest id
  stands for every sync that looks; the others are planned to be tagged
  superseded and deleted. The smallest active run is never deleted, so once
  one exists there always is one;
- into one run, two syncs send the same samples; the target keeps identical
  samples once, and the offset either leaves behind is one both agree with."""

import os
from dataclasses import dataclass, field

from kivrel_sync.checks import experiment_name_refusal, key_refusal, value_refusal
from kivrel_sync.plan_artifacts import ArtifactPlan, plan_artifacts
from kivrel_sync.reference_sending import ReferencesPlan, plan_references
from kivrel_sync.plan_metrics import MetricPlan, plan_metrics
from kivrel_sync.plan_rewinds import RewindPlan, plan_rewinds
from kivrel_sync.progress import (DELETED_TAG, INPUTS_TAG, OWN_TAG_PREFIXES, SENT_FROM_TAG, SOURCE_RUN_TAG,
                                  STORE_STATE_TAG, SUPERSEDED_TAG, ArtifactSent, Offset, artifact_record,
                                  artifact_tag_record, legacy_source_experiment_tag, metric_id, offset_record,
                                  offset_tag_record, source_experiment_tag, store_state)
from kivrel_sync.record_tags import TagRecord
from kivrel_sync.problems import Problem
from kivrel_sync.store import ENDED, StoreExperiment, StoreRun
from kivrel_sync.targets.base import TargetExperiment, TargetRun

PARENT_TAG = "mlflow.parentRunId"


@dataclass
class ExperimentPlan:
    experiment: StoreExperiment
    found: TargetExperiment | None  # None: to be made
    tags: dict[str, str]  # to set on it (its mark among them)
    problems: list[Problem] = field(default_factory=list)
    skip: bool = False  # nothing of it can be synced


def plan_experiment(experiment: StoreExperiment, listing: list[TargetExperiment]) -> ExperimentPlan:
    """Where the store experiment goes. It is found by the tag that marks
    the store experiment, so that a target experiment renamed in MLflow's UI
    keeps receiving its runs, and otherwise by name."""
    meta = os.path.join(experiment.path, "meta.yaml")
    refusal = experiment_name_refusal(experiment.name)
    if refusal:
        return ExperimentPlan(experiment, None, {}, [Problem(meta, f"{refusal}; its {len(experiment.folders)} runs "
                                                                   "are not synced")], skip=True)
    mark = source_experiment_tag(experiment.experiment_id, experiment.creation_time)
    legacy = legacy_source_experiment_tag(experiment.experiment_id)

    def marked(target: TargetExperiment) -> bool:
        # The mark holds the store experiment's name as it was first synced.
        # An integer id is every MLflow-made store's, and creation times go
        # by the second: there the name tells such stores apart. An id no
        # other store draws (a UUID) is the experiment whatever its name.
        # "1" is the mark of earlier versions.
        value = target.tags.get(mark)
        return bool(value) and target.stage == "active" and (
            value in ("1", experiment.name) or not experiment.experiment_id.isdigit())

    found = next((e for e in listing if marked(e)), None) \
        or next((e for e in listing if legacy and e.tags.get(legacy) and e.stage == "active"), None) \
        or next((e for e in listing if e.name == experiment.name), None)
    if found is not None and found.stage != "active":
        return ExperimentPlan(experiment, found, {}, [Problem(experiment.path, f"the target's experiment "
                                                              f"{found.name!r} is deleted; restore it there to "
                                                              "sync its runs")], skip=True)
    problems: list[Problem] = []
    wanted = {mark: experiment.name} if found is None or found.tags.get(mark) in (None, "1") else {}
    for key, value in experiment.tags.items():
        if key.startswith(OWN_TAG_PREFIXES):
            continue
        refused = key_refusal("tag", key) or value_refusal("tag", value)
        if refused:
            problems.append(Problem(os.path.join(experiment.path, "tags", key), refused))
        else:
            wanted[key] = value
    have = found.tags if found is not None else {}
    tags = {key: value for key, value in wanted.items() if have.get(key) != value}
    return ExperimentPlan(experiment, found, tags, problems)


@dataclass
class RunPlan:
    run: StoreRun
    action: str  # "create", "update", "delete", "restore" or "none"
    target_run_id: str | None = None  # the run that stands (to update, delete or restore)
    supersede: list[str] = field(default_factory=list)  # other active runs, to tag superseded and delete
    params: list[tuple[str, str]] = field(default_factory=list)
    tags: list[tuple[str, str]] = field(default_factory=list)
    metrics: list[MetricPlan] = field(default_factory=list)
    finish: tuple[str, int | None] | None = None
    artifacts: list[ArtifactPlan] = field(default_factory=list)
    # The target run's record of the artifacts sent to it, and what it gains
    # whatever is sent (kivrel_sync.plan_artifacts).
    artifact_record: TagRecord | None = None
    artifact_record_only: dict[str, ArtifactSent] = field(default_factory=dict)
    artifact_uri: str | None = None  # the target run's artifact root
    artifacts_sent: bool = True  # whether artifacts are sent at all (not --no-artifacts)
    upload_references: bool = False  # whether the files it logged by reference are sent too
    references: ReferencesPlan | None = None  # its references to hash or send (kivrel_sync.reference_sending)
    untag: list[str] = field(default_factory=list)  # tags of ours that no longer hold (a stall that ended)
    rewind: RewindPlan | None = None  # the run's rewinds the target does not hold yet
    # The run's datasets, where the target's run doesn't hold them as the
    # store's file stands (sent whole: the target keeps each once).
    inputs: tuple = ()
    # How the run's state changes in the target with this plan: "stalled"
    # (it logs nothing, and was not tagged so), "dead" (shown KILLED for a
    # writer that died), what --on-stall and --on-dead are run for.
    changes: list[str] = field(default_factory=list)
    problems: list[Problem] = field(default_factory=list)
    state_held: str | None = None  # the store state the target run records (progress.STORE_STATE_TAG)
    offsets_held: dict[str, Offset] = field(default_factory=dict)  # the target run's record (progress.offset_record)
    offset_tags_held: TagRecord | None = None  # the same as its tags hold it, which a write adds to

    def sends(self) -> bool:
        return bool(self.params or self.tags or self.metrics or self.finish or self.supersede or self.artifacts
                    or self.artifact_record_only or self.untag or self.rewind or self.inputs
                    or (self.references is not None and self.references.todo)) \
            or self.action in ("create", "delete", "restore")


def active_winner(candidates: list[TargetRun]) -> TargetRun | None:
    """The target run that stands for a store run: the active one with the
    smallest id, which every sync that looks agrees on."""
    active = [r for r in candidates if r.stage == "active"]
    return min(active, key=lambda r: r.run_id) if active else None


def by_source(runs: list[TargetRun]) -> dict[str, list[TargetRun]]:
    """The target's runs by the store run each was made for."""
    found: dict[str, list[TargetRun]] = {}
    for synced in runs:
        found.setdefault(synced.tags.get(SOURCE_RUN_TAG, ""), []).append(synced)
    return found


def synced_as_it_is(fingerprint: tuple, candidates: list[TargetRun], artifacts: bool = True,
                    upload_references: bool = False) -> bool:
    """Whether the target's run records that it holds the store run as its
    files stand (`fingerprint`): then nothing is opened, nothing sent. A run
    synced without its artifacts is synced as it is only for a sync that
    sends none either; one whose referenced files were only hashed, for a
    sync that sends none of them either."""
    active = [r for r in candidates if r.stage == "active"]
    if len(active) != 1:
        return False
    held = active[0].tags.get(STORE_STATE_TAG)
    if held == store_state(fingerprint, references=True):
        return True
    if held == store_state(fingerprint):
        return not upload_references
    return not artifacts and held == store_state(fingerprint, artifacts=False)


def pending_bytes(run: StoreRun, candidates: list[TargetRun]) -> int:
    """The bytes of the run's metric files that the target's run lacks."""
    winner = active_winner(candidates)
    record = offset_record(winner.tags)[0] if winner else {}
    return sum(max(0, metric.size - record.get(metric_id(key), Offset()).offset)
               for key, metric in run.metric_files.items())


ATTEMPT_TAG = "kivrel.attempt"


def attempt_of(tags: dict[str, str]) -> int:
    """The run's attempt, as its kivrel.attempt tag says (1 without one)."""
    value = tags.get(ATTEMPT_TAG, "1")
    return int(value) if value.isdigit() and len(value) < 10 else 1


def _no_parent(source_run_id: str) -> str | None:
    return None


def plan_run(run: StoreRun, candidates: list[TargetRun], keeps_empty_run_names: bool,
             parent_of=_no_parent, artifacts: bool = True, upload_references: bool = False) -> RunPlan:
    """What the target lacks of `run`, given the target runs that carry its
    source id. `parent_of(store run id)` is the target's id of that run (a
    child run's mlflow.parentRunId names the target's run), None while it has
    none; `artifacts`: whether they are sent (and with `upload_references`,
    the files it logged by reference)."""
    winner = active_winner(candidates)
    supersede = [r.run_id for r in candidates if r.stage == "active" and winner is not None
                 and r.run_id != winner.run_id]
    if run.deleted:
        if winner is None:
            return RunPlan(run, "none")
        return RunPlan(run, "delete", winner.run_id, supersede)
    if winner is None:
        restorable = [r for r in candidates if r.tags.get(DELETED_TAG) == "store"]
        by_user = [r for r in candidates if not r.tags.get(SUPERSEDED_TAG) and not r.tags.get(DELETED_TAG)]
        if restorable:
            return RunPlan(run, "restore", min(restorable, key=lambda r: r.run_id).run_id)
        if by_user:
            return RunPlan(run, "none", problems=[Problem(run.path, f"its run in the target ({by_user[0].run_id}) "
                                                                    "was deleted there; restore it there to sync it "
                                                                    "again")])
        plan = RunPlan(run, "create")
        _plan_contents(plan, TargetRun("", "active"), keeps_empty_run_names, parent_of, artifacts, upload_references)
        return plan
    plan = RunPlan(run, "update", winner.run_id, supersede, state_held=winner.tags.get(STORE_STATE_TAG))
    _plan_contents(plan, winner, keeps_empty_run_names, parent_of, artifacts, upload_references)
    return plan


def _plan_contents(plan: RunPlan, target: TargetRun, keeps_empty_run_names: bool, parent_of, artifacts: bool,
                   upload_references: bool) -> None:
    run = plan.run
    plan.offsets_held, bad = offset_record(target.tags)
    plan.offset_tags_held = offset_tag_record(target.tags)
    plan.rewind = plan_rewinds(run, target, plan.offsets_held)
    if plan.rewind is not None:
        plan.offsets_held.update(plan.rewind.offsets)  # the files go on from where they continue the target
    metrics, diverged = plan_metrics(run, target, plan.offsets_held, bad, plan.problems)
    if diverged:
        # A copy of the store that went its own way: nothing of this copy
        # goes into the run that follows the other one.
        sent_from = target.tags.get(SENT_FROM_TAG)
        where = f" (its latest samples came from {sent_from})" if sent_from else ""
        plan.problems.append(Problem(run.path, f"the target's run {target.run_id} follows another copy of this "
                                               f"store{where}: {diverged}; nothing of this copy is sent into it"))
        if not plan.supersede:
            plan.action = "none"
        return
    plan.metrics = metrics
    if run.inputs.digest and target.tags.get(INPUTS_TAG) != run.inputs.digest:
        plan.inputs = run.inputs.inputs
    _plan_params(plan, target)
    _plan_tags(plan, target, keeps_empty_run_names, parent_of)
    # A RUNNING run whose writer is gone is shown KILLED at its last
    # heartbeat; a run RUNNING again (its writer back, a requeued job)
    # is RUNNING in the target again. An earlier attempt than the target
    # run's (another node's store, synced after the next attempt's) changes
    # nothing of its status.
    status, end_time = run.shown_status, run.shown_end_time
    if attempt_of(run.tags) < attempt_of(target.tags):
        pass
    elif status in ENDED and (target.status != status or target.end_time != end_time):
        plan.finish = (status, end_time)
        if run.writer_gone_at is not None and target.status != "KILLED":
            plan.changes.append("dead")
    elif status == "RUNNING" and target.status in ENDED:
        plan.finish = ("RUNNING", None)
    _plan_stall(plan, target)
    plan.artifacts_sent = artifacts
    if artifacts:
        plan.artifact_uri = target.artifact_uri
        plan.artifact_record = artifact_tag_record(target.tags)
        planned = plan_artifacts(run, artifact_record(target.tags), plan.problems)
        plan.artifacts, plan.artifact_record_only = planned.send, planned.record_only
        plan.upload_references = upload_references
        if run.references.references:
            plan.references = plan_references(run.references, target.tags, upload_references)


STALLED_SINCE_TAG = "kivrel.stalled_since"
STALLED_RANK_TAG = "kivrel.stalled_rank"


def _plan_stall(plan: RunPlan, target: TargetRun) -> None:
    """A run whose writer lives but logs nothing is tagged with when it
    last logged (and the rank that stopped) until it logs again."""
    run = plan.run
    wanted = {}
    if run.stalled_since is not None:
        wanted[STALLED_SINCE_TAG] = str(run.stalled_since)
        if run.stalled_rank is not None:
            wanted[STALLED_RANK_TAG] = str(run.stalled_rank)
        if STALLED_SINCE_TAG not in target.tags:
            plan.changes.append("stalled")
    plan.tags += [(key, value) for key, value in wanted.items() if target.tags.get(key) != value]
    plan.untag = [key for key in (STALLED_SINCE_TAG, STALLED_RANK_TAG) if key in target.tags and key not in wanted]


def _plan_params(plan: RunPlan, target: TargetRun) -> None:
    """The params the target's run lacks; one it holds another value of is a
    problem (MLflow never changes a logged param)."""
    run = plan.run
    for key, value in run.params.items():
        path = os.path.join(run.path, "params", key)
        if key in target.params:
            if target.params[key] != value:
                plan.problems.append(Problem(path, f"param changed after it was synced (the target keeps "
                                                   f"{target.params[key]!r}, and MLflow never changes a logged "
                                                   "param)"))
            continue
        refusal = key_refusal("param", key) or value_refusal("param", value)
        if refusal:
            plan.problems.append(Problem(path, refusal))
        else:
            plan.params.append((key, value))


def _plan_tags(plan: RunPlan, target: TargetRun, keeps_empty_run_names: bool, parent_of) -> None:
    """The tags whose value the target's run lacks, a parent's id mapped to
    the target's."""
    run = plan.run
    for key, value in run.tags.items():
        if key == PARENT_TAG:
            # The target's id of the parent run: the store's means nothing there.
            mapped = parent_of(value)
            if mapped is None:
                plan.problems.append(Problem(os.path.join(run.path, "tags", key), f"its parent run {value} is not in "
                                                                                 "the target (yet): the tag is sent "
                                                                                 "once it is"))
                continue
            value = mapped
        if key.startswith(OWN_TAG_PREFIXES) or target.tags.get(key) == value:
            continue
        if key == ATTEMPT_TAG and attempt_of(run.tags) < attempt_of(target.tags):
            continue  # an earlier attempt's store: the target keeps the latest
        if key == "mlflow.runName" and not value and not keeps_empty_run_names:
            continue  # a server names a run without a name at random; its API can't hold an empty one
        refusal = key_refusal("tag", key) or value_refusal("tag", value)
        if refusal:
            plan.problems.append(Problem(os.path.join(run.path, "tags", key), refusal))
        else:
            plan.tags.append((key, value))

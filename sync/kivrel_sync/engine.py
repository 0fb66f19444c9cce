"""One round of a sync: what the store holds that the target lacks, sent in
MLflow's batches, several runs at once.

Exactly once, without a state of its own: everything the sync knows about its
progress is in the target (kivrel_sync.progress). A sync cut short at any
instant therefore resumes where the target stands.

Syncs of one store may run at once: from several login nodes of a shared
file system, under differently spelled URIs, by several users. They need no
lock, because what they do converges:
- an experiment is made by name, which the target keeps unique; one that
  another sync made first is read back and used;
- a run is made with its source id; right after, the sync looks for every
  active run of that source id, and the one with the smallest target id is
  the run of that store run for every sync that looks. A sync whose own run
  is not that one tags it superseded and deletes it; a sync that finds it is
  writing into a deleted run looks again. The smallest active run is never
  deleted, so once one exists there always is one;
- into one run, two syncs send the same samples; the target keeps identical
  samples once, and the offset either leaves behind is one both agree with."""

import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from kivrel_sync.checks import experiment_name_refusal, key_refusal, value_refusal
from kivrel_sync.metric_lines import Read, digest_before, line_digest, read_samples
from kivrel_sync.progress import (DELETED_TAG, OFFSET_TAG_PREFIX, OWN_TAG_PREFIXES, SOURCE_RUN_TAG, SUPERSEDED_TAG,
                                  Offset, offset_tag, source_experiment_tag)
from kivrel_sync.store import Experiment, Problem, Run, read_store
from kivrel_sync.target import ItemRefused, RunNotActive, Target, TargetError, TargetExperiment

TERMINAL = {"FINISHED", "FAILED", "KILLED"}
# Samples per request to a tracking server (MLflow's limit is 1,000 entities,
# one of which is the offset tag), and per transaction into a database.
SERVER_BATCH = 999
DATABASE_BATCH = 20_000
PARAMS_TAGS_PER_BATCH = 100
# A last line without its line feed that is this old is no line being
# written (both writers write a line in one call): it is reported.
UNTERMINATED_AFTER = 5.0


@dataclass
class Summary:
    experiments: int = 0
    experiments_created: int = 0
    runs_created: int = 0
    runs_updated: int = 0
    runs_unchanged: int = 0
    runs_deleted: int = 0
    samples: int = 0
    params: int = 0
    tags: int = 0
    writes: int = 0  # write requests sent to the target
    stopped: bool = False  # a stop was asked for before every run was done
    problems: list[Problem] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def add(self, **counts: int) -> None:
        with self._lock:
            for name, count in counts.items():
                setattr(self, name, getattr(self, name) + count)

    def sent_anything(self) -> bool:
        return self.writes > 0


class Stopped(Exception):
    """A stop was asked for; the batch in flight was finished first."""


@dataclass
class Task:
    experiment_id: str | None  # None in a dry run, for an experiment still to be made
    run: Run
    candidates: list  # the target's runs with this source id


@dataclass
class Tails:
    """Last lines without a line feed, as the previous round saw them: one
    that stays so across rounds is reported once."""

    seen: dict[str, tuple[int, int]] = field(default_factory=dict)
    reported: set[str] = field(default_factory=set)


class Round:
    def __init__(self, store: Path, target: Target | None, jobs: int, dry_run: bool, stop: threading.Event,
                 tails: Tails | None = None, progress: Callable[[int], object] | None = None):
        self.store, self.target, self.jobs, self.dry_run = store, target, jobs, dry_run
        self.stop = stop
        self.tails = tails or Tails()
        self.progress = progress or (lambda n: None)
        self.summary = Summary()
        self.batch = DATABASE_BATCH if target is not None and target.samples_writer is not None else SERVER_BATCH

    def problem(self, path: Path | str, reason: str) -> None:
        with self.summary._lock:
            self.summary.problems.append(Problem(str(path), reason))

    # --- the round ---------------------------------------------------------

    def plan(self) -> list[Task]:
        """A task for every store run to look at. Experiments missing in the
        target are made here, serially."""
        experiments = read_store(self.store, self.summary.problems)
        listing = self.target.experiments()
        tasks = []
        for experiment in experiments:
            try:
                experiment_id = self.experiment_in_target(experiment, listing)
            except ItemRefused as refusal:
                self.problem(experiment.path / "meta.yaml", f"{refusal}; its {len(experiment.runs)} runs are not synced")
                continue
            if experiment_id is False:
                continue
            self.summary.experiments += 1
            synced: dict[str, list] = {}
            if experiment_id is not None:
                for found in self.target.synced_runs(experiment_id):
                    synced.setdefault(found.data.tags[SOURCE_RUN_TAG], []).append(found)
            tasks += [Task(experiment_id, run, synced.get(run.run_id, [])) for run in experiment.runs]
        return tasks

    def experiment_in_target(self, experiment: Experiment, listing: list[TargetExperiment]) -> str | None | bool:
        """The target's id of the experiment (made if missing; None in a dry
        run), or False when it can't be synced. It is found by the tag that
        names the store experiment, so that a target experiment renamed in
        MLflow's UI keeps receiving its runs, and otherwise by name."""
        refusal = experiment_name_refusal(experiment.name)
        if refusal:
            self.problem(experiment.path / "meta.yaml", f"{refusal}; its {len(experiment.runs)} runs are not synced")
            return False
        mark = source_experiment_tag(experiment.experiment_id)
        found = next((e for e in listing if e.tags.get(mark) and e.stage == "active"), None) \
            or next((e for e in listing if e.name == experiment.name), None)
        if found is not None and found.stage != "active":
            self.problem(experiment.path, f"the target's experiment {found.name!r} is deleted; "
                         "restore it there to sync its runs")
            return False
        tags = {key: value for key, value in experiment.tags.items()
                if not key.startswith(OWN_TAG_PREFIXES) and self.accepts("tag", experiment.path / "tags" / key,
                                                                         key, value)}
        wanted = {mark: "1", **tags}
        if found is None:
            if self.dry_run:
                self.summary.experiments_created += 1
                return None
            experiment_id, created = self.target.create_experiment(experiment.name, wanted)
            self.summary.add(writes=1, experiments_created=int(created))
            found = TargetExperiment(experiment_id, experiment.name, "active", wanted if created else {})
            listing.append(found)
            if created:
                return experiment_id
        missing = {key: value for key, value in wanted.items() if found.tags.get(key) != value}
        if missing and not self.dry_run:
            try:
                self.target.set_experiment_tags(found.experiment_id, missing)
            except ItemRefused as refusal:
                self.problem(experiment.path / "tags", str(refusal))
            self.summary.add(writes=len(missing), tags=len(missing) - int(mark in missing))
            found.tags.update(missing)
        return found.experiment_id

    def pending_bytes(self, tasks: list[Task]) -> int:
        total = 0
        for task in tasks:
            winner = active_winner(task.candidates)
            tags = winner.data.tags if winner else {}
            for key, (_, size) in task.run.metric_files.items():
                try:
                    total += max(0, size - Offset.parse(tags.get(offset_tag(key))).offset)
                except ValueError:
                    pass
        return total

    def execute(self, tasks: list[Task]) -> Summary:
        error = None
        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            futures = [pool.submit(self.sync_run, task) for task in tasks]
            for future in futures:
                try:
                    future.result()
                except Stopped:
                    self.summary.stopped = True
                except BaseException as failure:
                    self.stop.set()  # the other runs finish their batch and end
                    error = error or failure
        if error is not None:
            raise error
        return self.summary

    # --- one run -----------------------------------------------------------

    def sync_run(self, task: Task) -> None:
        if self.stop.is_set():
            raise Stopped
        outcome = "unchanged"
        for _attempt in range(5):
            try:
                outcome = self._sync_run(task)
                break
            except RunNotActive:
                # Another sync won the race for this run and deleted ours (or a
                # user deleted it): look again for the run that stands.
                task.candidates = self.target.synced_runs(task.experiment_id, task.run.run_id)
            except ItemRefused as refusal:
                self.problem(task.run.path, str(refusal))
                return
        else:
            self.problem(task.run.path, "the target's runs for it kept being deleted while it was synced")
            return
        self.summary.add(**{f"runs_{outcome}": 1})

    def _sync_run(self, task: Task) -> str:
        run = task.run
        winner = self.settle(task)
        created = False
        if run.deleted:
            if winner is None:
                return "unchanged"
            if not self.dry_run:
                self.target.delete_run(winner.info.run_id, {DELETED_TAG: "store"})
                self.summary.add(writes=2)
            return "deleted"
        if winner is None:
            restorable = [r for r in task.candidates if r.data.tags.get(DELETED_TAG) == "store"]
            by_user = [r for r in task.candidates if not r.data.tags.get(SUPERSEDED_TAG)
                       and not r.data.tags.get(DELETED_TAG)]
            if restorable:
                winner = min(restorable, key=lambda r: r.info.run_id)
                if not self.dry_run:
                    self.target.restore_run(winner.info.run_id, DELETED_TAG)
                    self.summary.add(writes=2)
                    winner = self.target.get_run(winner.info.run_id)
            elif by_user:
                self.problem(run.path, f"its run in the target ({by_user[0].info.run_id}) was deleted there; "
                             "restore it there to sync it again")
                return "unchanged"
            elif self.dry_run:
                self.sync_into(NEW_RUN, run)  # counts what it would send
                return "created"
            else:
                winner = self.claim(task)
                created = True
        changed = self.sync_into(winner, run) if winner is not None else False
        return "created" if created else ("updated" if changed else "unchanged")

    def claim(self, task: Task):
        """Makes the target run of a store run, or, when another sync made one
        at the same time, agrees with it on which one stands."""
        run = task.run
        mine = self.target.create_run(task.experiment_id, run.run_id, run.name, run.start_time, run.user)
        self.summary.add(writes=1)
        task.candidates = self.target.synced_runs(task.experiment_id, run.run_id)
        return self.settle(task) or mine

    def settle(self, task: Task):
        """The run that stands among the candidates; the other active ones
        (made by syncs that ran at the same time) are tagged superseded and
        deleted, whoever made them."""
        winner = active_winner(task.candidates)
        for other in task.candidates:
            if winner is None or other.info.run_id == winner.info.run_id or other.info.lifecycle_stage != "active":
                continue
            if not self.dry_run:
                try:
                    self.target.delete_run(other.info.run_id, {SUPERSEDED_TAG: winner.info.run_id})
                except RunNotActive:
                    pass  # another sync deleted it first
                self.summary.add(writes=2)
        return winner

    def sync_into(self, target_run, run: Run) -> bool:
        """Sends what the target run lacks; whether anything was sent."""
        target_id = target_run.info.run_id
        target_params = target_run.data.params
        target_tags = target_run.data.tags
        changed = False

        if run.status in TERMINAL and (target_run.info.status != run.status
                                       or target_run.info.end_time != run.end_time):
            if not self.dry_run:
                self.target.finish(target_id, run.status, run.end_time)
                self.summary.add(writes=1)
            changed = True

        params = []
        for key, value in run.params.items():
            if key in target_params:
                if target_params[key] != value:
                    self.problem(run.path / "params" / key,
                                 f"param changed after it was synced (the target keeps {target_params[key]!r}, "
                                 "and MLflow never changes a logged param)")
                continue
            if self.accepts("param", run.path / "params" / key, key, value):
                params.append((key, value))
        tags = [(key, value) for key, value in run.tags.items()
                if target_tags.get(key) != value and not key.startswith(OWN_TAG_PREFIXES)
                and not (key == "mlflow.runName" and not value and not self.target.keeps_empty_run_names)
                and self.accepts("tag", run.path / "tags" / key, key, value)]
        for start in range(0, max(len(params), len(tags)), PARAMS_TAGS_PER_BATCH):
            part_params = params[start:start + PARAMS_TAGS_PER_BATCH]
            part_tags = tags[start:start + PARAMS_TAGS_PER_BATCH]
            try:
                self.send(target_id, run, f"params and tags of {run.path}", params=part_params, tags=part_tags)
            except ItemRefused:
                # One of them: sent one by one, so that only that one is reported.
                for key, value in part_params:
                    self.send_one(target_id, run, run.path / "params" / key, params=[(key, value)])
                for key, value in part_tags:
                    self.send_one(target_id, run, run.path / "tags" / key, tags=[(key, value)])
        changed = changed or bool(params or tags)

        for key, (path, size) in run.metric_files.items():
            changed = self.sync_metric(target_id, run, key, path, size, target_tags) or changed
        return changed

    def send_one(self, target_id: str, run: Run, path: Path, **items) -> None:
        try:
            self.send(target_id, run, str(path), **items)
        except ItemRefused as refusal:
            self.problem(path, str(refusal))

    def accepts(self, kind: str, path: Path, key: str, value: str) -> bool:
        refusal = key_refusal(kind, key) or value_refusal(kind, value)
        if refusal:
            self.problem(path, refusal)
        return refusal is None

    def sync_metric(self, target_id: str, run: Run, key: str, path: Path, size: int, target_tags: dict) -> bool:
        tag = offset_tag(key)
        try:
            synced = Offset.parse(target_tags.get(tag))
        except ValueError:
            self.problem(path, f"the target's tag {tag} is not an offset: {target_tags.get(tag)!r}; not synced")
            return False
        if size < synced.offset:
            self.problem(path, f"metric file is shorter ({size:,} bytes) than what was already synced "
                         f"({synced.offset:,}): replaced, or a copy of the store that went its own way; not synced")
            return False
        refusal = key_refusal("metric", key)
        if refusal:
            self.problem(path, refusal)
            return False
        try:
            # Checked also when nothing is new: a copy of the store that went
            # its own way may hold as many bytes as the original.
            if synced.line_digest is not None and digest_before(path, synced.offset) != synced.line_digest:
                self.problem(path, f"metric file does not hold what was synced from it (its line before byte "
                             f"{synced.offset:,} differs): replaced, or a copy of the store that went its own "
                             "way; not synced")
                return False
            if size == synced.offset:
                return False
            return self.send_metric(target_id, run, key, path, size, tag, synced.offset)
        except OSError as error:
            self.problem(path, f"can't be read: {error.strerror}")
            return False

    def send_metric(self, target_id: str, run: Run, key: str, path: Path, size: int, tag: str, offset: int) -> bool:
        read = Read(malformed=[])
        batch, batch_end, last_line = [], offset, b""
        sent = False
        for sample, end, line in read_samples(path, offset, size, read):
            if sample is not None:
                batch.append((key, sample.value, sample.timestamp, sample.step))
            batch_end, last_line = end, line
            if len(batch) == self.batch:
                self.send_samples(target_id, run, batch, tag, Offset(batch_end, line_digest(last_line)), offset)
                sent, offset, batch = True, batch_end, []
        if batch_end != offset:
            self.send_samples(target_id, run, batch, tag, Offset(batch_end, line_digest(last_line)), offset)
            sent = True
        if read.malformed:
            shown = ", ".join(f"{at:,}" for at in read.malformed[:10]) + (" ..." if len(read.malformed) > 10 else "")
            self.problem(path, f"{len(read.malformed):,} torn or malformed metric line(s) passed over, at byte(s) "
                         f"{shown}")
        self.note_tail(path, read.unterminated, size)
        return sent

    def note_tail(self, path: Path, unterminated: int | None, size: int) -> None:
        name = str(path)
        if unterminated is None:
            self.tails.seen.pop(name, None)
            return
        try:
            age = time.time() - path.stat().st_mtime
        except OSError:
            age = 0.0
        stayed = self.tails.seen.get(name) == (unterminated, size)
        self.tails.seen[name] = (unterminated, size)
        if (stayed or age >= UNTERMINATED_AFTER) and name not in self.tails.reported:
            self.tails.reported.add(name)
            self.problem(path, f"its last line, at byte {unterminated:,}, has no line feed and stays so (a writer "
                         "that died mid-line): not synced until it ends")

    def send_samples(self, target_id: str, run: Run, batch: list, tag: str, end: Offset, start: int) -> None:
        if self.stop.is_set():
            raise Stopped
        if not self.dry_run:
            self.target.log_samples(target_id, f"samples of {run.path}", batch, (tag, end.tag_value()))
            self.summary.add(writes=1)
        self.summary.add(samples=len(batch))
        self.progress(end.offset - start)

    def send(self, target_id: str, run: Run, what: str, params=(), tags=()) -> None:
        """One log_batch, or in a dry run only its counts. Stops before it,
        never in the middle, when a stop was asked for."""
        if self.stop.is_set():
            raise Stopped
        if not self.dry_run:
            self.target.log_batch(target_id, what, params=params, tags=tags)
            self.summary.add(writes=1)
        self.summary.add(params=len(params), tags=len(tags))


class _Nothing:
    """A target run that isn't there yet, for a dry run to count against."""

    class info:  # noqa: N801 (the shape of MLflow's Run)
        run_id = None
        status = None
        end_time = None
        lifecycle_stage = "active"

    class data:  # noqa: N801
        params: dict = {}
        tags: dict = {}


NEW_RUN = _Nothing()


def active_winner(candidates: list):
    """The target run that stands for a store run: the active one with the
    smallest id, which every sync that looks agrees on."""
    active = [r for r in candidates if r.info.lifecycle_stage == "active"]
    return min(active, key=lambda r: r.info.run_id) if active else None


def sync_once(store: Path, target: Target, jobs: int, dry_run: bool, stop: threading.Event, progress_bar: bool,
              tails: Tails | None = None) -> Summary:
    """One round over the whole store; raises StoreError or TargetError when
    it can't go on. A stop ends it after the batches in flight."""
    round_ = Round(store, target, jobs, dry_run, stop, tails)
    tasks = round_.plan()
    bar = None
    if progress_bar:
        from tqdm import tqdm

        bar = tqdm(total=round_.pending_bytes(tasks), unit="B", unit_scale=True, desc="metrics", leave=False)
        round_.progress = bar.update
    try:
        return round_.execute(tasks)
    finally:
        if bar is not None:
            bar.close()


__all__ = ["Round", "Summary", "Stopped", "Tails", "TargetError", "sync_once", "OFFSET_TAG_PREFIX"]

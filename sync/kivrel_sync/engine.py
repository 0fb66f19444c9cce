"""One round of a sync: what the store holds that the target lacks, sent in
MLflow's batches, several runs at once.

Exactly once, without a state of its own: everything the sync knows about its
progress is in the target. A target run carries the store run's id (set when
the run is made) and, per metric file, the byte offset up to which its lines
were sent, updated in the same request as those lines. A sync cut short at
any instant therefore resumes where the target stands. The one thing a request
cut short can leave is lines stored without their offset; they are sent again
and MLflow's database keeps identical samples once, so nothing is twice."""

import sys
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from mlflow.exceptions import MlflowException
from mlflow.utils.validation import MAX_PARAMS_TAGS_PER_BATCH, MAX_ENTITIES_PER_BATCH

from kivrel_sync.checks import experiment_name_refusal, key_refusal, value_refusal
from kivrel_sync.store import Experiment, Problem, Run, read_samples, read_store
from kivrel_sync.target import OFFSET_TAG_PREFIX, SOURCE_RUN_TAG, Target, TargetError, first_line, offset_tag

TERMINAL = {"FINISHED", "FAILED", "KILLED"}


@dataclass
class Summary:
    experiments: int = 0
    experiments_created: int = 0
    runs_created: int = 0
    runs_updated: int = 0
    runs_unchanged: int = 0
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
        return self.writes > 0 or self.runs_created > 0


class Stopped(Exception):
    """A stop was asked for; the batch in flight was finished first."""


class Round:
    def __init__(self, store: Path, target: Target | None, jobs: int, dry_run: bool,
                 stop: threading.Event, progress: Callable[[int], object] | None = None):
        self.store, self.target, self.jobs, self.dry_run = store, target, jobs, dry_run
        self.stop = stop
        self.progress = progress or (lambda n: None)
        self.summary = Summary()

    def problem(self, path: Path | str, reason: str) -> None:
        with self.summary._lock:
            self.summary.problems.append(Problem(str(path), reason))

    # --- the round ---------------------------------------------------------

    def plan(self) -> list[tuple[str | None, Run, object]]:
        """(target experiment id, store run, target run or None) for every run
        to look at. Experiments missing in the target are made here, serially."""
        experiments = read_store(self.store, self.summary.problems)
        known = self.target.experiments_by_name()
        synced: dict[str, dict] = {}
        tasks = []
        for experiment in experiments:
            experiment_id = self.experiment_in_target(experiment, known)
            if experiment_id is False:
                continue
            self.summary.experiments += 1
            if experiment_id is not None and experiment_id not in synced:
                synced[experiment_id] = self.target.synced_runs(experiment_id)
            for run in experiment.runs:
                tasks.append((experiment_id, run, synced.get(experiment_id, {}).get(run.run_id)))
        return tasks

    def experiment_in_target(self, experiment: Experiment, known: dict) -> str | None | bool:
        """The target's id for the experiment's name (made if missing; None in
        a dry run), or False when it can't be synced."""
        refusal = experiment_name_refusal(experiment.name)
        if refusal:
            self.problem(experiment.path / "meta.yaml", f"{refusal}; its {len(experiment.runs)} runs are not synced")
            return False
        if experiment.name in known:
            experiment_id, stage = known[experiment.name]
            if stage != "active":
                self.problem(experiment.path, f"the target's experiment {experiment.name!r} is deleted; "
                             "restore it there to sync its runs")
                return False
            return experiment_id
        self.summary.experiments_created += 1
        if self.dry_run:
            return None
        experiment_id = self.target.create_experiment(experiment.name)
        self.summary.add(writes=1)
        known[experiment.name] = (experiment_id, "active")
        return experiment_id

    def pending_bytes(self, tasks) -> int:
        total = 0
        for _, run, existing in tasks:
            tags = existing.data.tags if existing else {}
            for key, path in run.metric_files.items():
                try:
                    total += max(0, path.stat().st_size - int(tags.get(offset_tag(key), 0)))
                except (OSError, ValueError):
                    pass
        return total

    def execute(self, tasks) -> Summary:
        error = None
        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            futures = [pool.submit(self.sync_run, *task) for task in tasks]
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

    def sync_run(self, experiment_id: str | None, run: Run, existing) -> None:
        if self.stop.is_set():
            raise Stopped
        try:
            changed = self._sync_run(experiment_id, run, existing)
        except Stopped:
            raise
        except MlflowException as error:
            if error.error_code in ("INVALID_PARAMETER_VALUE", "RESOURCE_DOES_NOT_EXIST"):
                self.problem(run.path, f"the target refused the run: {first_line(error)}")
                return
            raise TargetError(f"{self.target.shown} failed while syncing {run.path}: {first_line(error)}") from None
        except Exception as error:  # a transport error: the target went away mid-sync
            raise TargetError(f"{self.target.shown} failed while syncing {run.path}: {first_line(error)}") from None
        if existing is None:
            self.summary.add(runs_created=1)
        elif changed:
            self.summary.add(runs_updated=1)
        else:
            self.summary.add(runs_unchanged=1)

    def _sync_run(self, experiment_id: str | None, run: Run, existing) -> bool:
        if existing is None and not self.dry_run:
            existing = self.target.create_run(experiment_id, run.run_id, run.name, run.start_time, run.user)
            self.summary.add(writes=1)
        target_id = existing.info.run_id if existing else None
        target_params = existing.data.params if existing else {}
        target_tags = existing.data.tags if existing else {}
        changed = False

        if (existing is not None and run.status in TERMINAL
                and (existing.info.status != run.status or existing.info.end_time != run.end_time)):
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
                if target_tags.get(key) != value and not key.startswith((OFFSET_TAG_PREFIX, SOURCE_RUN_TAG))
                and self.accepts("tag", run.path / "tags" / key, key, value)]
        for start in range(0, max(len(params), len(tags)), MAX_PARAMS_TAGS_PER_BATCH):
            self.send(target_id, run, params=params[start:start + MAX_PARAMS_TAGS_PER_BATCH],
                      tags=tags[start:start + MAX_PARAMS_TAGS_PER_BATCH])
        changed = changed or bool(params or tags)

        for key, path in run.metric_files.items():
            changed = self.sync_metric(target_id, run, key, path, target_tags) or changed
        return changed

    def accepts(self, kind: str, path: Path, key: str, value: str) -> bool:
        refusal = key_refusal(kind, key) or value_refusal(kind, value)
        if refusal:
            self.problem(path, refusal)
        return refusal is None

    def sync_metric(self, target_id: str | None, run: Run, key: str, path: Path, target_tags: dict) -> bool:
        tag = offset_tag(key)
        offset = int(target_tags.get(tag, 0))
        try:
            size = path.stat().st_size
        except OSError as error:
            self.problem(path, f"can't be read: {error.strerror}")
            return False
        if size == offset:
            return False  # nothing new: not even read
        if size < offset:
            self.problem(path, f"metric file is shorter ({size:,} bytes) than what was already synced ({offset:,})")
            return False
        refusal = key_refusal("metric", key)
        if refusal:
            self.problem(path, refusal)
            return False
        batch, batch_end = [], offset
        for sample, end in read_samples(path, offset, self.summary.problems):
            if sample is not None:
                batch.append((key, sample.value, sample.timestamp, sample.step))
            batch_end = end
            # One entity of each batch is the offset tag that covers it.
            if len(batch) == MAX_ENTITIES_PER_BATCH - 1:
                self.send_samples(target_id, run, batch, tag, batch_end, offset)
                offset, batch = batch_end, []
        if batch_end != offset:
            self.send_samples(target_id, run, batch, tag, batch_end, offset)
        return True

    def send_samples(self, target_id: str | None, run: Run, batch: list, tag: str, end: int, start: int) -> None:
        self.send(target_id, run, metrics=batch, tags=[(tag, str(end))], counted_tags=0)
        self.progress(end - start)

    def send(self, target_id: str | None, run: Run, metrics=(), params=(), tags=(), counted_tags=None) -> None:
        """One log_batch, or in a dry run only its counts. Stops before it,
        never in the middle, when a stop was asked for."""
        if self.stop.is_set():
            raise Stopped
        if not self.dry_run:
            self.target.log_batch(target_id, metrics=metrics, params=params, tags=tags)
            self.summary.add(writes=1)
        self.summary.add(samples=len(metrics), params=len(params),
                         tags=len(tags) if counted_tags is None else counted_tags)


def sync_once(store: Path, target: Target, jobs: int, dry_run: bool, stop: threading.Event,
              progress_bar: bool) -> Summary:
    """One round over the whole store; raises StoreError or TargetError when
    it can't go on. A stop ends it after the batches in flight."""
    round_ = Round(store, target, jobs, dry_run, stop)
    tasks = round_.plan()
    bar = None
    if progress_bar:
        from tqdm import tqdm

        bar = tqdm(total=round_.pending_bytes(tasks), unit="B", unit_scale=True, desc="metrics", file=sys.stderr,
                   leave=False)
        round_.progress = bar.update
    try:
        return round_.execute(tasks)
    finally:
        if bar is not None:
            bar.close()

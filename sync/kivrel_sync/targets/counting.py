"""The target of a dry run: it reads what the real target holds (where it
exists already) and writes nothing. Every write is only counted, so a dry
run's figures are those the same plan would send."""

import itertools
from collections.abc import Sequence

from kivrel_sync.targets.base import Limits, NewRun, Sample, Target, TargetExperiment, TargetRun


class CountingTarget:
    def __init__(self, reader: Target | None, shown: str, limits: Limits, keeps_empty_run_names: bool,
                 finishes_apart: bool):
        self._reader = reader  # None: the target doesn't exist yet (a new SQLite file)
        self.shown = shown
        self.limits = limits
        self.keeps_empty_run_names = keeps_empty_run_names
        self.runs_per_job = 1
        self.has_summaries = False
        self._finishes_apart = finishes_apart  # a server sets a run's status with a request of its own
        self._ids = itertools.count(1)
        self._made_runs: dict[str, list[TargetRun]] = {}

    def experiments(self) -> list[TargetExperiment]:
        return self._reader.experiments() if self._reader is not None else []

    def create_experiment(self, name: str, tags: dict[str, str]) -> tuple[str, bool]:
        return f"(new experiment {next(self._ids)})", True

    def set_experiment_tags(self, experiment_id: str, tags: dict[str, str]) -> None:
        pass

    def synced_runs(self, experiment_id: str, source_run_ids: Sequence[str] | None = None,
                    summary: bool = False, started_within: tuple[int, int] | None = None) -> list[TargetRun]:
        made = [run for run in self._made_runs.get(experiment_id, [])
                if source_run_ids is None or run.source_run_id in source_run_ids]
        if self._reader is None or experiment_id.startswith("(new"):
            return made
        return self._reader.synced_runs(experiment_id, source_run_ids, summary) + made

    def create_run(self, experiment_id: str, source_run_id: str, name: str, start_time: int | None,
                   user: str) -> TargetRun:
        from kivrel_sync.progress import SOURCE_RUN_TAG

        # What a real target's new run holds: its name and user as tags.
        tags = {SOURCE_RUN_TAG: source_run_id, **({"mlflow.user": user} if user else {})}
        if name or self.keeps_empty_run_names:
            tags["mlflow.runName"] = name
        run = TargetRun(f"(new run {next(self._ids)})", "active", "RUNNING", start_time, None, {}, tags)
        self._made_runs.setdefault(experiment_id, []).append(run)
        return run

    def create_runs(self, experiment_id: str, new: list[NewRun]) -> tuple[list[TargetRun], int]:
        runs = [self.create_run(experiment_id, r.source_run_id, r.name, r.start_time, r.user) for r in new]
        return runs, (len(new) if self._finishes_apart else 1)  # a server makes a run per request

    def write(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
              tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
              finish: tuple[str, int | None] | None = None) -> int:
        # As many requests as the real target would take.
        requests = 1 if params or tags or samples else 0
        if finish is not None and (self._finishes_apart or requests == 0):
            requests += 1
        return requests

    def upload_artifact(self, artifact_uri: str, relative: str, local_path: str) -> str:
        return ""  # counted by the caller: nothing is sent

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        pass

    def restore_run(self, run_id: str, untag: str) -> TargetRun:
        return TargetRun(run_id, "active")

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()

"""The target of a dry run: it reads what the real target holds (where it
exists already) and writes nothing. Every write is only counted, so a dry
run's figures are those the same plan would send."""

import dataclasses
import itertools
from collections.abc import Sequence

from kivrel_sync.progress import SOURCE_RUN_TAG
from kivrel_sync.run_inputs import DatasetInput
from kivrel_sync.targets.base import ArtifactSource, NewRun, Sample, Target, TargetExperiment, TargetRun, Traits


class CountingTarget:
    counts_only = True  # what would be read to be sent (a referenced file's digest) is not read either

    def __init__(self, reader: Target | None, shown: str, traits: Traits):
        """`traits`: the real target's, whose costs are counted."""
        self._reader = reader  # None: the target doesn't exist yet (a new SQLite file)
        self.shown = shown
        self._costs = traits
        # Its reads are the reader's in full, and nothing waits for a writer.
        self.traits = dataclasses.replace(traits, has_summaries=False, writes_ahead=False)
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

    def create_runs(self, experiment_id: str, new: list[NewRun]) -> tuple[list[TargetRun], int]:
        made = []
        for run in new:
            # What a real target's new run holds: its name and user as tags.
            tags = {SOURCE_RUN_TAG: run.source_run_id, **({"mlflow.user": run.user} if run.user else {})}
            if run.name or self.traits.keeps_empty_run_names:
                tags["mlflow.runName"] = run.name
            made.append(TargetRun(f"(new run {next(self._ids)})", "active", "RUNNING", run.start_time, None, {}, tags))
        self._made_runs.setdefault(experiment_id, []).extend(made)
        return made, self._costs.requests_to_create(len(new))

    def write(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
              tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
              finish: tuple[str, int | None] | None = None) -> int:
        return self._costs.requests_to_write(bool(params or tags or samples), finish is not None)

    def upload_artifact(self, artifact_uri: str, relative: str, source: ArtifactSource) -> str:
        return ""  # counted by the caller: nothing is sent

    def rewind(self, run_id: str, cuts: Sequence[tuple[int, Sequence[str]]], tags: Sequence[tuple[str, str]]) -> int:
        if self._costs.deletes_samples:
            return 1
        return max(1, -(-len(tags) // max(1, self._costs.limits.tags)))

    def log_inputs(self, run_id: str, inputs: Sequence[DatasetInput]) -> int:
        return 1

    def delete_tags(self, run_id: str, keys: Sequence[str]) -> int:
        return len(keys) if self._costs.finishes_apart else 1

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        pass

    def restore_run(self, run_id: str, untag: str) -> TargetRun:
        return TargetRun(run_id, "active")

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()

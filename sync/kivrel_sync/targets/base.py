"""What the sync engine asks of a target, and what a target tells of itself.

Every target speaks this protocol; the engine knows no other. Reads return
the target's state as plain values (never a library's objects); writes
raise ItemRefused for an item the target refuses, RunNotActive for a run
deleted meanwhile, TargetUnavailable when the target is gone and
TargetRefused when it refuses us."""

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Protocol

from kivrel_sync.progress import SOURCE_RUN_TAG

if TYPE_CHECKING:
    from kivrel_sync.run_inputs import DatasetInput

# (key, value, timestamp, step)
Sample = tuple[str, float, int, int]


@dataclass(frozen=True)
class NewRun:
    """A run to make for a store run."""

    source_run_id: str
    name: str
    start_time: int | None
    user: str


@dataclass(frozen=True)
class ArtifactSource:
    """A store file to put into a target, opened for reading (without
    following links) by the caller, who closes it."""

    path: str  # the store file, as messages name it
    fd: int
    size: int  # when it was opened: what is sent


@dataclass(frozen=True)
class Limits:
    """How much one write may carry."""

    samples: int  # metric samples per write
    params: int  # params per write
    tags: int  # tags per write
    entities: int  # samples, params and tags together


@dataclass(frozen=True)
class Traits:
    """What a target is like, in one value: what a write may carry, what the
    engine may ask of it, and what its writes cost (which a dry run counts)."""

    limits: Limits
    keeps_empty_run_names: bool  # a database can hold a run without a name; a server's API can't
    has_summaries: bool  # whether synced_runs(summary=True) reads less than all
    runs_per_request: int | None  # runs create_runs makes in one request (None: any number)
    finishes_apart: bool  # a run's status and end time take a request of their own
    deletes_samples: bool = False  # whether a rewind takes the superseded samples out (a database), or keeps them
    # Whether a write may be sent ahead of its commit (send): a database's
    # writers commit many runs' writes at once, which no job need wait for.
    writes_ahead: bool = False

    def requests_to_create(self, runs: int) -> int:
        return 1 if self.runs_per_request is None else -(-runs // self.runs_per_request)

    def requests_to_write(self, has_data: bool, finishes: bool) -> int:
        requests = int(has_data)
        return requests + int(finishes and (self.finishes_apart or not has_data))


@dataclass
class TargetExperiment:
    experiment_id: str
    name: str
    stage: str  # "active" or "deleted"
    tags: dict[str, str] = field(default_factory=dict)


@dataclass
class TargetRun:
    run_id: str
    stage: str  # "active" or "deleted"
    status: str | None = None
    start_time: int | None = None
    end_time: int | None = None
    params: dict[str, str] = field(default_factory=dict)
    tags: dict[str, str] = field(default_factory=dict)
    artifact_uri: str | None = None

    @property
    def source_run_id(self) -> str | None:
        return self.tags.get(SOURCE_RUN_TAG)


class Sent(Protocol):
    """A write sent ahead of its commit."""

    def wait(self) -> int:
        """Returns once the write is committed, with the requests it took;
        raises what refused it, as write would have."""


class Target(Protocol):
    shown: str  # how the target is named in messages
    traits: Traits

    def experiments(self) -> list[TargetExperiment]:
        """Every experiment, deleted ones too, with its tags."""

    def create_experiment(self, name: str, tags: dict[str, str]) -> tuple[str, bool]:
        """(id, whether this call made it). One of that name that another
        sync made a moment ago is read back and used."""

    def set_experiment_tags(self, experiment_id: str, tags: dict[str, str]) -> None: ...

    def synced_runs(self, experiment_id: str, source_run_ids: Sequence[str] | None = None,
                    summary: bool = False, started_within: tuple[int, int] | None = None) -> list[TargetRun]:
        """The experiment's runs that a sync made (deleted ones too): all of
        them, or those of the store runs named. With `summary`, a target that
        can may leave out all but their source id and store state: enough to
        tell which runs need a look. `started_within`: (first, last) start
        time of the runs asked for, which a target may search by where that
        costs less."""

    def create_runs(self, experiment_id: str, new: list["NewRun"]) -> tuple[list[TargetRun], int]:
        """The runs, made in as few requests as the target allows; the runs
        and how many requests it took. The source id goes in with each run
        itself: a run that exists in the target is always found again,
        whenever a sync is cut short."""

    def write(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
              tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
              finish: tuple[str, int | None] | None = None) -> int:
        """One write within the limits: params, tags and samples (and the
        tags that record how far the samples reach) arrive together or not at
        all where the target can do that; `finish` sets the run's status and
        end time, in the same transaction or before them, never after: the
        tags record that the run is synced whole. Returns how many requests
        it took."""

    def send(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
             tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
             finish: tuple[str, int | None] | None = None) -> Sent:
        """Where traits.writes_ahead: write, but returning before the write
        is committed (it may be committed with others' writes later)."""

    def flush(self) -> None:
        """Where traits.writes_ahead: the writes sent so far committed as
        soon as the database can take them, not held for more to join
        them; returns at once."""

    def upload_artifact(self, artifact_uri: str, relative: str, source: ArtifactSource) -> str:
        """Puts the file `source` at `relative` below a run's artifact root,
        whole; returns the sha256 of the bytes sent. Raises
        ArtifactsNotServed where the target can't hold them, ItemRefused for
        a file it refuses, SourceChanged for one that changed while it was
        sent, OSError where it can't be read."""

    def rewind(self, run_id: str, cuts: Sequence[tuple[int, Sequence[str]]], tags: Sequence[tuple[str, str]]) -> int:
        """The run's rewinds: for each (step, keys) of `cuts`, the samples of
        those keys above the step taken out where the target can
        (Traits.deletes_samples), its latest values made again, and `tags`
        set, together; the requests it took."""

    def log_inputs(self, run_id: str, inputs: Sequence["DatasetInput"]) -> int:
        """The datasets the run used (kivrel_sync.run_inputs), each with its
        input tags, as MLflow's log_inputs records them: a dataset the
        experiment holds (its name and digest) or an input the run holds is
        kept once. The requests it took."""

    def delete_tags(self, run_id: str, keys: Sequence[str]) -> int:
        """Takes the tags away (a run's mark that no longer holds: it stalled,
        and logs again); the requests it took."""

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        """Tags the run with why, then deletes it (MLflow's soft delete)."""

    def restore_run(self, run_id: str, untag: str) -> TargetRun: ...

    def close(self) -> None: ...

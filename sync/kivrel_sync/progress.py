"""What a target run records of its sync, in tags of its own, written in the
same request as the data they cover, so the record is never ahead of it.

- "kivrel.source_run_id": the store run's id, set when the run is made.
- "kivrel.sync.offsets.p" (and, once it would pass MLflow's 8,000
  characters, "kivrel.sync.offsets.p0" ... ".pf" and deeper: a record in
  tags, kivrel_sync.record_tags): JSON, per metric file, "<digest of the
  key>": "<offset> <digest of the last line synced>". The offset says where
  the next sync goes on; the digest lets it check that the file still
  holds what was sent (a clone of the store that went its own way, or a
  replaced file, doesn't). Every write that carries samples of a file
  carries the tag that holds its offset. Earlier versions kept the record
  whole in "kivrel.sync.offsets" (".2", ".3", ...), and before that a tag
  per file, "kivrel.sync.offset.<digest of the key>", some with the offset
  alone: they are still read, and the newer form, where it names the file,
  wins.
- "kivrel.sync.artifacts.p" (and deeper, as the offsets): per artifact
  sent, by its path below artifacts/, [size, mtime_ns, sha256 of the bytes
  sent, and "racy" where its time lay within the file system's time
  resolution of the send, or "gone" once its deletion from the store was
  told]. Earlier versions kept it whole in "kivrel.sync.artifacts".
- "kivrel.sync.store_state": a digest of the sizes and times of the store
  run's files as they stood when the run was last synced whole, and
  " values" after it where its artifacts were not sent (--no-artifacts),
  " references" where the files it logged by reference were sent too: a
  sync that finds them so again knows, without opening a file, that
  nothing is new (a sync that sends artifacts, that they are still to be
  sent).
- "kivrel.sync.sent_from": "<host>:<store folder>" of the sync that sent the
  run's latest samples, written with them: when two copies of a store went
  their own ways, the warning can say which one the target run follows.
- per store experiment, on the target experiment,
  "kivrel.source_experiment.<digest of the store experiment's id and
  creation time>" = the store experiment's name when first synced: so that
  its runs are found again after the target experiment was renamed, and two
  stores whose experiments share an id (the integer ids MLflow gives) and a
  creation time (kept to the second) are never taken for one: for an
  integer id the name must match too. Earlier versions set "1" (trusted as
  before), or marked by the id alone, trusted for ids that no other store
  draws (UUIDs), never for integers.
- on a run that lost a race (two syncs made a run for one store run at
  once), "kivrel.sync.superseded_by" before it is deleted; on a run deleted
  because it was deleted in the store, "kivrel.sync.deleted" = "store". A
  deleted run with neither was deleted by someone in the target."""

import hashlib
from dataclasses import dataclass

from kivrel_sync.record_tags import TagRecord

SOURCE_RUN_TAG = "kivrel.source_run_id"
OFFSET_TAG_PREFIX = "kivrel.sync.offset."
SENT_FROM_TAG = "kivrel.sync.sent_from"
STORE_STATE_TAG = "kivrel.sync.store_state"
# The digest of the run's datasets file as the target holds its datasets.
INPUTS_TAG = "kivrel.sync.inputs"
SOURCE_EXPERIMENT_TAG_PREFIX = "kivrel.source_experiment."
SUPERSEDED_TAG = "kivrel.sync.superseded_by"
DELETED_TAG = "kivrel.sync.deleted"
# The sync's own tags: never taken from a store (a store's tag of that name
# would be taken for the sync's record). kivrel's other tags (kivrel.attempt,
# kivrel.failed_rank) are the run's, and synced as any.
OWN_TAG_PREFIXES = ("kivrel.sync.", SOURCE_RUN_TAG, SOURCE_EXPERIMENT_TAG_PREFIX)


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def metric_id(metric_key: str, origin: str | None = None) -> str:
    """Metric keys may be as long as a tag key may be, so the key is named by
    a digest; a file of the key made apart from the one first synced (its
    first line's digest, `origin`, differs) has a record of its own."""
    return digest(metric_key if origin is None else f"{metric_key}\0{origin}")


def offset_tag(metric_key: str) -> str:
    """The tag of a metric file's offset as earlier versions kept it."""
    return OFFSET_TAG_PREFIX + metric_id(metric_key)


def store_state(fingerprint: tuple, artifacts: bool = True, references: bool = False) -> str:
    """The record that the run is synced whole as its files stand, its
    artifacts sent or (--no-artifacts) not, and the files it logged by
    reference sent too (--upload-references) or only hashed."""
    # File names that aren't UTF-8 come as surrogates: kept as their bytes.
    state = hashlib.sha256(repr(fingerprint).encode("utf-8", "surrogateescape")).hexdigest()[:16]
    if not artifacts:
        return f"{state} values"
    return f"{state} references" if references else state


def source_experiment_tag(store_experiment_id: str, creation_time: int | None) -> str:
    return SOURCE_EXPERIMENT_TAG_PREFIX + digest(f"{store_experiment_id}\0{creation_time}")


def legacy_source_experiment_tag(store_experiment_id: str) -> str | None:
    """The mark of earlier versions, where it still tells stores apart."""
    if store_experiment_id.isdigit():
        return None
    return SOURCE_EXPERIMENT_TAG_PREFIX + digest(store_experiment_id)


@dataclass(frozen=True)
class Offset:
    offset: int = 0
    line_digest: str | None = None  # None: nothing synced yet, or an older tag
    # The digest of the file's first line: the file's origin. A copy of a
    # store shares it; a file made apart (a requeued attempt of the run in
    # another node's store) has its own. None in older records.
    first_digest: str | None = None

    def tag_value(self) -> str:
        if self.line_digest is None:
            return str(self.offset)
        return f"{self.offset} {self.line_digest}" + (f" {self.first_digest}" if self.first_digest else "")

    @classmethod
    def parse(cls, value: str | None) -> "Offset":
        """Raises ValueError for a tag that isn't ours."""
        if not value:
            return cls()
        offset, *digests = value.split(" ")
        number = int(offset)
        if number < 0 or len(digests) > 2:
            raise ValueError(value)
        return cls(number, digests[0] if digests and digests[0] else None,
                   digests[1] if len(digests) > 1 and digests[1] else None)


OFFSETS_TAG = "kivrel.sync.offsets"
ARTIFACTS_TAG = "kivrel.sync.artifacts"


def offset_tag_record(tags: dict[str, str]) -> TagRecord:
    """The target run's record of offsets, as its tags hold it."""
    return TagRecord.of(OFFSETS_TAG, lambda name: name, tags)


def offset_record(tags: dict[str, str]) -> tuple[dict[str, Offset], list[str]]:
    """The offsets a target run records, by metric_id (earlier versions'
    tags, then the record, which wins), and the tags among them that hold
    no offset."""
    record: dict[str, Offset] = {}
    bad: list[str] = []
    for key, value in tags.items():
        if key.startswith(OFFSET_TAG_PREFIX):
            try:
                record[key[len(OFFSET_TAG_PREFIX):]] = Offset.parse(value)
            except ValueError:
                bad.append(key)
    held = offset_tag_record(tags)
    bad += held.bad
    for name, value in held.entries.items():
        try:
            record[name] = Offset.parse(value if isinstance(value, str) else None)
        except ValueError:
            bad.append(OFFSETS_TAG)
    return record, bad


def offset_tags(record: dict[str, Offset]) -> dict[str, str]:
    """A whole record of offsets as the tags a new target run gets."""
    return offset_tag_record({}).write({name: offset.tag_value() for name, offset in record.items()})


@dataclass(frozen=True)
class ArtifactSent:
    size: int
    mtime_ns: int
    sha256: str
    state: str = ""  # "racy": its time lay within the clock's resolution of the send; "gone": told deleted

    def tag_value(self) -> list:
        return [self.size, self.mtime_ns, self.sha256] + ([self.state] if self.state else [])


def artifact_tag_record(tags: dict[str, str]) -> TagRecord:
    return TagRecord.of(ARTIFACTS_TAG, digest, tags)


def artifact_record(tags: dict[str, str]) -> dict[str, ArtifactSent]:
    """What the target run records of the artifacts sent to it; an entry
    that isn't ours records nothing."""
    record: dict[str, ArtifactSent] = {}
    for path, entry in artifact_tag_record(tags).entries.items():
        try:
            size, mtime_ns, sent, *state = entry
            record[path] = ArtifactSent(int(size), int(mtime_ns), str(sent), str(state[0]) if state else "")
        except (ValueError, TypeError):
            continue
    return record

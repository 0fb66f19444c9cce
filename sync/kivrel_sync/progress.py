"""What a target run records of its sync, in tags of its own, written in the
same request as the data they cover, so the record is never ahead of it.

- "kivrel.source_run_id": the store run's id, set when the run is made.
- "kivrel.sync.offsets" (and ".2", ".3", ... where one tag would pass
  MLflow's 8,000 characters): JSON, per metric file, "<digest of the key>":
  "<offset> <digest of the last line synced>". The offset says where the
  next sync goes on; the digest lets it check that the file still holds
  what was sent (a clone of the store that went its own way, or a replaced
  file, doesn't). Every write that carries samples carries the whole
  record. Earlier versions kept a tag per file,
  "kivrel.sync.offset.<digest of the key>", some with the offset alone:
  they are still read, and the record, where it names the file, wins.
- "kivrel.sync.store_state": a digest of the sizes and times of the store
  run's files as they stood when the run was last synced whole: a sync that
  finds them so again knows, without opening a file, that nothing is new.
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

SOURCE_RUN_TAG = "kivrel.source_run_id"
OFFSET_TAG_PREFIX = "kivrel.sync.offset."
SENT_FROM_TAG = "kivrel.sync.sent_from"
STORE_STATE_TAG = "kivrel.sync.store_state"
SOURCE_EXPERIMENT_TAG_PREFIX = "kivrel.source_experiment."
SUPERSEDED_TAG = "kivrel.sync.superseded_by"
DELETED_TAG = "kivrel.sync.deleted"
# The sync's own tags: never taken from a store (a store's tag of that name
# would be taken for the sync's record). kivrel's other tags (kivrel.attempt,
# kivrel.failed_rank) are the run's, and synced as any.
OWN_TAG_PREFIXES = ("kivrel.sync.", SOURCE_RUN_TAG, SOURCE_EXPERIMENT_TAG_PREFIX)


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def metric_id(metric_key: str) -> str:
    """Metric keys may be as long as a tag key may be, so the key is named by
    a digest."""
    return digest(metric_key)


def offset_tag(metric_key: str) -> str:
    """The tag of a metric file's offset as earlier versions kept it."""
    return OFFSET_TAG_PREFIX + metric_id(metric_key)


def store_state(fingerprint: tuple) -> str:
    # File names that aren't UTF-8 come as surrogates: kept as their bytes.
    return hashlib.sha256(repr(fingerprint).encode("utf-8", "surrogateescape")).hexdigest()[:16]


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

    def tag_value(self) -> str:
        return str(self.offset) if self.line_digest is None else f"{self.offset} {self.line_digest}"

    @classmethod
    def parse(cls, value: str | None) -> "Offset":
        """Raises ValueError for a tag that isn't ours."""
        if not value:
            return cls()
        offset, _, line_digest = value.partition(" ")
        number = int(offset)
        if number < 0:
            raise ValueError(value)
        return cls(number, line_digest or None)


# The offsets of a run's metric files, by metric_id: JSON in
# "kivrel.sync.offsets" and ".2", ".3", ... as the record grows.
OFFSETS_TAG = "kivrel.sync.offsets"
# Artifacts sent whole, by their path below artifacts/: (size, mtime_ns,
# sha256 of the bytes sent), recorded after each file, so that a file is
# sent again only when the store's copy changed, or its send was cut short.
# JSON in "kivrel.sync.artifacts", and in ".2", ".3", ... where one tag
# would pass MLflow's 8,000 characters.
ARTIFACTS_TAG = "kivrel.sync.artifacts"
_CHUNK = 7_500


def _chunk_keys(tags: dict[str, str], base: str) -> list[str]:
    """The tags of a record kept in `base`, ".2", ".3", ..., in order."""
    def number(key: str) -> int:
        suffix = key[len(base) + 1:]
        return int(suffix) if suffix.isdigit() else 0

    keys = [k for k in tags if k == base or (k.startswith(base + ".") and number(k) >= 2)]
    return sorted(keys, key=lambda k: 1 if k == base else number(k))


def _record_tags(base: str, record: dict) -> dict[str, str]:
    """`record` as JSON tags, each within MLflow's limit."""
    import json

    chunks: list[dict] = [{}]
    size = 2
    for name in sorted(record):
        entry = len(json.dumps({name: record[name]}, separators=(",", ":")))
        if size + entry > _CHUNK and chunks[-1]:
            chunks.append({})
            size = 2
        chunks[-1][name] = record[name]
        size += entry
    return {base if i == 0 else f"{base}.{i + 1}": json.dumps(chunk, separators=(",", ":"))
            for i, chunk in enumerate(chunks)}


def offset_record(tags: dict[str, str]) -> tuple[dict[str, Offset], list[str]]:
    """The offsets a target run records, by metric_id (earlier versions'
    tags, then the record, which wins), and the tags among them that hold
    no offset."""
    import json

    record: dict[str, Offset] = {}
    bad: list[str] = []
    for key, value in tags.items():
        if key.startswith(OFFSET_TAG_PREFIX):
            try:
                record[key[len(OFFSET_TAG_PREFIX):]] = Offset.parse(value)
            except ValueError:
                bad.append(key)
    for key in _chunk_keys(tags, OFFSETS_TAG):
        try:
            for name, value in json.loads(tags[key]).items():
                record[str(name)] = Offset.parse(value)
        except (ValueError, TypeError, AttributeError):
            bad.append(key)
    return record, bad


def offset_tags(record: dict[str, Offset]) -> dict[str, str]:
    return _record_tags(OFFSETS_TAG, {name: offset.tag_value() for name, offset in record.items()})


def artifact_record(tags: dict[str, str]) -> dict[str, tuple[int, int, str]]:
    """What the target run records of the artifacts sent to it; a tag that
    isn't ours (no JSON) records nothing."""
    import json

    record: dict[str, tuple[int, int, str]] = {}
    for key in _chunk_keys(tags, ARTIFACTS_TAG):
        try:
            for path, (size, mtime_ns, sent) in json.loads(tags[key]).items():
                record[path] = (int(size), int(mtime_ns), str(sent))
        except (ValueError, TypeError, AttributeError):
            continue
    return record


def artifact_tags(record: dict[str, tuple[int, int, str]]) -> dict[str, str]:
    """The record as tags, each within MLflow's limit."""
    return _record_tags(ARTIFACTS_TAG, {path: list(entry) for path, entry in record.items()})

"""What a target run records of its sync, in tags of its own, written in the
same request as the data they cover, so the record is never ahead of it.

- "kivrel.source_run_id": the store run's id, set when the run is made.
- per metric file, "kivrel.sync.offset.<digest of the key>": "<offset>
  <digest of the last line synced>". The offset says where the next sync
  goes on; the digest lets it check that the file still holds what was sent
  (a clone of the store that went its own way, or a replaced file, doesn't).
  Tags written by earlier versions hold the offset alone; they are trusted.
- "kivrel.sync.store_state": a digest of the sizes and times of the store
  run's files as they stood when the run was last synced whole: a sync that
  finds them so again knows, without opening a file, that nothing is new.
- "kivrel.sync.sent_from": "<host>:<store folder>" of the sync that sent the
  run's latest samples, written with them: when two copies of a store went
  their own ways, the warning can say which one the target run follows.
- per store experiment, on the target experiment,
  "kivrel.source_experiment.<digest of the store experiment's id and
  creation time>": so that its runs are found again after the target
  experiment was renamed, and two stores whose experiments share an id (the
  integer ids MLflow gives) are never taken for one. Earlier versions
  marked by the id alone; such a mark is trusted for ids that no other
  store draws (UUIDs), never for integers.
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
OWN_TAG_PREFIXES = ("kivrel.",)


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def offset_tag(metric_key: str) -> str:
    """Metric keys may be as long as a tag key may be, so the key is named by
    a digest."""
    return OFFSET_TAG_PREFIX + digest(metric_key)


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

"""The record a run's sync keeps in its tags, as a target holds it: whatever
sequence of writes, the tags read back give every entry its last value,
no tag passes the limit, and a write carries only tags whose entries it
changed (its size grows with what changed, not with what exists)."""

import json

from hypothesis import given, settings
from hypothesis import strategies as st

from kivrel_sync.progress import digest
from kivrel_sync.record_tags import CHUNK, TagRecord, legacy_chunk_keys

BASE = "kivrel.sync.artifacts"


def entry_size(name: str, value) -> int:
    return len(json.dumps({name: value}, separators=(",", ":")))


@settings(max_examples=60, deadline=None)
@given(st.lists(st.dictionaries(st.text("abcdefgh/._", min_size=1, max_size=60), st.integers(0, 10**12),
                                min_size=1, max_size=400), min_size=1, max_size=12))
def test_a_record_read_back_holds_every_last_value_within_the_limit(writes: list[dict]):
    held: dict[str, str] = {}  # the target run's tags
    model: dict[str, int] = {}
    for updates in writes:
        record = TagRecord.of(BASE, digest, held)  # each write by a sync that read the tags afresh
        tags = record.write(dict(updates))
        assert all(len(value) <= CHUNK for value in tags.values())
        # Only tags that hold a changed entry: their size is bounded by the
        # changed entries and what shares a tag with them.
        for key, value in tags.items():
            assert set(json.loads(value)) & set(updates), key
        held.update(tags)
        model.update(updates)
        assert TagRecord.of(BASE, digest, held).entries == model


def test_one_changed_entry_of_thousands_is_one_small_tag():
    names = [f"checkpoints/epoch={i}/shard-{i % 7}.bin" for i in range(6_000)]
    record = TagRecord.of(BASE, digest, {})
    held = record.write({name: [i, i * 1000, "0" * 64] for i, name in enumerate(names)})
    assert len(held) > 100  # more than one log-batch of a server takes
    assert all(len(v) <= CHUNK for v in held.values())
    # Every tag at least a quarter full: the split halves what it splits.
    assert min(len(v) for v in held.values()) >= CHUNK // 4
    again = TagRecord.of(BASE, digest, held)
    changed = again.write({names[17]: [1, 2, "f" * 64]})
    assert len(changed) == 1 and len(next(iter(changed.values()))) <= CHUNK
    held.update(changed)
    assert TagRecord.of(BASE, digest, held).entries[names[17]] == [1, 2, "f" * 64]


def test_earlier_versions_whole_records_are_read_and_overridden():
    legacy = {BASE: json.dumps({"a.txt": [1, 1, "x"], "b.txt": [2, 2, "y"]}), BASE + ".2": json.dumps({"c.txt": [3, 3, "z"]})}
    assert legacy_chunk_keys(legacy, BASE) == [BASE, BASE + ".2"]
    record = TagRecord.of(BASE, digest, legacy)
    assert set(record.entries) == {"a.txt", "b.txt", "c.txt"}
    tags = record.write({"b.txt": [5, 5, "w"]})
    assert set(tags) == {BASE + ".p"} and json.loads(tags[BASE + ".p"]) == {"b.txt": [5, 5, "w"]}
    read = TagRecord.of(BASE, digest, {**legacy, **tags}).entries
    assert read == {"a.txt": [1, 1, "x"], "b.txt": [5, 5, "w"], "c.txt": [3, 3, "z"]}
    assert TagRecord.of(BASE, digest, {BASE: "not JSON"}).bad == [BASE]

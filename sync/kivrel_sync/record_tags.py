"""A record of many entries (a run's metric files, its artifacts) kept in the
target run's tags, within every limit of the target however large it grows:
each tag at most CHUNK characters of JSON (MLflow keeps 8,000), and each
write carries only the tags whose entries it changes, so the record a run's
sync writes grows with what changed, not with what exists. A run of 15,000
metric files or 6,000 artifacts needs more than the 100 tags one of a
server's log-batch requests takes; rewritten whole, a record of n artifacts
written after each of them costs n² characters.

The entries are spread over tags by the bits of the digests of their
names, as a binary trie of prefixes: "<base>.p" holds every entry while it
fits; a tag that would outgrow CHUNK is split in two by the next bit of its
entries' digests ("<base>.p0" and "<base>.p1", and so on), each about half
full. An entry lives in the tag of the longest prefix of its digest that
is known to the record. Read back, a deeper tag wins over a shallower one
(a tag that was split is not written again: every entry it held is in a
deeper one), so that two syncs that write one run at once, one of them
splitting a tag the other does not know is split, leave a record that is
at worst behind (what is sent again, the target keeps once), never ahead.

Earlier versions kept the whole record in "<base>", "<base>.2", "<base>.3"
..., rewritten with every write: those tags are still read, and any tag of
the trie wins over them."""

import json
from collections.abc import Callable
from dataclasses import dataclass, field

CHUNK = 7_500
TRIE_MARK = ".p"
BITS = "01"
_NIBBLES = {c: f"{int(c, 16):04b}" for c in "0123456789abcdef"}


def bits_of(hex_digest: str) -> str:
    return "".join(_NIBBLES[c] for c in hex_digest.lower() if c in _NIBBLES)


def _dumps(entries: dict) -> str:
    return json.dumps(entries, separators=(",", ":"), sort_keys=True)


def legacy_chunk_keys(tags: dict[str, str], base: str) -> list[str]:
    """The tags of a record as earlier versions kept it: `base`, ".2", ".3",
    ..., in order."""
    def number(key: str) -> int:
        suffix = key[len(base) + 1:]
        return int(suffix) if suffix.isdigit() else 0

    keys = [k for k in tags if k == base or (k.startswith(base + ".") and number(k) >= 2)]
    return sorted(keys, key=lambda k: 1 if k == base else number(k))


@dataclass
class TagRecord:
    """The record as a target run's tags hold it. `digest_of(name)` is the
    hexadecimal digest whose bits place an entry in the trie."""

    base: str
    digest_of: Callable[[str], str]
    entries: dict = field(default_factory=dict)  # name -> its JSON value
    bad: list[str] = field(default_factory=list)  # tags of the record that hold no JSON mapping
    # The trie's tags by prefix, each with the names of the entries it holds.
    members: dict[str, set[str]] = field(default_factory=dict)
    _home: dict[str, str] = field(default_factory=dict)  # name -> the prefix of the tag holding it
    _depth: int = 0  # the longest prefix in members
    _bits_of: dict[str, str] = field(default_factory=dict)

    @classmethod
    def of(cls, base: str, digest_of: Callable[[str], str], tags: dict[str, str]) -> "TagRecord":
        record = cls(base, digest_of)
        for key in legacy_chunk_keys(tags, base):
            record._take(key, tags[key], None)
        mark = base + TRIE_MARK
        trie = [k for k in tags if k.startswith(mark) and all(c in BITS for c in k[len(mark):])]
        for key in sorted(trie, key=len):  # shallow first: a deeper tag wins
            record._take(key, tags[key], key[len(mark):])
        return record

    def _take(self, key: str, value: str, prefix: str | None) -> None:
        try:
            entries = json.loads(value)
            if not isinstance(entries, dict):
                raise ValueError(value)
        except ValueError:
            self.bad.append(key)
            return
        if prefix is not None and prefix not in self.members:
            self.members[prefix] = set()
            self._depth = max(self._depth, len(prefix))
        for name, entry in entries.items():
            name = str(name)
            self.entries[name] = entry
            if prefix is not None:
                self._move(name, prefix)

    def _move(self, name: str, prefix: str) -> None:
        old = self._home.get(name)
        if old is not None:
            self.members[old].discard(name)
        self._home[name] = prefix
        if prefix not in self.members:
            self.members[prefix] = set()
            self._depth = max(self._depth, len(prefix))
        self.members[prefix].add(name)

    def tag_of(self, prefix: str) -> str:
        return self.base + TRIE_MARK + prefix

    def _bits(self, name: str) -> str:
        bits = self._bits_of.get(name)
        if bits is None:
            bits = self._bits_of[name] = bits_of(self.digest_of(name))
        return bits

    def home_of(self, name: str) -> str:
        """The prefix of the tag an entry of that name goes into."""
        if not self._depth:  # a record of one tag (nearly all): no digest to make
            return ""
        digest = self._bits(name)
        for length in range(min(len(digest), self._depth), 0, -1):
            if digest[:length] in self.members:
                return digest[:length]
        return ""

    def tags_touched(self, names) -> set[str]:
        """The trie's tags that a write of entries of these names carries (a
        split adds more, for which the caller leaves room)."""
        return {self.home_of(name) for name in names}

    def write(self, updates: dict) -> dict[str, str]:
        """Puts `updates` in the record and returns the tags to write for
        them: only those that hold an entry that changed, split where one
        would outgrow CHUNK. The caller sends them, or drops the record."""
        touched = set()
        for name, entry in updates.items():
            home = self.home_of(name)
            self.entries[name] = entry
            self._move(name, home)
            touched.add(home)
        tags: dict[str, str] = {}
        for prefix in sorted(touched):
            self._write(prefix, tags, set(updates))
        return tags

    def _write(self, prefix: str, tags: dict[str, str], changed: set[str]) -> None:
        names = sorted(self.members.get(prefix, ()))
        text = _dumps({name: self.entries[name] for name in names})
        if len(text) <= CHUNK or len(prefix) >= SPLIT_DEPTH_MOST:
            tags[self.tag_of(prefix)] = text
            return
        # Split by the next bit: the halves take its entries, and the tag
        # itself, superseded by them, is not written again. A half with no
        # changed entry is not written either: the tag it splits still
        # holds its entries as they are, and a deeper tag wins only where
        # there is one.
        children: dict[str, bool] = {}
        for name in names:
            child = prefix + self._bits(name)[len(prefix)]
            self._move(name, child)
            children[child] = children.get(child, False) or name in changed
        for child, holds_changes in sorted(children.items()):
            if holds_changes:
                self._write(child, tags, changed)


# Deeper than this no tag is split (64 bits: every digest has as many); a
# tag there holds what it must.
SPLIT_DEPTH_MOST = 64

"""The writes of one run, filled up to the target's limits and sent as they
fill. Every write that carries samples of a metric file carries the tag of
the record (kivrel_sync.record_tags) that holds the offset its last line
ends at, so the record is never ahead of the data; tags past the target's
limit for one write go in the writes after it, the run's store state
(the mark that it is synced whole) in the last."""

import os
from dataclasses import dataclass

from kivrel_sync.errors import ItemRefused
from kivrel_sync.metric_lines import line_digest
from kivrel_sync.problems import Problem
from kivrel_sync.progress import SENT_FROM_TAG, STORE_STATE_TAG, Offset, offset_tag_record
from kivrel_sync.targets.base import Limits, Sent, Target

# Tags a record's split may add to one write: a tag split in two, twice.
SPLIT_ROOM = 4


def write_tags(target: Target, run_id: str, what: str, tags: list[tuple[str, str]], limits: Limits, *,
               params=(), samples=(), finish=None) -> int:
    """One write, and more where `tags` pass the limit of one: the first
    carries the params, samples and finish and as many tags as fit; the
    others the rest of the tags, in order. Returns the requests made."""
    return send_tags(target, run_id, what, tags, limits, params=params, samples=samples, finish=finish,
                     ahead=False)[0]


def send_tags(target: Target, run_id: str, what: str, tags: list[tuple[str, str]], limits: Limits, *,
              params=(), samples=(), finish=None, ahead: bool) -> tuple[int, Sent | None]:
    """As write_tags; where `ahead` and the target takes writes ahead of
    their commit, the last write is sent without waiting for it: returns
    the requests made and that write, in flight (None: all are made)."""
    room = max(1, min(limits.tags, limits.entities))
    first_room = max(0, min(room, limits.entities - len(params) - len(samples)))
    writes = [dict(params=params, tags=tags[:first_room], samples=samples, finish=finish)]
    rest = tags[first_room:]
    writes += [dict(tags=rest[start:start + room]) for start in range(0, len(rest), room)]
    requests = sum(target.write(run_id, what, **write) for write in writes[:-1])
    if ahead and target.traits.writes_ahead:
        return requests, target.send(run_id, what, **writes[-1])
    return requests + target.write(run_id, what, **writes[-1]), None


@dataclass
class InFlight:
    """A run's write sent ahead of its commit, and what it adds to the
    counts once it is committed."""

    sent: Sent
    counts: dict[str, int]

    def land(self, counts) -> None:
        """Waits for the commit; raises what refused the write."""
        writes = self.sent.wait()
        counts.add(writes=writes, **self.counts)


class Batch:
    """`ahead`: its writes may be sent ahead of their commit, one at a time
    (a write of the run waits for the one before it to land first: two of
    its writes are never in flight at once, so their tags of the record
    of offsets can't arrive out of order)."""

    def __init__(self, applier, plan, ahead: bool = False):
        self.applier = applier
        self.ahead = ahead
        self.in_flight: InFlight | None = None
        self.target = applier.target
        self.limits = applier.target.traits.limits
        self.run_id = plan.target_run_id
        self.what = f"the run {plan.run.path}"
        self.trusted = plan.run.root or plan.run.path  # no link below it is followed
        self.problems = plan.problems
        self.sent = False
        # The run's record of offsets as the target holds it: each write
        # that carries samples carries the tags of it that it changes.
        self.record = plan.offset_tags_held if plan.offset_tags_held is not None else offset_tag_record({})
        self._clear()

    def _clear(self) -> None:
        self.params: list[tuple[str, str]] = []
        self.tags: list[tuple[str, str]] = []
        self.samples: list = []
        # metric_id -> (end, line, the file's origin) of the last line this
        # batch carries of that file: its offset's digest is made once, when
        # the batch is sent.
        self.offsets: dict[str, tuple[int, bytes, str | None]] = {}
        self.record_tags: set[str] = set()  # the tags of the record those offsets go into
        self.own: dict[str, str] = {}  # other tags of the sync's own

    def _tags_estimate(self, metric_id: str | None = None) -> int:
        record = len(self.record_tags)
        if metric_id is not None and metric_id not in self.offsets \
                and self.record.home_of(metric_id) not in self.record_tags:
            record += 1
        if record:
            record += SPLIT_ROOM + 1  # and sent_from
        return len(self.tags) + len(self.own) + 1 + record

    def sample_room(self, metric_id: str | None = None) -> int:
        """How many more samples this batch takes (0: it is full), of the
        metric file `metric_id` where given."""
        tags = self._tags_estimate(metric_id)
        if tags >= self.limits.tags or len(self.params) >= self.limits.params:
            return 0
        entities = len(self.params) + len(self.samples) + tags
        return max(0, min(self.limits.entities - entities, self.limits.samples - len(self.samples)))

    def _room(self) -> bool:
        return self.sample_room() > 0

    def add_param(self, key: str, value: str) -> None:
        if not self._room():
            self.flush()
        self.params.append((key, value))

    def add_tag(self, key: str, value: str) -> None:
        if not self._room():
            self.flush()
        self.tags.append((key, value))

    def add_own_tag(self, key: str, value: str) -> None:
        """A tag of the sync's own: sent, not counted as the store's."""
        if not self._room():
            self.flush()
        self.own[key] = value

    def pending(self) -> bool:
        return bool(self.params or self.tags or self.samples or self.offsets or self.own)

    def add_samples(self, samples: list, metric, end: int, line: bytes, first: str | None = None) -> None:
        """Samples of one metric file, as many as sample_room() said, up to
        the line that ends at `end`; `first`: the digest of the file's first
        line (its origin), where known."""
        self.samples.extend(samples)
        self._note_offset(metric.metric_id, end, line, first)

    def _note_offset(self, metric_id: str, end: int, line: bytes, first: str | None) -> None:
        if metric_id not in self.offsets:
            self.record_tags.add(self.record.home_of(metric_id))
        self.offsets[metric_id] = (end, line, first)

    def move_offset(self, metric, end: int, line: bytes, first: str | None = None) -> None:
        """A line that is passed over: the offset moves past it all the same."""
        if metric.metric_id not in self.offsets and self.sample_room(metric.metric_id) == 0:
            self.flush()
        self._note_offset(metric.metric_id, end, line, first)

    def progress(self, count: int) -> None:
        self.applier.progress(count)

    def land(self) -> None:
        """Waits for the write in flight, if any; raises what refused it."""
        in_flight, self.in_flight = self.in_flight, None
        if in_flight is not None:
            in_flight.land(self.applier.counts)

    def flush(self, finish: tuple[str, int | None] | None = None) -> None:
        """Sends what the batch holds (ahead of its commit where it may); the
        write before it lands first."""
        self.land()
        if not (self.pending() or finish):
            return
        self.applier.halt.check()
        tags = list(self.tags)
        if self.offsets:
            # The record is dropped with the run's sync if this write fails.
            updates = {name: Offset(end, line_digest(line), first).tag_value()
                       for name, (end, line, first) in self.offsets.items()}
            tags += list(self.record.write(updates).items())
            tags.append((SENT_FROM_TAG, self.applier.sent_from))
        # The store state says "synced whole": it goes in the last request.
        tags += sorted(self.own.items(), key=lambda item: item[0] == STORE_STATE_TAG)
        counts = {"samples": len(self.samples), "params": len(self.params), "tags": len(self.tags)}
        # A refusal of params and tags alone is sorted out item by item, below,
        # so such a write is waited for; a refusal of any other is the run's.
        refused_whole = not (self.params or self.tags) or self.samples or self.offsets
        try:
            requests, sent = send_tags(self.target, self.run_id, self.what, tags, self.limits, params=self.params,
                                       samples=self.samples, finish=finish, ahead=self.ahead and refused_whole)
        except ItemRefused:
            if refused_whole:
                raise
            self._one_by_one(finish)
        else:
            if sent is not None:
                self.applier.counts.add(writes=requests)
                self.in_flight = InFlight(sent, counts)
            else:
                self.applier.counts.add(writes=requests, **counts)
        self.sent = True
        self._clear()

    def _one_by_one(self, finish) -> None:
        """A batch of params and tags that the target refused: sent one by
        one, so that only the one it refuses is reported."""
        run_path = self.what.removeprefix("the run ")
        for kind, items in (("params", self.params), ("tags", self.tags)):
            for key, value in items:
                try:
                    requests = self.target.write(self.run_id, f"the {kind[:-1]} {key!r}", **{kind: [(key, value)]})
                    self.applier.counts.add(writes=requests, **{kind: 1})
                except ItemRefused as refusal:
                    self.problems.append(Problem(os.path.join(run_path, kind, key), str(refusal)))
        # The store state stays unsent: a refused item means the run is not synced whole.
        if finish is not None:
            self.applier.counts.add(writes=self.target.write(self.run_id, self.what, finish=finish))

    def finish(self, finish: tuple[str, int | None] | None) -> None:
        self.flush(finish)

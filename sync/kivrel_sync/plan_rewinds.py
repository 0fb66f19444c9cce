"""A run's rewinds (resumes from a checkpoint, include/kivrel/rewind.hpp)
that the target does not hold yet. Each took the samples above its step out
of the store's live series; the target run records the rewinds it holds in
"kivrel.sync.rewinds" ("<attempt>:<step> ..."). A database target takes
the same samples out of its rows, in the transaction that records the
rewind (MLflow's latest values made again); a tracking server's API deletes
no value, and there the superseded values stay beside the new ones (the
run's "kivrel.rewinds" tag lists each rewind).

The record of offsets goes back to where the store's files now continue
what the target holds: to the bytes a file kept, where what it kept was
the start of what it held (samples logged in step order), else to its
start (the target keeps the samples it holds once)."""

from dataclasses import dataclass, field

from kivrel_sync.metric_lines import digest_before
from kivrel_sync.progress import Offset, metric_id
from kivrel_sync.store import StoreRun
from kivrel_sync.targets.base import TargetRun

REWINDS_TAG = "kivrel.sync.rewinds"


@dataclass
class RewindPlan:
    count: int  # the rewinds to apply
    # What they take out: each step, with the keys whose samples above it go.
    cuts: list[tuple[int, list[str]]]
    applied: str  # the record's value once they are
    offsets: dict[str, Offset] = field(default_factory=dict)  # the record's entries that go back


def rewinds_held(target: TargetRun) -> set[str]:
    return set(target.tags.get(REWINDS_TAG, "").split())


def plan_rewinds(run: StoreRun, target: TargetRun, record: dict[str, Offset]) -> RewindPlan | None:
    held = rewinds_held(target)
    pending = [rewind for rewind in run.rewinds if f"{rewind[0]}:{rewind[1]}" not in held]
    if not pending:
        return None
    cut: dict[int, set[str]] = {}
    for _, _, files in pending:
        for key, step, _, _ in files:
            cut.setdefault(step, set()).add(key)
    plan = RewindPlan(len(pending), [(step, sorted(keys)) for step, keys in sorted(cut.items())],
                      " ".join(sorted(held | {f"{attempt}:{step}" for attempt, step, _ in pending},
                                      key=lambda token: int(token.split(":")[0]) if token.split(":")[0].isdigit()
                                      else 0)))
    # Where each file goes on from: the least it kept, over the rewinds to apply.
    back: dict[str, int | None] = {}
    for _, _, files in pending:
        for key, _, kept, prefix in files:
            known = back.get(key, kept)
            back[key] = None if not prefix or known is None else min(known, kept)
    trusted = run.root or run.path
    for key, kept in back.items():
        name = metric_id(key)
        held_offset = record.get(name)
        if held_offset is None or held_offset.offset == 0:
            continue  # nothing of it in the target yet
        goes_on = 0 if kept is None else min(kept, held_offset.offset)
        metric = run.metric_files.get(key)
        digest = None
        if goes_on > 0 and metric is not None:
            try:
                digest = digest_before(metric.path, goes_on, trusted)
            except (OSError, ValueError):
                goes_on, digest = 0, None
        else:
            goes_on = 0
        plan.offsets[name] = Offset(goes_on, digest if goes_on else None, held_offset.first_digest)
    return plan

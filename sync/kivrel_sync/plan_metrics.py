"""Which parts of a run's metric files the target lacks, from the target
run's record of offsets (kivrel_sync.progress): each file goes on from the
offset synced so far, once the line before it is checked to be the one
synced (a copy of the store that went its own way, or a replaced file,
holds another).

A file's origin is the digest of its first line. A copy of a store shares
it with the original; a file made apart has its own: a job requeued on
another node writes its next attempt into that node's store, where the run
is made afresh under the same id. Such a file has a record of its own,
and its samples go into the same run, whichever store is synced first; a
file that shares its origin and differs is the copy that went its own way."""

import os
from dataclasses import dataclass

from kivrel_sync.checks import key_refusal
from kivrel_sync.metric_lines import digest_before, first_line_digest
from kivrel_sync.problems import Problem
from kivrel_sync.progress import OFFSET_TAG_PREFIX, Offset, metric_id
from kivrel_sync.store import MetricFile, StoreRun
from kivrel_sync.store_files import reason_of
from kivrel_sync.targets.base import TargetRun


@dataclass(frozen=True)
class MetricPlan:
    key: str
    path: str
    start: int  # the offset synced so far
    end: int  # the file's size when the round began
    metric_id: str  # its name in the target run's record of offsets
    mtime_ns: int
    first_digest: str | None = None  # its origin, where known before it is read from its start


def plan_metrics(run: StoreRun, target: TargetRun, record: dict[str, Offset], bad: list[str],
                 problems: list[Problem]) -> tuple[list[MetricPlan], str | None]:
    """The metric files' new parts, or why this copy's files differ from
    what the target run holds (its `record` of offsets, and the tags among
    them that hold none)."""
    plans = []
    trusted = run.root or run.path
    for tag in bad:
        if not tag.startswith(OFFSET_TAG_PREFIX):  # the record itself: no file's offset can be trusted
            problems.append(Problem(run.path, f"the target's tag {tag} is not a record of offsets: "
                                              f"{target.tags[tag][:100]!r}; its metrics are not synced"))
            return [], None
    for key, metric in run.metric_files.items():
        name = metric_id(key)
        if OFFSET_TAG_PREFIX + name in bad and name not in record:
            tag = OFFSET_TAG_PREFIX + name
            problems.append(Problem(metric.path, f"the target's tag {tag} is not an offset: "
                                                 f"{target.tags.get(tag)!r}; not synced"))
            continue
        refusal = key_refusal("metric", key)
        if refusal:
            problems.append(Problem(metric.path, refusal))
            continue
        synced = record.get(name, Offset())
        end, diverged, problem = _goes_on(metric, synced, trusted)
        first = None
        if diverged is not None and synced.first_digest is not None:
            try:
                first = first_line_digest(metric.path, trusted)
            except (OSError, ValueError):
                first = None
            if first is not None and first != synced.first_digest:
                # Made apart from the file first synced: its own record.
                name = metric_id(key, first)
                synced = record.get(name, Offset(first_digest=first))
                end, diverged, problem = _goes_on(metric, synced, trusted)
        if problem is not None:
            problems.append(problem)
            continue
        if diverged is not None:
            return [], diverged
        if end > synced.offset:
            plans.append(MetricPlan(key, metric.path, synced.offset, end, name, metric.mtime_ns,
                                    synced.first_digest))
    return plans, None


def _goes_on(metric: MetricFile, synced: Offset, trusted: str) -> tuple[int, str | None, Problem | None]:
    """(how far to send, why the file does not go on from what was synced,
    a problem that keeps it from being read)."""
    end = metric.size
    if end < synced.offset:
        # The size was taken before the target was read: another sync may
        # have sent what the file gained since. Only a file that is still
        # shorter was replaced, or belongs to another copy.
        end = _size_now(metric)
        if end is None:
            return 0, None, Problem(metric.path, "can't be read: it vanished while it was read")
        if end < synced.offset:
            return 0, f"{metric.path} is shorter ({end:,} bytes) than what was synced from it ({synced.offset:,})", \
                None
        end = synced.offset
    try:
        # Checked also when nothing is new: a copy of the store that went its
        # own way may hold as many bytes as the original.
        if synced.line_digest is not None and digest_before(metric.path, synced.offset, trusted) \
                != synced.line_digest:
            return 0, (f"{metric.path} does not hold what was synced from it (its line before byte "
                       f"{synced.offset:,} differs)"), None
    except OSError as error:
        return 0, None, Problem(metric.path, reason_of(error))
    except ValueError as error:
        return 0, None, Problem(metric.path, str(error))
    return end, None, None


def _size_now(metric: MetricFile) -> int | None:
    try:
        return os.lstat(metric.path).st_size
    except OSError:
        return None

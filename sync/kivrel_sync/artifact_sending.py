"""A run's artifacts sent: each file opened from the store without following
links (kivrel_sync.store_files), put whole where the target keeps the run's
artifacts, and recorded in the target run's record of them
(kivrel_sync.progress) every RECORD_FILES files or RECORD_SECONDS seconds,
before any file of RECORD_BEFORE bytes or more, and at the end, in the tags
of the record that changed. A sync cut short sends again the small files it
sent since the record was last written (the target takes the same bytes
again) and the large one it was sending, and never takes a file for sent
that was not."""

import os
import time

from kivrel_sync.batch import write_tags
from kivrel_sync.errors import ArtifactsNotServed, ItemRefused
from kivrel_sync.plan_artifacts import is_racy
from kivrel_sync.problems import Problem
from kivrel_sync.progress import ArtifactSent, artifact_tag_record
from kivrel_sync.store_files import open_in, reason_of
from kivrel_sync.targets.artifact_files import SourceChanged, SourceUnreadable
from kivrel_sync.targets.base import ArtifactSource

RECORD_FILES = 100
RECORD_SECONDS = 2.0
RECORD_BEFORE = 1 << 20


def send_artifacts(applier, plan) -> bool:
    """The plan's artifacts sent and recorded; whether any file was sent."""
    if not plan.artifacts and not plan.artifact_record_only:
        return False
    target, counts = applier.target, applier.counts
    record = plan.artifact_record if plan.artifact_record is not None else artifact_tag_record({})
    trusted = plan.run.root or plan.run.path
    pending: dict[str, ArtifactSent] = dict(plan.artifact_record_only)
    written_at = time.monotonic()
    sent_any = False

    def write_record() -> None:
        tags = record.write({path: entry.tag_value() for path, entry in pending.items()})
        pending.clear()
        if tags:
            counts.add(writes=write_tags(target, plan.target_run_id, "the record of its artifacts",
                                         sorted(tags.items()), target.traits.limits))

    for artifact in plan.artifacts:
        applier.halt.check()
        if pending and artifact.size >= RECORD_BEFORE:
            write_record()  # what was sent stays sent, however long this one takes
            written_at = time.monotonic()
        try:
            fd = open_in(artifact.path, trusted)
        except OSError as error:
            plan.problems.append(Problem(artifact.path, reason_of(error)))
            continue
        except ValueError as error:
            plan.problems.append(Problem(artifact.path, str(error)))
            continue
        try:
            source = ArtifactSource(artifact.path, fd, os.fstat(fd).st_size)
            sent = target.upload_artifact(plan.artifact_uri or "", artifact.relative, source)
        except ArtifactsNotServed as refusal:
            plan.problems.append(Problem(os.path.join(plan.run.path, "artifacts"), str(refusal)))
            break
        except (ItemRefused, SourceChanged, SourceUnreadable) as refusal:
            plan.problems.append(Problem(artifact.path, str(refusal)))
            continue
        except OSError as error:
            plan.problems.append(Problem(artifact.path, reason_of(error)))
            continue
        finally:
            os.close(fd)
        state = "racy" if is_racy(artifact.mtime_ns, time.time_ns()) else ""
        pending[artifact.relative] = ArtifactSent(artifact.size, artifact.mtime_ns, sent, state)
        counts.add(artifacts=1, artifact_bytes=source.size)
        sent_any = True
        if len(pending) >= RECORD_FILES or time.monotonic() - written_at >= RECORD_SECONDS:
            write_record()
            written_at = time.monotonic()
    if pending:
        write_record()
    return sent_any

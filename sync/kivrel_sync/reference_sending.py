"""The artifacts a run logged by reference (kivrel_sync.run_references),
synced: each file hashed (sha256, streamed: the sync's work, never the
training's), or with --upload-references sent whole as an artifact of the
run at its artifact path; then the manifest, every reference with its
digest, sent as the run's artifact "kivrel.references.json", and the target
run's record of them (the tags "kivrel.sync.references.p" and deeper: per
artifact path, [size, mtime_ns, inode, sha256, state]) written after it.
A sync cut short hashes again what it had not recorded, and sends the same
manifest again, which the target takes whole: nothing is taken for hashed
or sent that was not.

A referenced file is opened only where it is what was logged: a regular
file of the manifest's owner (a store names no other user's files for the
sync to read) of the same size, time and inode. One that changed or
vanished since is told once, by name and with what changed, and its last
digest, where an earlier sync took one, is kept."""

import hashlib
import json
import os
import stat
import tempfile
import time
from dataclasses import dataclass, field

from kivrel_sync.artifact_sending import RECORD_FILES, RECORD_SECONDS  # recorded as often as artifacts
from kivrel_sync.batch import write_tags
from kivrel_sync.errors import ArtifactsNotServed, ItemRefused
from kivrel_sync.plan_artifacts import CHUNK
from kivrel_sync.problems import Problem
from kivrel_sync.progress import digest
from kivrel_sync.record_tags import TagRecord
from kivrel_sync.run_references import Reference, RunReferences
from kivrel_sync.targets.artifact_files import SourceChanged, SourceUnreadable
from kivrel_sync.targets.base import ArtifactSource

REFERENCES_TAG = "kivrel.sync.references"
MANIFEST_ARTIFACT = "kivrel.references.json"
# A record's states: hashed, sent whole (its bytes are the run's artifact),
# or told: changed or gone since it was logged, or not its writer's file.
HASHED, UPLOADED, CHANGED, GONE, REFUSED = "hashed", "uploaded", "changed", "gone", "refused"
TOLD = (CHANGED, GONE, REFUSED)


@dataclass(frozen=True)
class ReferenceHeld:
    size: int
    mtime_ns: int
    inode: int
    sha256: str
    state: str

    @property
    def identity(self) -> tuple[int, int, int]:
        return self.size, self.mtime_ns, self.inode

    def tag_value(self) -> list:
        return [self.size, self.mtime_ns, self.inode, self.sha256, self.state]


def reference_tag_record(tags: dict[str, str]) -> TagRecord:
    return TagRecord.of(REFERENCES_TAG, digest, tags)


def reference_record(tags: dict[str, str]) -> dict[str, ReferenceHeld]:
    record = {}
    for name, entry in reference_tag_record(tags).entries.items():
        try:
            size, mtime_ns, inode, sha256, state = entry
            record[name] = ReferenceHeld(int(size), int(mtime_ns), int(inode), str(sha256), str(state))
        except (ValueError, TypeError):
            continue  # an entry that isn't ours records nothing
    return record


@dataclass
class ReferencesPlan:
    references: RunReferences = RunReferences()
    held: dict[str, ReferenceHeld] = field(default_factory=dict)
    record: TagRecord | None = None
    todo: list[Reference] = field(default_factory=list)  # to hash, or to send
    upload: bool = False


def plan_references(references: RunReferences, tags: dict[str, str], upload: bool) -> ReferencesPlan:
    held = reference_record(tags)
    todo = []
    for reference in references.references:
        entry = held.get(reference.artifact)
        if entry is None or entry.identity != reference.identity or (upload and entry.state == HASHED):
            todo.append(reference)
    return ReferencesPlan(references, held, reference_tag_record(tags), todo, upload)


def _changes(reference: Reference, status: os.stat_result) -> str:
    said = []
    if status.st_size != reference.size:
        said.append(f"size {reference.size:,} → {status.st_size:,} bytes")
    if status.st_mtime_ns != reference.mtime_ns:
        said.append("modified since")
    if status.st_ino != reference.inode:
        said.append("another file (inode) in its place")
    return ", ".join(said)


def _kept(entry: ReferenceHeld | None) -> str:
    return f"its last digest, {entry.sha256[:12]}..., is kept" if entry and entry.sha256 else "it has no digest"


def _take(applier, plan, reference: Reference, entry: ReferenceHeld | None, upload: bool) \
        -> tuple[ReferenceHeld | None, Problem | None]:
    """The record's new entry for the reference, and what is told of it:
    (None, problem) for a failure a later sync tries again."""
    last = entry.sha256 if entry else ""
    owner = plan.references.references.owner
    try:
        fd = os.open(reference.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return (ReferenceHeld(*reference.identity, last, GONE),
                Problem(reference.path, f"was logged by reference as {reference.artifact!r} and is gone: "
                                        f"{_kept(entry)}", told_once=True))
    except OSError as error:
        return None, Problem(reference.path, f"was logged by reference and can't be read: {error.strerror}")
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or (owner is not None and status.st_uid != owner):
            why = "is no regular file" if not stat.S_ISREG(status.st_mode) else \
                f"is not the run's writer's own file (uid {status.st_uid}, not {owner})"
            return (ReferenceHeld(*reference.identity, last, REFUSED),
                    Problem(reference.path, f"was logged by reference as {reference.artifact!r} and {why}: "
                                            "not read", told_once=True))
        changes = _changes(reference, status)
        if changes:
            return (ReferenceHeld(*reference.identity, last, CHANGED),
                    Problem(reference.path, f"was logged by reference as {reference.artifact!r} and changed since "
                                            f"({changes}): {_kept(entry)}", told_once=True))
        if getattr(applier.target, "counts_only", False):  # a dry run: counted, nothing read, nothing sent
            applier.counts.add(artifacts=1 if upload else 0, artifact_bytes=status.st_size if upload else 0)
            return ReferenceHeld(*reference.identity, "", UPLOADED if upload else HASHED), None
        if upload:
            sha256 = applier.target.upload_artifact(plan.artifact_uri or "", reference.artifact,
                                                    ArtifactSource(reference.path, fd, status.st_size))
        else:
            hasher = hashlib.sha256()
            while chunk := os.read(fd, CHUNK):
                applier.halt.check()
                hasher.update(chunk)
            sha256 = hasher.hexdigest()
        after = os.fstat(fd)
        if _changes(reference, after):
            return None, Problem(reference.path, "changed while it was read: taken again by the next sync")
        applier.counts.add(artifacts=1 if upload else 0, artifact_bytes=status.st_size if upload else 0)
        return ReferenceHeld(*reference.identity, sha256, UPLOADED if upload else HASHED), None
    except SourceChanged as change:
        return None, Problem(reference.path, f"{change}: taken again by the next sync")
    except (SourceUnreadable, OSError) as error:
        cause = error.__cause__ if isinstance(error, SourceUnreadable) else error
        return None, Problem(reference.path, f"was logged by reference and can't be read: "
                                             f"{getattr(cause, 'strerror', None) or cause}")
    finally:
        os.close(fd)


def manifest_bytes(references: RunReferences, held: dict[str, ReferenceHeld]) -> bytes:
    """The manifest the target keeps: every reference as logged, with its
    digest where one was taken ("sha256": null where none yet)."""
    listed = []
    for reference in references.references:
        entry = held.get(reference.artifact)
        current = entry is not None and entry.identity == reference.identity
        listed.append({"artifact": reference.artifact, "path": reference.path, "size": reference.size,
                       "mtime_ns": reference.mtime_ns, "inode": reference.inode, "device": reference.device,
                       "logged_ms": reference.logged_ms, "sha256": (entry.sha256 or None) if entry else None,
                       "state": entry.state if current else "pending",
                       "uploaded": current and entry.state == UPLOADED})
    return (json.dumps({"references": listed}, indent=1, sort_keys=True) + "\n").encode()


def _send_manifest(applier, plan, held: dict[str, ReferenceHeld]) -> None:
    content = manifest_bytes(plan.references.references, held)
    with tempfile.TemporaryFile() as file:
        file.write(content)
        file.flush()
        file.seek(0)
        applier.target.upload_artifact(plan.artifact_uri or "", MANIFEST_ARTIFACT,
                                       ArtifactSource(f"{plan.run.path}/.kivrel/references", file.fileno(),
                                                      len(content)))


def send_references(applier, plan) -> bool:
    """The plan's references hashed or sent, with the manifest and the
    record after them; whether anything was recorded."""
    references: ReferencesPlan | None = plan.references
    if references is None or not references.todo:
        return False
    held = dict(references.held)
    pending: dict[str, ReferenceHeld] = {}
    written_at = time.monotonic()

    def record() -> bool:
        if not pending:
            return True
        try:
            _send_manifest(applier, plan, held)
        except ArtifactsNotServed as refusal:
            plan.problems.append(Problem(os.path.join(plan.run.path, ".kivrel", "references"), str(refusal)))
            return False
        except (ItemRefused, OSError) as refusal:
            plan.problems.append(Problem(os.path.join(plan.run.path, ".kivrel", "references"),
                                         f"its manifest can't be sent: {refusal}"))
            return False
        tags = references.record.write({name: entry.tag_value() for name, entry in pending.items()})
        pending.clear()
        if tags:
            applier.counts.add(writes=write_tags(applier.target, plan.target_run_id, "the record of its references",
                                                 sorted(tags.items()), applier.target.traits.limits))
        return True

    for reference in references.todo:
        applier.halt.check()
        try:
            entry, problem = _take(applier, plan, reference, held.get(reference.artifact), references.upload)
        except ArtifactsNotServed as refusal:
            plan.problems.append(Problem(os.path.join(plan.run.path, "artifacts"), str(refusal)))
            break
        except ItemRefused as refusal:
            entry, problem = None, Problem(reference.path, str(refusal))
        if problem is not None:
            plan.problems.append(problem)
        if entry is not None:
            held[reference.artifact] = pending[reference.artifact] = entry
        if len(pending) >= RECORD_FILES or time.monotonic() - written_at >= RECORD_SECONDS:
            if not record():
                return False
            written_at = time.monotonic()
    return record()

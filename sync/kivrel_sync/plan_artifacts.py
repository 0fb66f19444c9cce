"""Which of a run's artifacts the target lacks, from the store's files and the
target run's record of what was sent (kivrel_sync.progress): a file is sent
again when its size or time changed, or when it was sent while its time
could still change without changing (a one-second file system: a file
rewritten within the same second keeps its size and time), and its bytes
now differ, as git treats a "racy" file. Nothing is deleted in the target:
an artifact deleted from the store is told once, and a path the target
holds as a file where the store now has a folder (or the other way round)
is told, never sent."""

import hashlib
import os
import time
from dataclasses import dataclass, field, replace

from kivrel_sync.problems import Problem
from kivrel_sync.progress import ArtifactSent
from kivrel_sync.store import RACY_NS, StoreRun
from kivrel_sync.store_files import open_in, reason_of

CHUNK = 1 << 20


@dataclass(frozen=True)
class ArtifactPlan:
    relative: str  # its path below the run's artifacts/
    path: str
    size: int
    mtime_ns: int


@dataclass
class ArtifactsPlan:
    send: list[ArtifactPlan] = field(default_factory=list)
    # Entries of the record to write whatever is sent: a racy file found
    # unchanged and settled since, a deletion told.
    record_only: dict[str, ArtifactSent] = field(default_factory=dict)


def sha256_in(path: str, trusted: str) -> str:
    """The sha256 of a store file, read without following links below `trusted`."""
    fd = open_in(path, trusted)
    try:
        digest = hashlib.sha256()
        while chunk := os.read(fd, CHUNK):
            digest.update(chunk)
        return digest.hexdigest()
    finally:
        os.close(fd)


def is_racy(mtime_ns: int, at_ns: int) -> bool:
    """Whether a file of that time, read at `at_ns`, may yet change without
    its time changing."""
    return at_ns - mtime_ns < RACY_NS


def plan_artifacts(run: StoreRun, sent: dict[str, ArtifactSent], problems: list[Problem]) -> ArtifactsPlan:
    plan = ArtifactsPlan()
    trusted = run.root or run.path
    files_held = {path for path, entry in sent.items()}
    folders_held = {path[:at] for path in files_held for at in range(len(path)) if path[at] == "/"}
    now = time.time_ns()
    for relative, file in sorted(run.artifacts.items()):
        held = sent.get(relative)
        if held is not None and (held.size, held.mtime_ns) == (file.size, file.mtime_ns):
            if held.state != "racy":
                continue
            try:
                same = sha256_in(file.path, trusted) == held.sha256
            except OSError as error:
                problems.append(Problem(file.path, reason_of(error)))
                continue
            except ValueError as error:
                problems.append(Problem(file.path, str(error)))
                continue
            if same:
                if not is_racy(file.mtime_ns, now):
                    plan.record_only[relative] = replace(held, state="")
                continue
        conflict = _conflict(relative, files_held, folders_held)
        if conflict:
            problems.append(Problem(file.path, conflict))
            continue
        plan.send.append(ArtifactPlan(relative, file.path, file.size, file.mtime_ns))
    for relative, held in sorted(sent.items()):
        if relative not in run.artifacts and held.state != "gone":
            problems.append(Problem(os.path.join(run.path, "artifacts", relative),
                                    "was deleted from the store after it was synced: the target keeps its copy "
                                    "(kivrel-sync deletes no artifact there)", told_once=True))
            plan.record_only[relative] = replace(held, state="gone")
    return plan


def _conflict(relative: str, files_held: set[str], folders_held: set[str]) -> str | None:
    """Why the target can't take the file at `relative`: it holds a folder
    of that name, or a file where one of its folders goes."""
    if relative in folders_held:
        return ("is a file where the target holds a folder of that name (it was a folder when it was synced): "
                "not sent; the target keeps what it has")
    parts = relative.split("/")
    for end in range(1, len(parts)):
        folder = "/".join(parts[:end])
        if folder in files_held:
            return (f"lies in a folder {folder!r} that the target holds as a file (it was a file when it was "
                    "synced): not sent; the target keeps what it has")
    return None

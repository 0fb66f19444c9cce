"""The artifacts a run logged by reference (Run.log_artifact(...,
reference=True)): one JSON object a line in the run's .kivrel/references,
each a file where it lies on the cluster's file system and what it was when
it was logged (size, modification time, inode, device). A later line for
the same artifact path stands for the file logged again. Read without
following a link, within a limit; a line that is no such record is named in
a warning and passed over."""

import json
import os
from dataclasses import dataclass

from kivrel_sync.problems import Problem
from kivrel_sync.record_lines import read_record_lines

REFERENCES_FILE = os.path.join(".kivrel", "references")
REFERENCES_LIMIT = 64 * 1024 * 1024  # some 200,000 files logged by reference
_NUMBERS = ("size", "mtime_ns", "inode", "device", "logged_ms")


@dataclass(frozen=True)
class Reference:
    artifact: str  # its path below the run's artifacts, where it goes when sent
    path: str  # the file, absolute
    size: int
    mtime_ns: int
    inode: int
    device: int
    logged_ms: int

    @property
    def identity(self) -> tuple[int, int, int]:
        """What tells the file logged from another: the device is left out,
        since another host that mounts the same file system (a login node
        beside the training's) gives it another number."""
        return self.size, self.mtime_ns, self.inode


@dataclass(frozen=True)
class RunReferences:
    references: tuple[Reference, ...] = ()  # the latest by artifact path, in that path's order
    owner: int | None = None  # the uid that wrote the manifest: the files must be its own


def _record(line: bytes) -> Reference:
    record = json.loads(line)
    if not isinstance(record, dict):
        raise ValueError("not a JSON object")
    for name in ("artifact", "path"):
        if not isinstance(record.get(name), str) or not record[name]:
            raise ValueError(f"its {name} is not a text")
    for name in _NUMBERS:
        if not isinstance(record.get(name), int) or isinstance(record[name], bool) or record[name] < 0:
            raise ValueError(f"its {name} is not a number")
    artifact = record["artifact"]
    parts = artifact.split("/")
    if artifact.startswith("/") or any(part in ("", ".", "..") for part in parts) or "\0" in artifact:
        raise ValueError(f"its artifact path {artifact[:80]!r} would leave the run's artifacts")
    if not os.path.isabs(record["path"]) or "\0" in record["path"]:
        raise ValueError("its path is not absolute")
    return Reference(artifact, record["path"], *(record[name] for name in _NUMBERS))


def read_run_references(run_path: str, trusted: str, problems: list[Problem]) -> RunReferences:
    references, _, status = read_record_lines(os.path.join(run_path, REFERENCES_FILE), trusted, REFERENCES_LIMIT,
                                              _record, "references", "reference", problems)
    latest = {reference.artifact: reference for reference in references}  # a later line stands
    return RunReferences(tuple(latest[name] for name in sorted(latest)), status.st_uid if status else None)

"""An artifact put whole where a target keeps its runs' artifacts: into a
local artifact root by the kernel's copy (a temporary name beside the
run's artifacts, then a rename: no reader meets half a file), or through a
tracking server's artifact proxy (mlflow-artifacts), streamed, never held
whole in memory. Each returns the sha256 of the bytes sent. The source is
a file the caller opened from the store (targets.base.ArtifactSource).

A copy killed midway leaves its temporary file (".kivrel-<hex>.tmp",
which MLflow lists as no artifact) beside the run's artifacts/; the next
copy into that run removes the ones whose copier is gone (no lock held on
them) and that no one wrote to for STALE_AFTER seconds."""

import errno
import fcntl
import hashlib
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, unquote, urlparse

from kivrel_sync.errors import ArtifactsNotServed, ItemRefused
from kivrel_sync.targets.base import ArtifactSource

CHUNK = 1 << 20
STALE_AFTER = 600


class SourceChanged(Exception):
    """The store's file changed while it was sent (it shrank): what arrived
    is not a copy of any state of it. str() says how."""


class SourceUnreadable(Exception):
    """The store's file could not be read while it was sent; its OSError is
    the cause. Not an OSError itself: requests would take one raised by a
    body for a failed connection."""


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def sha256_of_source(source: ArtifactSource) -> str:
    digest = hashlib.sha256()
    for chunk in _chunks(source, 0, source.size, CHUNK):
        digest.update(chunk)
    return digest.hexdigest()


def _chunks(source: ArtifactSource, start: int, length: int, size: int):
    at, end = start, start + length
    while at < end:
        try:
            chunk = os.pread(source.fd, min(size, end - at), at)
        except OSError as error:
            raise SourceUnreadable(f"can't be read: {error.strerror or error}") from error
        if not chunk:
            raise SourceChanged(f"shrank while it was sent (to {at:,} bytes of the {source.size:,} it had); "
                                "sent again once it settles")
        at += len(chunk)
        yield chunk


def local_root(artifact_uri: str) -> str | None:
    """The folder of a run's artifact root on this machine's file system
    (an absolute path, or file://), else None."""
    parsed = urlparse(artifact_uri)
    if parsed.scheme == "file":
        return unquote(parsed.path)
    if parsed.scheme == "" and artifact_uri.startswith("/"):
        return artifact_uri
    return None


_cleaned: set[str] = set()
_cleaned_lock = threading.Lock()


def remove_stale_copies_once(folder: str) -> None:
    """remove_stale_copies(), once a process for each folder: the copies
    left behind are a killed process's."""
    with _cleaned_lock:
        if folder in _cleaned:
            return
        _cleaned.add(folder)
    remove_stale_copies(folder)


def remove_stale_copies(folder: str, now: float | None = None) -> int:
    """Removes the temporary files of copies into `folder` that were cut
    short: no copier holds their lock, and nothing wrote to them for
    STALE_AFTER seconds. How many it removed."""
    now = time.time() if now is None else now
    removed = 0
    try:
        entries = [e for e in os.scandir(folder) if e.name.startswith(".kivrel-") and e.name.endswith(".tmp")]
    except OSError:
        return 0
    for entry in entries:
        try:
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if now - os.fstat(fd).st_mtime < STALE_AFTER:
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held by a copy in progress: left alone
            os.unlink(entry.path)
            removed += 1
        except OSError:
            continue
        finally:
            os.close(fd)
    return removed


def copy_into(artifact_uri: str, relative: str, source: ArtifactSource) -> str:
    """The file into a local artifact root, whole. Raises
    ArtifactsNotServed for a root that isn't on this file system, and
    ItemRefused where the root can't take it."""
    from kivrel_sync._native import copy_opened_file

    root = local_root(artifact_uri)
    if root is None:
        raise ArtifactsNotServed(f"the target keeps artifacts at {artifact_uri.split('/')[0]}//..., which this sync "
                                 "can't write into a database's runs: sync through the team's tracking server "
                                 "(its http:// URI), which serves them")
    destination = os.path.join(root, relative)
    # The temporary name goes beside the run's artifacts/, where MLflow lists nothing.
    scratch = os.path.dirname(root)
    try:
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        remove_stale_copies_once(scratch)
        copy_opened_file(source.fd, os.fsencode(source.path), os.fsencode(destination), os.fsencode(scratch))
    except OSError as error:
        if error.filename is not None and os.fsdecode(error.filename) == source.path:
            raise  # the store's file can't be read
        where = os.fsdecode(error.filename) if error.filename is not None else destination
        if error.errno in (errno.EISDIR, errno.ENOTDIR, errno.EEXIST):
            why = "a folder and a file of one name meet there"
        else:
            why = error.strerror or str(error)
        raise ItemRefused(f"the target's artifact root can't take it: {why}: {where}") from error
    return sha256_of(destination)


def proxy_path(artifact_uri: str) -> str | None:
    """The path of a run's artifact root below a tracking server's
    /api/2.0/mlflow-artifacts/artifacts/, for an mlflow-artifacts root (or
    its http form); None for any other."""
    parsed = urlparse(artifact_uri)
    if parsed.scheme == "mlflow-artifacts":
        return parsed.path.strip("/")
    anchor = "/api/2.0/mlflow-artifacts/artifacts/"
    if parsed.scheme in ("http", "https") and anchor in parsed.path:
        return parsed.path.split(anchor, 1)[1].strip("/")
    return None


class HashingReader:
    """A part of a file read in chunks as requests streams a body, hashed on
    the way: the sha256 of exactly the bytes sent, the file never whole in
    memory. It has a length and chunks but no read(): urllib3 reads a
    file-like body 16 KiB at a time, and iterates any other. A file that
    shrinks while it is sent raises SourceChanged (a body shorter than its
    length would leave the server waiting for the rest)."""

    def __init__(self, source: ArtifactSource, start: int = 0, length: int | None = None):
        self._source = source
        self._start = start
        self.length = source.size - start if length is None else length
        self.digest = hashlib.sha256()

    def __len__(self) -> int:
        return self.length

    def __iter__(self):
        """The body as requests streams an iterable one (its length from
        __len__): a send per MiB rather than a read of 16 KiB,
        and each chunk hashed on a thread of its own while it is sent
        (hashlib lets go of the GIL), one chunk ahead at most: the digest
        costs the upload no time, and memory stays at two chunks."""
        self.digest = hashlib.sha256()  # sent again (an answer lost): hashed again
        with ThreadPoolExecutor(1, thread_name_prefix="kivrel-sync-digest") as hasher:
            hashed = None
            for chunk in _chunks(self._source, self._start, self.length, CHUNK):
                if hashed is not None:
                    hashed.result()
                hashed = hasher.submit(self.digest.update, chunk)
                yield chunk
            if hashed is not None:
                hashed.result()


def url_of(base: str, root: str, relative: str) -> str:
    return f"{base}/api/2.0/mlflow-artifacts/artifacts/{quote(root)}/{quote(relative)}"

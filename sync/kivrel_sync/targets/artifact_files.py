"""An artifact put whole where a target keeps its runs' artifacts: into a
local artifact root by the kernel's copy (a temporary name beside the
run's artifacts, then a rename: no reader meets half a file), or through a
tracking server's artifact proxy (mlflow-artifacts), streamed, never held
whole in memory. Each returns the sha256 of the bytes sent."""

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, unquote, urlparse

from kivrel_sync.errors import ArtifactsNotServed

CHUNK = 1 << 20


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def local_root(artifact_uri: str) -> str | None:
    """The folder of a run's artifact root on this machine's file system
    (an absolute path, or file://), else None."""
    parsed = urlparse(artifact_uri)
    if parsed.scheme == "file":
        return unquote(parsed.path)
    if parsed.scheme == "" and artifact_uri.startswith("/"):
        return artifact_uri
    return None


def copy_into(artifact_uri: str, relative: str, local_path: str) -> str:
    """The file into a local artifact root, whole. Raises
    ArtifactsNotServed for a root that isn't on this file system."""
    from kivrel_sync._scan import copy_file_whole

    root = local_root(artifact_uri)
    if root is None:
        raise ArtifactsNotServed(f"the target keeps artifacts at {artifact_uri.split('/')[0]}//..., which this sync "
                                 "can't write into a database's runs: sync through the team's tracking server "
                                 "(its http:// URI), which serves them")
    destination = os.path.join(root, relative)
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    # The temporary name goes beside the run's artifacts/, where MLflow lists nothing.
    copy_file_whole(os.fsencode(local_path), os.fsencode(destination), os.fsencode(os.path.dirname(root)))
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
    """A file read in chunks as requests streams a body, hashed on the way:
    the sha256 of exactly the bytes sent, the file never whole in memory.
    It has a length and chunks but no read(): urllib3 reads a file-like body
    16 KiB at a time, and iterates any other."""

    def __init__(self, path: str, start: int = 0, length: int | None = None):
        self._file = open(path, "rb")
        self._file.seek(start)
        self._left = os.fstat(self._file.fileno()).st_size - start if length is None else length
        self.length = self._left
        self.digest = hashlib.sha256()

    def __len__(self) -> int:
        return self.length

    def _next(self, size: int) -> bytes:
        if self._left <= 0:
            return b""
        chunk = self._file.read(self._left if size is None or size < 0 else min(size, self._left))
        self._left -= len(chunk)
        return chunk

    def __iter__(self):
        """The body as requests streams an iterable one (its length from
        __len__): a send per MiB rather than a read of 16 KiB,
        and each chunk hashed on a thread of its own while it is sent
        (hashlib lets go of the GIL), one chunk ahead at most: the digest
        costs the upload no time, and memory stays at two chunks."""
        with ThreadPoolExecutor(1, thread_name_prefix="kivrel-sync-digest") as hasher:
            hashed = None
            while chunk := self._next(CHUNK):
                if hashed is not None:
                    hashed.result()
                hashed = hasher.submit(self.digest.update, chunk)
                yield chunk
            if hashed is not None:
                hashed.result()

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> "HashingReader":
        return self

    def __exit__(self, *exception) -> None:
        self.close()


def url_of(base: str, root: str, relative: str) -> str:
    return f"{base}/api/2.0/mlflow-artifacts/artifacts/{quote(root)}/{quote(relative)}"

"""Opening a store's files as outside input: a store may come from anyone
(another user's, copied off a cluster), and a symbolic link in it would
have the sync read, and send into the team's MLflow, what lies outside
it (artifacts/passwd -> /etc/passwd, a linked ~/.ssh, a param file linked
to a secret). Below the folder a reader trusts (the store's root as the
user names it; a run's own folder when a run is read alone) no link is
followed, in any part of a path, also when one is put in place between a
listing and the open (kivrel_sync._native.open_below: openat2 where the
kernel has it). Every file is opened without blocking and must be a
regular file: a FIFO or a device in a value's place is passed over, never
waited on."""

import errno
import os
import stat

from kivrel_sync._native import open_below

# Why a file of the store is passed over, in the warning that names it.
LINK_REFUSED = "is a symbolic link, or lies below one: not followed (a link in a store may lead out of it)"
NOT_REGULAR = "is not a regular file; passed over"


def reason_of(error: OSError) -> str:
    """The words of a warning about a file that could not be read."""
    if error.errno in (errno.ELOOP, errno.EXDEV):
        return LINK_REFUSED
    return f"can't be read: {error.strerror or error}"


def open_in(path: str, trusted: str) -> int:
    """A descriptor of `path` for reading, following no link below the folder
    `trusted` (a prefix of `path`). Raises OSError (ELOOP for a link), or
    ValueError when it isn't a regular file."""
    encoded = os.fsencode(path)
    fd = open_below(encoded, len(os.fsencode(trusted)) if trusted else len(encoded))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(NOT_REGULAR)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_in(path: str, trusted: str, limit: int | None = None) -> tuple[bytes, os.stat_result]:
    """The file's bytes and its status (from the descriptor that read them),
    in the fewest system calls: a store has tens of thousands of them. With
    `limit`, at most limit + 1 bytes are read (more than `limit` tells the
    caller the file is too long)."""
    fd = open_in(path, trusted)
    try:
        return _read_all(fd, os.fstat(fd), limit)
    finally:
        os.close(fd)


def _read_all(fd: int, status: os.stat_result, limit: int | None) -> tuple[bytes, os.stat_result]:
    wanted = status.st_size + 1 if limit is None else min(status.st_size, limit) + 1
    data = os.read(fd, wanted)
    while len(data) >= wanted and (limit is None or len(data) <= limit):  # it grew since: read on
        more = os.read(fd, 1 << 16 if limit is None else limit + 1 - len(data))
        if not more:
            break
        data += more
    return data, status

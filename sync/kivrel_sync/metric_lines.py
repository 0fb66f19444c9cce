"""Metric files: their lines as samples MLflow accepts, and the check that a
file still continues what was synced from it.

A line is what MLflow's file store reads: "<timestamp> <value> <step>" as
kivrel_cpp and MLflow write it; "<timestamp> <value>" as older MLflow wrote
it (step 0); "<timestamp> <value> <step> <dataset name> <dataset digest>" as
MLflow 3 writes a metric logged with a dataset (the step is the third field,
where MLflow's own reader takes 0); each with a line feed, a carriage return
before it allowed (a store copied from Windows). Anything else is malformed
and never sent: a torn line joined to the next, a field that overflows
int64 (MLflow's columns) or a double, Python's "1_000", a timestamp more
than a day after the file was last written (a fragment a crash left at the
end of a line, joined to the next line's timestamp). Its place in the file
is reported and the offset moves past it, so the good lines around it
arrive and it is reported once. The lines are read and parsed in C++
(store/metric_samples.hpp): a sweep's first sync reads millions of them."""

import hashlib
import os
import sys
from dataclasses import dataclass

from kivrel_sync._native import read_metric_samples
from kivrel_sync.store_files import open_in

DAY_MS = 86_400_000
CHUNK = 1 << 20


def line_digest(line: bytes) -> str:
    return hashlib.sha256(line).hexdigest()[:16]


def last_line_before(fd: int, offset: int) -> bytes:
    """The line (with its line feed) that ends at byte `offset`."""
    start = offset
    while start > 0:
        begin = max(0, start - 4096)
        block = os.pread(fd, start - begin, begin)
        cut = block.rfind(b"\n", 0, len(block) - (1 if start == offset else 0))
        if cut >= 0:
            start = begin + cut + 1
            break
        start = begin
    return os.pread(fd, offset - start, start)


def digest_before(path: str, offset: int, trusted: str) -> str | None:
    """The digest of the line that ends at `offset` (None at the start); no
    link below `trusted` is followed."""
    if offset == 0:
        return None
    fd = open_in(path, trusted)
    try:
        return line_digest(last_line_before(fd, offset))
    finally:
        os.close(fd)


def first_line_digest(path: str, trusted: str) -> str | None:
    """The digest of the file's first line (its origin), None where the
    file holds no whole line in its first FIRST_LINE_MOST bytes."""
    fd = open_in(path, trusted)
    try:
        start = os.pread(fd, FIRST_LINE_MOST, 0)
    finally:
        os.close(fd)
    feed = start.find(b"\n")
    return line_digest(start[:feed + 1]) if feed >= 0 else None


FIRST_LINE_MOST = 64 * 1024


@dataclass
class Read:
    """What reading a file from an offset up to a size gave."""

    malformed: list[int]  # byte offsets of lines that were passed over
    unterminated: int | None = None  # offset of a last line without its line feed
    first_line: bytes | None = None  # the file's first line, where the read began at 0


def read_samples(path: str, key: str, offset: int, size: int, read: Read, mtime_ns: int | None = None,
                 limit: int = sys.maxsize, chunk_size: int = CHUNK, trusted: str | None = None) \
        -> tuple[list[tuple], int, bytes | None]:
    """The samples of a metric file from byte `offset` up to `size`, at most
    `limit` of them, as (key, value, timestamp, step); the offset just after
    the last line read (good or malformed); and that line with its line feed
    (None when none was read). The next read starts at that offset. Read in
    C++, in chunks (memory does not grow with the file). A malformed line is
    noted in `read` and the offset moves past it. A last line without its
    line feed is not read: it may be in the middle of being written; its
    offset is noted. `mtime_ns`: when the file was last written (a timestamp
    more than a day after it is malformed). No link below `trusted` (by
    default, the file itself may be one) is followed."""
    latest_ms = None if mtime_ns is None else mtime_ns // 1_000_000 + DAY_MS
    trusted_length = len(os.fsencode(trusted)) if trusted else 2**63
    samples, end, line, malformed, unterminated, first = read_metric_samples(path, key, offset, size, latest_ms,
                                                                             limit, chunk_size, trusted_length)
    read.malformed.extend(malformed)
    if first is not None:
        read.first_line = first
    if unterminated is not None:
        read.unterminated = unterminated
    return samples, end, line

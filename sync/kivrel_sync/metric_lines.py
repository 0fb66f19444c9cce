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
arrive and it is reported once."""

import hashlib
import math
import os
import re
from collections.abc import Iterator
from dataclasses import dataclass

from kivrel_sync.store import open_regular

INT64 = range(-(2**63), 2**63)
DAY_MS = 86_400_000
_INTEGER = re.compile(rb"[-+]?[0-9]+")
_DECIMAL = re.compile(rb"[-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?")
_NON_FINITE = {b"nan": math.nan, b"-nan": math.nan, b"+nan": math.nan, b"inf": math.inf, b"+inf": math.inf,
               b"-inf": -math.inf, b"infinity": math.inf, b"+infinity": math.inf, b"-infinity": -math.inf}
CHUNK = 1 << 20


@dataclass
class Sample:
    timestamp: int
    value: float
    step: int


def parse_integer(field: bytes) -> int:
    if not _INTEGER.fullmatch(field):
        raise ValueError
    number = int(field)
    if number not in INT64:
        raise ValueError
    return number


def parse_value(field: bytes) -> float:
    word = _NON_FINITE.get(field.lower())
    if word is not None:
        return word
    if not _DECIMAL.fullmatch(field):
        raise ValueError
    value = float(field)
    if math.isinf(value):  # "1e999": no double holds it
        raise ValueError
    return value


def parse_metric_line(line: bytes, latest_ms: int | None = None) -> Sample:
    """One line without its line feed; raises ValueError unless it is a line
    MLflow's file store reads and its database can hold. `latest_ms`: the
    latest timestamp the file can hold (a day after it was last written)."""
    if line.endswith(b"\r"):
        line = line[:-1]
    fields = line.split(b" ")
    if len(fields) == 2:
        sample = Sample(parse_integer(fields[0]), parse_value(fields[1]), 0)
    elif len(fields) == 3 or (len(fields) == 5 and fields[3] and fields[4]):
        sample = Sample(parse_integer(fields[0]), parse_value(fields[1]), parse_integer(fields[2]))
    else:
        raise ValueError
    if latest_ms is not None and sample.timestamp > latest_ms:
        raise ValueError
    return sample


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


def digest_before(path: str, offset: int) -> str | None:
    """The digest of the line that ends at `offset` (None at the start)."""
    if offset == 0:
        return None
    fd = open_regular(path)
    try:
        return line_digest(last_line_before(fd, offset))
    finally:
        os.close(fd)


@dataclass
class Read:
    """What reading a file from an offset up to a size gave."""

    malformed: list[int]  # byte offsets of lines that were passed over
    unterminated: int | None = None  # offset of a last line without its line feed


def read_samples(path: str, offset: int, size: int, read: Read, mtime_ns: int | None = None,
                 chunk_size: int = CHUNK) -> Iterator[tuple[Sample | None, int, bytes]]:
    """The samples of a metric file from byte `offset` up to `size`, each with
    the offset just after its line and the line itself (with its line feed),
    read as a stream (memory does not grow with the file). A malformed line
    comes as None, so that the offset moves past it, and is noted in `read`.
    A last line without its line feed is not read: it may be in the middle of
    being written; its offset is noted."""
    latest_ms = None if mtime_ns is None else mtime_ns // 1_000_000 + DAY_MS
    fd = open_regular(path)
    try:
        position, pending = offset, b""
        while position + len(pending) < size:
            chunk = os.pread(fd, min(chunk_size, size - position - len(pending)), position + len(pending))
            if not chunk:
                break
            pending += chunk
            start = 0
            while (end := pending.find(b"\n", start)) >= 0:
                line = pending[start:end]
                try:
                    sample = parse_metric_line(line, latest_ms)
                except ValueError:
                    read.malformed.append(position + start)
                    sample = None
                yield sample, position + end + 1, pending[start:end + 1]
                start = end + 1
            position += start
            pending = pending[start:]
        if pending:
            read.unterminated = position
    finally:
        os.close(fd)

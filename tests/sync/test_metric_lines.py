"""Metric lines: every shape MLflow's file store reads is read, as MLflow's
own writer writes it and its reader returns it; anything else is malformed
and never sent. The reader (C++) agrees with the grammar as Python's int()
and float() read its fields, whatever the size of the chunks it reads and
however many samples it is asked for at a time."""

import math
import os
import re
from pathlib import Path
from typing import NamedTuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kivrel_sync.metric_lines import Read, read_samples

NOW_MS = 1_797_600_000_000
LATEST_MS = NOW_MS + 86_400_000


class Sample(NamedTuple):
    timestamp: int
    value: float
    step: int


# The grammar as Python reads it: the oracle the C++ reader is held to.
_INTEGER = re.compile(rb"[-+]?[0-9]+")
_DECIMAL = re.compile(rb"[-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?")
_WORDS = {b"nan", b"-nan", b"+nan", b"inf", b"+inf", b"-inf", b"infinity", b"+infinity", b"-infinity"}


def python_reads(line: bytes, latest_ms: int) -> Sample | None:
    def integer(field: bytes) -> int:
        if not _INTEGER.fullmatch(field) or not -(2**63) <= int(field) < 2**63:
            raise ValueError
        return int(field)

    def value(field: bytes) -> float:
        if field.lower() in _WORDS:
            return float(field)
        if not _DECIMAL.fullmatch(field) or math.isinf(float(field)):
            raise ValueError
        return float(field)

    fields = line.removesuffix(b"\r").split(b" ")
    try:
        if len(fields) == 2:
            sample = Sample(integer(fields[0]), value(fields[1]), 0)
        elif len(fields) == 3 or (len(fields) == 5 and fields[3] and fields[4]):
            sample = Sample(integer(fields[0]), value(fields[1]), integer(fields[2]))
        else:
            return None
    except ValueError:
        return None
    return sample if sample.timestamp <= latest_ms else None


def of(sample: tuple) -> Sample:
    _, value, timestamp, step = sample  # as a write takes it
    return Sample(timestamp, value, step)


def read_one(tmp_path: Path, line: bytes) -> Sample | None:
    path = tmp_path / "metric"
    path.write_bytes(line + b"\n")
    read = Read(malformed=[])
    samples, end, last = read_samples(str(path), "k", 0, len(line) + 1, read, NOW_MS * 1_000_000)
    assert (end, last) == (len(line) + 1, line + b"\n")
    assert len(samples) + len(read.malformed) == 1
    return of(samples[0]) if samples else None

# line -> sample, or None for a malformed one
SHAPES = {
    b"1797600000000 0.5 3": Sample(1797600000000, 0.5, 3),  # kivrel_cpp and MLflow
    b"1797600000000 0.5": Sample(1797600000000, 0.5, 0),  # older MLflow: step 0
    b"1797600000000 0.5 3 eval_set 1a2b3c4d": Sample(1797600000000, 0.5, 3),  # MLflow 3, with a dataset
    b"1797600000000 0.5 3\r": Sample(1797600000000, 0.5, 3),  # a store copied from Windows
    b"1797600000000 -nan 3": "nan",
    b"1797600000000 inf -4": Sample(1797600000000, math.inf, -4),
    b"1797600000000 1.2e-07 0": Sample(1797600000000, 1.2e-07, 0),
    b"+01797600000000 -.5E+2 -0": Sample(1797600000000, -50.0, 0),
    b"1797600000000 5. 3": Sample(1797600000000, 5.0, 3),
    b"1797600000000 1e-400 3": Sample(1797600000000, 0.0, 3),  # below every double: 0, as float() reads it
    b"1797600000000 4e-320 3": Sample(1797600000000, 4e-320, 3),  # a subnormal
    b"1797600000000 -INFINITY 3": Sample(1797600000000, -math.inf, 3),
    b"-9223372036854775808 0.5 9223372036854775807": Sample(-(2**63), 0.5, 2**63 - 1),
    b"": None,
    b"1797600000000": None,
    b"1797600000000 0.5 3 extra": None,  # four fields
    b"1797600000000 0.5 3 eval_set": None,
    b"1797600000000 0.5 3  ": None,
    b"1797600000000 0.5 3 eval_set 1a2b 9": None,  # six
    b"1_797_600_000_000 0.5 3": None,
    b"1797600000000 1e999 3": None,  # no double holds it
    b"9223372036854775808 0.5 3": None,  # past int64
    b"1797600000000 0.5 9223372036854775808": None,
    b"1797600000000 0,5 3": None,
    b"1797600000000 . 3": None,
    b"1797600000000 1e 3": None,
    b"1797600000000 0x10 3": None,
    b"1797600000000 nan(1) 3": None,
    b"1797600000000 0.5 +": None,
    b"-9223372036854775809 0.5 3": None,
    b"1797600000000 0.5 3\r\r": None,
    b"\r": None,
    # A fragment a crash left ("17976") joined to the next line: its
    # timestamp lies far after the file was last written.
    b"179761797600000000 2.5 2": None,
}


@pytest.mark.parametrize("line", SHAPES, ids=[repr(k)[2:-1] or "empty" for k in SHAPES])
def test_the_shapes_of_a_line(tmp_path: Path, line: bytes):
    expected = SHAPES[line]
    sample = read_one(tmp_path, line)
    if expected is None or sample is None:
        assert sample == expected
    elif expected == "nan":
        assert math.isnan(sample.value) and (sample.timestamp, sample.step) == (1797600000000, 3)
    else:
        assert sample == expected


@pytest.mark.mlflow
def test_mlflow_writes_and_reads_these_shapes_so(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    # MLflow's own file store, as the peer: what it writes we read as its
    # reader returns it, but for the step of a line with a dataset, which
    # its reader sets to 0 (a fault of its own) and the line holds.
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "true")
    from mlflow.entities import Metric
    from mlflow.store.tracking.file_store import FileStore

    store = FileStore(str(tmp_path / "mlruns"))
    experiment = store.create_experiment("shapes")
    run = store.create_run(experiment, "u", 0, [], "r").info
    store.log_metric(run.run_id, Metric("plain", 0.5, NOW_MS, 3))
    store.log_metric(run.run_id, Metric("with_dataset", 0.25, NOW_MS, 7, dataset_name="eval", dataset_digest="d1"))
    metrics = tmp_path / "mlruns" / experiment / run.run_id / "metrics"
    (metrics / "older").write_text(f"{NOW_MS} 1.5\n")
    (metrics / "windows").write_bytes(f"{NOW_MS} 2.5 4\r\n".encode())
    for key in ("plain", "with_dataset", "older", "windows"):
        (mlflows,) = store.get_metric_history(run.run_id, key)
        read = Read(malformed=[])
        ((_, value, timestamp, step),), _, _ = read_samples(str(metrics / key), key, 0, (metrics / key).stat().st_size,
                                                           read)
        ours = Sample(timestamp, value, step)
        assert read.malformed == []
        assert (ours.timestamp, ours.value) == (mlflows.timestamp, mlflows.value)
        assert ours.step == (7 if key == "with_dataset" else mlflows.step)


decimals = st.from_regex(rb"[-+]?([0-9]{1,25}(\.[0-9]{0,25})?|\.[0-9]{1,25})([eE][-+]?[0-9]{1,3})?", fullmatch=True)
lines = st.one_of(
    st.builds(lambda t, v, s: f"{t} {v!r} {s}".encode(), st.integers(0, NOW_MS),
              st.floats(allow_nan=False, allow_infinity=False), st.integers(-(2**63), 2**63 - 1)),
    st.builds(lambda t, v: str(t).encode() + b" " + v + b" 1", st.integers(-(2**64), 2**64), decimals),
    st.binary(max_size=30).filter(lambda b: b"\n" not in b),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(content=st.lists(lines, max_size=30), tail=st.binary(max_size=20).filter(lambda b: b"\n" not in b),
       chunk=st.integers(1, 4096), start_line=st.integers(0, 5), limit=st.integers(1, 8))
def test_any_chunk_size_and_limit_read_the_same_samples(tmp_path_factory: pytest.TempPathFactory,
                                                        content: list[bytes], tail: bytes, chunk: int,
                                                        start_line: int, limit: int):
    data = b"".join(line + b"\n" for line in content) + tail
    path = tmp_path_factory.mktemp("chunks") / "m"
    path.write_bytes(data)
    os.utime(path, ns=(NOW_MS * 1_000_000, NOW_MS * 1_000_000))
    start = sum(len(line) + 1 for line in content[:start_line])
    expected, malformed, offset = [], [], start
    for line in content[start_line:]:
        sample = python_reads(line, LATEST_MS)
        if sample is None:
            malformed.append(offset)
        else:
            expected.append(sample)
        offset += len(line) + 1
    # Read as a sync reads it: `limit` samples at a time, each read on from where the last one ended.
    read, got, at, last = Read(malformed=[]), [], start, None
    while True:
        samples, end, line = read_samples(str(path), "k", at, len(data), read, NOW_MS * 1_000_000, limit, chunk)
        assert len(samples) <= limit
        if line is None:
            assert (samples, end) == ([], at)
            break
        assert data[:end].endswith(line) and line.endswith(b"\n") and b"\n" not in line[:-1]
        got += [of(sample) for sample in samples]
        at, last = end, line
        if len(samples) < limit:
            break
    assert [repr(s) for s in got] == [repr(s) for s in expected]  # repr: nan == nan, -0.0 apart from 0.0
    assert read.malformed == malformed
    assert at == offset and (last is None) == (offset == start)
    assert read.unterminated == (offset if tail else None)

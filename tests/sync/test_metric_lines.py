"""Metric lines: every shape MLflow's file store reads is read, as MLflow's
own writer writes it and its reader returns it; anything else is malformed
and never sent. The reader gives the same samples whatever the size of the
chunks it reads, and a store's files are only read, in-process."""

import math
import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kivrel_sync.metric_lines import Read, Sample, parse_metric_line, read_samples

NOW_MS = 1_797_600_000_000

# line -> sample, or None for a malformed one
SHAPES = {
    b"1797600000000 0.5 3": Sample(1797600000000, 0.5, 3),  # kivrel_cpp and MLflow
    b"1797600000000 0.5": Sample(1797600000000, 0.5, 0),  # older MLflow: step 0
    b"1797600000000 0.5 3 eval_set 1a2b3c4d": Sample(1797600000000, 0.5, 3),  # MLflow 3, with a dataset
    b"1797600000000 0.5 3\r": Sample(1797600000000, 0.5, 3),  # a store copied from Windows
    b"1797600000000 -nan 3": "nan",
    b"1797600000000 inf -4": Sample(1797600000000, math.inf, -4),
    b"1797600000000 1.2e-07 0": Sample(1797600000000, 1.2e-07, 0),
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
    b"1797600000000 0.5 3\r\r": None,
    b"\r": None,
    # A fragment a crash left ("17976") joined to the next line: its
    # timestamp lies far after the file was last written.
    b"179761797600000000 2.5 2": None,
}


@pytest.mark.parametrize("line", SHAPES, ids=[repr(k)[2:-1] or "empty" for k in SHAPES])
def test_the_shapes_of_a_line(line: bytes):
    expected = SHAPES[line]
    if expected is None:
        with pytest.raises(ValueError):
            parse_metric_line(line, latest_ms=NOW_MS + 86_400_000)
        return
    sample = parse_metric_line(line, latest_ms=NOW_MS + 86_400_000)
    if expected == "nan":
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
        ((ours, _, _),) = list(read_samples(str(metrics / key), 0, (metrics / key).stat().st_size, read))
        assert read.malformed == []
        assert (ours.timestamp, ours.value) == (mlflows.timestamp, mlflows.value)
        assert ours.step == (7 if key == "with_dataset" else mlflows.step)


lines = st.one_of(
    st.builds(lambda t, v, s: f"{t} {v!r} {s}".encode(), st.integers(0, NOW_MS),
              st.floats(allow_nan=False, allow_infinity=False), st.integers(-(2**63), 2**63 - 1)),
    st.binary(max_size=30).filter(lambda b: b"\n" not in b),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(content=st.lists(lines, max_size=30), tail=st.binary(max_size=20).filter(lambda b: b"\n" not in b),
       chunk=st.integers(1, 4096), start_line=st.integers(0, 5))
def test_any_chunk_size_reads_the_same_samples(tmp_path_factory: pytest.TempPathFactory, content: list[bytes],
                                              tail: bytes, chunk: int, start_line: int):
    data = b"".join(line + b"\n" for line in content) + tail
    path = tmp_path_factory.mktemp("chunks") / "m"
    path.write_bytes(data)
    os.utime(path, ns=(NOW_MS * 1_000_000, NOW_MS * 1_000_000))
    start = sum(len(line) + 1 for line in content[:start_line])
    expected, malformed, offset = [], [], start
    for line in content[start_line:]:
        try:
            expected.append((parse_metric_line(line, NOW_MS + 86_400_000), offset + len(line) + 1))
        except ValueError:
            expected.append((None, offset + len(line) + 1))
            malformed.append(offset)
        offset += len(line) + 1
    read = Read(malformed=[])
    got = [(sample, end) for sample, end, _ in read_samples(str(path), start, len(data), read, NOW_MS * 1_000_000,
                                                            chunk_size=chunk)]
    assert [(repr(s), e) for s, e in got] == [(repr(s), e) for s, e in expected]
    assert read.malformed == malformed
    assert read.unterminated == (offset if tail else None)

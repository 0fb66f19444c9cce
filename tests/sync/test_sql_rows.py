"""A run's samples as rows of MLflow's SQL tables: NaN as 0 with is_nan set,
the infinities as the largest doubles, and the latest value per key by
(step, timestamp, value) of what is stored, the first of equals kept (as
MLflow's SQL store compares them)."""

import math
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kivrel_sync._native import sql_sample_rows


def as_mlflow_stores(value: float) -> tuple[float, bool]:
    if math.isnan(value):
        return 0.0, True
    if math.isinf(value):
        return math.copysign(sys.float_info.max, value), False
    return value, False


values = st.one_of(st.floats(width=64), st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0]))
int64 = st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(0, 3))  # small ones make ties
samples = st.lists(st.tuples(st.sampled_from(["loss", "acc", "a/b"]), values, int64, int64), max_size=60)


@given(samples)
def test_rows_and_latest_values_are_as_mlflow_keeps_them(given_samples):
    rows, newest = sql_sample_rows(given_samples, "run-1")
    expected_rows = [(key, *as_mlflow_stores(value)[:1], timestamp, step, as_mlflow_stores(value)[1], "run-1")
                     for key, value, timestamp, step in given_samples]
    assert [repr(row) for row in rows] == [repr(row) for row in expected_rows]  # repr: -0.0 apart from 0.0
    expected_newest = {}
    for key, value, timestamp, step in given_samples:
        stored, is_nan = as_mlflow_stores(value)
        if key not in expected_newest or (step, timestamp, stored) > expected_newest[key][:3]:
            expected_newest[key] = (step, timestamp, stored, is_nan)
    assert list(newest) == list(expected_newest)
    assert {k: repr(v) for k, v in newest.items()} == {k: repr(v) for k, v in expected_newest.items()}


@pytest.mark.parametrize("sample, error", [
    (("loss", 1.0, 2**63, 0), OverflowError),  # past MLflow's int64 columns
    (("loss", "1.0", 0, 0), TypeError),
    (("loss", 1.0, 0), TypeError),
])
def test_a_sample_that_is_no_row_is_refused(sample, error):
    with pytest.raises(error):
        sql_sample_rows([("ok", 1.0, 0, 0), sample], "run-1")

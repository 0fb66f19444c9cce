"""log_param, add_tag and log_metric: the files they write, the metric line,
what Python may pass, and every way a write can fail."""

import math
import os
import struct
import subprocess
import sys
import time
from decimal import Decimal
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kivrel_cpp import LocalLogger

from store_tree import only_run, tree


@pytest.fixture
def logger(store: Path) -> LocalLogger:
    return LocalLogger(str(store), "demo", "run", "src")


@pytest.fixture
def run(logger: LocalLogger, store: Path) -> Path:
    return only_run(store)


# Each logging method with the run folder it writes into and a value to log.
CALLS = {"log_param": ("params", ("v",)), "add_tag": ("tags", ("v",)), "log_metric": ("metrics", (1.0, 0))}


def each_call(*methods: str):
    """A table of cases, one per logging method named."""
    return pytest.mark.parametrize(("method", "folder", "args"), [(m, *CALLS[m]) for m in methods], ids=methods)


def metric_lines(run: Path, key: str) -> list[list[str]]:
    return [line.split(" ") for line in (run / "metrics" / key).read_text().splitlines()]


@pytest.mark.parametrize(("method", "folder"), [("log_param", "params"), ("add_tag", "tags")])
def test_values_replace_the_whole_file(logger: LocalLogger, run: Path, method: str, folder: str):
    log = getattr(logger, method)
    log("k", "a much longer first value\nwith a line feed")
    log("k", "short")
    assert (run / folder / "k").read_bytes() == b"short"
    log("empty", "")
    assert (run / folder / "empty").read_bytes() == b""
    log(b"bytes-\xff", b"\x00raw\xfe\n")
    assert (run / folder / os.fsdecode(b"bytes-\xff")).read_bytes() == b"\x00raw\xfe\n"
    log("unicode", "é \0 ✓")
    assert (run / folder / "unicode").read_bytes() == "é \0 ✓".encode()


def test_a_run_name_tag_replaces_the_tag_but_not_the_meta(logger: LocalLogger, run: Path):
    logger.add_tag("mlflow.runName", "renamed")
    assert (run / "tags" / "mlflow.runName").read_text() == "renamed"
    assert "run_name: run\n" in (run / "meta.yaml").read_text()


def test_metric_lines_are_appended_in_call_order(logger: LocalLogger, run: Path):
    # time() reads the kernel's coarse clock, which may trail time.time() by a
    # tick across a second boundary: one second of slack below.
    before = int(time.time()) - 1
    for step, value in enumerate([0.5, 0.25, 0.125]):
        logger.log_metric("loss", value, step)
    after = int(time.time())
    lines = metric_lines(run, "loss")
    assert [(v, s) for _, v, s in lines] == [("0.500000", "0"), ("0.250000", "1"), ("0.125000", "2")]
    for timestamp, _, _ in lines:
        assert timestamp.endswith("000") and timestamp.isdigit()
        assert before <= int(timestamp[:-3]) <= after
    assert (run / "metrics" / "loss").read_bytes().endswith(b" 2\n")


# Values a training loop logs every day: six decimals where they read back
# exactly, the shortest exact text where they don't.
VALUE_TEXTS = [
    (2.5, "2.500000"),
    (0.5, "0.500000"),
    (100.0, "100.000000"),
    (-0.0, "-0.000000"),
    (1e20, "100000000000000000000.000000"),
    (1e300, f"{1e300:f}"),
    (sys.float_info.max, f"{sys.float_info.max:f}"),
    (1e-7, "1e-07"),
    (1.2e-7, "1.2e-07"),
    (5e-7, "5e-07"),
    (0.0000015, "1.5e-06"),
    (3e-5, "0.000030"),  # six decimals that read back exactly
    (1.2345e-5, "1.2345e-05"),
    (1 / 3, "0.3333333333333333"),
    (0.1 + 0.2, "0.30000000000000004"),
    (5e-324, "5e-324"),
    (-2.2250738585072014e-308, "-2.2250738585072014e-308"),
    (float("nan"), "nan"),
    (-float("nan"), "-nan"),
    (float("inf"), "inf"),
    (-float("inf"), "-inf"),
    (1, "1.000000"),
    (True, "1.000000"),
    (Decimal("2.25"), "2.250000"),
    (2**53 + 1, "9007199254740992.000000"),
]


@pytest.mark.parametrize(("value", "text"), VALUE_TEXTS)
def test_value_texts(logger: LocalLogger, run: Path, value, text: str):
    logger.log_metric("m", value, 0)
    assert metric_lines(run, "m")[-1][1] == text


def same_bits(a: float, b: float) -> bool:
    return struct.pack("<d", a) == struct.pack("<d", b)


def printf_f_reads_back(value: float) -> bool:
    return same_bits(float(f"{value:f}"), value)


@settings(max_examples=300, deadline=None)
@given(value=st.one_of(st.floats(allow_nan=False, allow_infinity=False),
                       st.floats(min_value=-1e-300, max_value=1e-300),  # subnormals and their neighbours
                       st.floats(min_value=-1.0, max_value=1.0),
                       st.sampled_from([v for v, _ in VALUE_TEXTS if isinstance(v, float)])),
       step=st.integers(-(2**31), 2**31 - 1))
def test_any_value_reads_back_as_exactly_the_value_logged(tmp_path_factory: pytest.TempPathFactory, value: float,
                                                          step: int):
    store = tmp_path_factory.mktemp("store")
    LocalLogger(str(store), "demo", "run", "s").log_metric("m", value, step)
    ((_, value_text, step_text),) = metric_lines(only_run(store), "m")
    assert int(step_text) == step
    read = float(value_text)  # how MLflow reads it
    if math.isnan(value):
        assert math.isnan(read)
        return
    assert same_bits(read, value), (value, value_text)
    assert (value_text == f"{value:f}") == printf_f_reads_back(value), value_text
    if not printf_f_reads_back(value):  # the shortest exact text: the digits of Python's repr()
        assert Decimal(value_text) == Decimal(repr(value)), value_text
    assert "," not in value_text


@pytest.mark.parametrize(("step", "text"), [(-1, "-1"), (0, "0"), (-(2**31), "-2147483648"), (2**31 - 1, "2147483647"), (True, "1"), (Decimal("7.9"), "7")])
def test_steps_in_range_are_written_as_integers(logger: LocalLogger, run: Path, step, text: str):
    logger.log_metric("m", 1, step)
    assert metric_lines(run, "m")[-1][1:] == ["1.000000", text]


@pytest.mark.parametrize(
    ("value", "step"),
    [
        pytest.param(0.5, 1.0, id="float-step"),
        pytest.param(0.5, 2**31, id="step-too-large"),
        pytest.param(0.5, -(2**31) - 1, id="step-too-small"),
        pytest.param("0.5", 1, id="str-value"),
        pytest.param(None, 1, id="none-value"),
        pytest.param(10**400, 1, id="int-beyond-double"),
        pytest.param(0.5, "1", id="str-step"),
    ],
)
def test_values_that_do_not_convert_raise_type_error(logger: LocalLogger, run: Path, value, step):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        logger.log_metric("m", value, step)
    assert not (run / "metrics" / "m").exists()


def test_every_argument_can_be_named(logger: LocalLogger, run: Path):
    logger.log_metric(step=4, value=0.5, key="m")
    logger.log_param(value="v", key="p")
    logger.add_tag(key="t", value="w")
    assert metric_lines(run, "m")[0][1:] == ["0.500000", "4"]
    assert (run / "params" / "p").read_text() == "v"
    assert (run / "tags" / "t").read_text() == "w"


@each_call("log_param", "add_tag", "log_metric")
def test_nested_keys_need_their_directory(logger: LocalLogger, run: Path, method: str, folder: str, args: tuple):
    with pytest.raises(RuntimeError) as error:
        getattr(logger, method)("train/loss", *args)
    assert str(error.value) == f"Failed to open file: {run}/{folder}/train/loss"
    (run / folder / "train").mkdir()
    getattr(logger, method)("train/loss", *args)
    assert (run / folder / "train" / "loss").is_file()


@each_call("log_param", "log_metric")
def test_an_empty_key_names_the_folder_and_fails(logger: LocalLogger, run: Path, method: str, folder: str, args: tuple):
    with pytest.raises(RuntimeError) as error:
        getattr(logger, method)("", *args)
    assert str(error.value) == f"Failed to open file: {run}/{folder}/"


@pytest.mark.parametrize("key", ["..", "../meta.yaml", "../../meta.yaml", "a/../../b", "../../../../escape", "x/.."])
@each_call("log_param", "add_tag", "log_metric")
def test_keys_cannot_leave_the_run_folder(logger: LocalLogger, store: Path, key: str, method: str, folder: str,
                                          args: tuple):
    before = tree(store.parent)
    with pytest.raises(RuntimeError) as error:
        getattr(logger, method)(key, *args)
    assert str(error.value) == f"Invalid key: {key}"
    assert tree(store.parent) == before


def test_a_key_with_a_nul_byte_is_refused(logger: LocalLogger, run: Path):
    with pytest.raises(RuntimeError, match="^Invalid key: lr"):
        logger.log_param("lr\0.backup", "v")
    assert list((run / "params").iterdir()) == []


def test_keys_that_only_look_like_dots_are_files(logger: LocalLogger, run: Path):
    for key in ["...", "..hidden", "a..b"]:
        logger.log_param(key, key)
        assert (run / "params" / key).read_text() == key


def test_a_full_disk_raises_and_the_logger_stays_usable(logger: LocalLogger, run: Path):
    (run / "metrics" / "full").symlink_to("/dev/full")
    with pytest.raises(RuntimeError) as error:
        logger.log_metric("full", 1.0, 0)
    assert str(error.value) == f"Failed to write file: {run}/metrics/full"
    logger.log_metric("fine", 1.0, 0)
    assert (run / "metrics" / "fine").stat().st_size > 0


@each_call("log_param", "add_tag")
def test_a_link_in_a_values_place_is_replaced_not_written_through(logger: LocalLogger, run: Path, method: str,
                                                                 folder: str, args: tuple):
    (run / folder / "full").symlink_to("/dev/full")
    getattr(logger, method)("full", "stored")
    assert not (run / folder / "full").is_symlink()
    assert (run / folder / "full").read_text() == "stored"


@each_call("log_param", "add_tag")
def test_a_file_size_limit_inside_a_new_value_leaves_the_old_value(store: Path, method: str, folder: str,
                                                                   args: tuple):
    # The limit is set in a child, where exceeding it cannot end the test run.
    code = f"""
import resource, signal
from kivrel_cpp import LocalLogger
logger = LocalLogger({str(store)!r}, "demo", "run", "s")
logger.{method}("lr", "0.012345")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))
try:
    logger.{method}("lr", "0.0123456789 and a comment that goes past the limit")
except RuntimeError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    run = only_run(store)
    assert result.stdout == f"Failed to write file: {run}/{folder}/lr\n"
    assert (run / folder / "lr").read_bytes() == b"0.012345"
    assert not list(run.rglob(".kivrel-*")), "no temporary file is left"


@each_call("log_param", "log_metric")
def test_a_directory_in_place_of_the_file_raises_open_error(logger: LocalLogger, run: Path, method: str, folder: str,
                                                            args: tuple):
    (run / folder / "k").mkdir()
    with pytest.raises(RuntimeError, match=f"^Failed to open file: {run}/{folder}/k$"):
        getattr(logger, method)("k", *args)


def test_a_removed_run_raises_open_error(logger: LocalLogger, run: Path):
    for sub in run.iterdir():
        if sub.is_dir():
            for f in sub.iterdir():
                f.unlink()
            sub.rmdir()
        else:
            sub.unlink()
    run.rmdir()
    with pytest.raises(RuntimeError, match=f"^Failed to open file: {run}/metrics/m$"):
        logger.log_metric("m", 1.0, 0)
    assert not run.exists()


def test_values_use_a_decimal_point_under_a_decimal_comma_locale(store: Path, decimal_comma_locale: dict[str, str]):
    code = f"""
import locale
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.format_string("%.1f", 0.5) == "0,5", "the locale does not use a decimal comma"
from kivrel_cpp import LocalLogger
logger = LocalLogger({str(store)!r}, "demo", "run", "s")
logger.log_metric("m", 0.5, 1)
logger.log_metric("m", -1234567.25, 2)
"""
    subprocess.run([sys.executable, "-c", code], env=decimal_comma_locale, check=True)
    assert [line[1] for line in metric_lines(only_run(store), "m")] == ["0.500000", "-1234567.250000"]



def test_errors_naming_bytes_that_are_not_utf8_stay_runtime_errors(tmp_path: Path):
    store = os.fsencode(tmp_path) + b"/store-\xff"
    logger = LocalLogger(store, "demo", "run", "s")
    with pytest.raises(RuntimeError) as error:
        logger.log_param(b"missing-\xfe/key", "v")
    assert str(error.value).startswith(f"Failed to open file: {tmp_path}/store-\\xff/")
    assert str(error.value).endswith("/params/missing-\\xfe/key")
    with pytest.raises(RuntimeError, match=r"^Invalid key: \.\./\\xff$"):
        logger.log_param(b"../\xff", "v")

"""Any value through the whole Python surface: each call either succeeds
and the disk holds exactly what was given, or raises a clear exception;
never a crash, never a file outside the store."""

import math
import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from kivrel_cpp import LocalLogger, get_experiments

texts = st.one_of(
    st.text(max_size=20),
    st.binary(max_size=20),
    st.sampled_from(["", ".", "..", "../x", "a/../../b", "/abs", "a/b", "x\0y", "meta.yaml", "../meta.yaml", "\udc80"]),
)
numbers = st.one_of(st.floats(), st.integers(), st.booleans())


def as_bytes(text: str | bytes) -> bytes | None:
    """What reaches the disk; None for a str that is not UTF-8 encodable."""
    if isinstance(text, bytes):
        return text
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return None


def all_paths(root: Path) -> set[str]:
    return {os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files}


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# A NUL in the path together with an argument that doesn't convert: the conversion fails first.
@example(store_name="\x00", experiment="", run_name="", source="\udc80", key="", value="", number=0.0, step=0)
@given(store_name=texts, experiment=texts, run_name=texts, source=texts, key=texts, value=texts,
       number=numbers, step=st.integers(-(2**40), 2**40))
def test_any_arguments(tmp_path_factory: pytest.TempPathFactory, store_name, experiment, run_name, source, key, value, number, step):
    sandbox = tmp_path_factory.mktemp("sandbox")
    root = sandbox / "stores"
    # The store may be any name below root; only ".." may not climb out of it.
    name = as_bytes(store_name)
    parts = [p for p in (name or b"").split(b"/") if p not in (b"", b".", b"..")]
    store = os.fsencode(root) + b"/" + b"/".join(parts or [b"s"])
    unconvertible = None in (as_bytes(experiment), as_bytes(run_name), as_bytes(source))
    if b"\0" in store:
        # Arguments convert first; then the path is checked before anything is made.
        with pytest.raises(TypeError if unconvertible else RuntimeError, match=None if unconvertible else "^Invalid path: "):
            LocalLogger(store, experiment, run_name, source)
        assert not root.exists()
        return

    try:
        logger = LocalLogger(store, experiment, run_name, source)
    except TypeError:
        assert unconvertible  # a lone surrogate
        assert not root.exists()
        return
    except RuntimeError as error:
        # A name MLflow could not read, refused before anything is written.
        bad = "experiment name" if not is_utf8(as_bytes(experiment)) else "run name"
        assert str(error).startswith(f"Invalid {bad} (not UTF-8): ")
        assert not is_utf8(as_bytes(experiment)) or not is_utf8(as_bytes(run_name))
        assert not root.exists()
        return

    (experiment_dir,) = [p for p in Path(os.fsdecode(store)).iterdir() if p.is_dir()]
    (run,) = [p for p in experiment_dir.iterdir() if p.is_dir()]
    assert (run / "tags" / "mlflow.runName").read_bytes() == as_bytes(run_name)
    assert (run / "tags" / "mlflow.source.name").read_bytes() == as_bytes(source)
    assert get_experiments(store) == {experiment_dir.name: as_bytes(experiment).decode()}

    key_bytes, value_bytes = as_bytes(key), as_bytes(value)
    for method, folder, args in [("log_param", "params", (value,)), ("add_tag", "tags", (value,)),
                                 ("log_metric", "metrics", (number, step))]:
        before = all_paths(sandbox)
        try:
            getattr(logger, method)(key, *args)
        except TypeError:
            if method == "log_metric":
                assert key_bytes is None or not -(2**31) <= step < 2**31 or not converts_to_double(number)
            else:
                assert None in (key_bytes, value_bytes)
            assert all_paths(sandbox) == before
            continue
        except RuntimeError as error:
            message = str(error)
            if message.startswith("Invalid key: "):
                assert b"\0" in key_bytes or b".." in key_bytes.split(b"/")
            else:
                path = os.fsencode(run / folder) + b"/" + key_bytes
                assert message == "Failed to open file: " + path.decode("utf-8", "backslashreplace")
            assert all_paths(sandbox) == before
            continue
        target = os.path.normpath(os.fsdecode(os.fsencode(run / folder) + b"/" + key_bytes))
        assert target.startswith(str(run / folder) + "/")
        assert all_paths(sandbox) - before <= {target}
        content = Path(target).read_bytes()
        if method == "log_metric":
            _, text, step_text = content.decode().splitlines()[-1].split(" ")
            assert int(step_text) == step
            read = float(text)
            assert math.isnan(read) if math.isnan(float(number)) else read == float(number)
        else:
            assert content == value_bytes


def is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def converts_to_double(number) -> bool:
    try:
        float(number)
        return True
    except OverflowError:
        return False

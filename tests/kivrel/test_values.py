"""What kivrel takes and refuses when a value is logged, as MLflow's client
does, so that nothing is a surprise at sync: params written once, values
cut to MLflow's limits with a warning, keys MLflow would refuse or read back
as other names refused with a message that names them."""

import re
import warnings
from pathlib import Path

import pytest

import kivrel

LAYOUT = "can't both exist in the file layout (MLflow's file store has the same limit)"


@pytest.mark.parametrize(("first", "then", "error"), [
    # the same value again: nothing changes
    (("lr", 0.1), ("lr", "0.1"), None),
    # another value: refused, naming the key and both values
    (("lr", 0.1), ("lr", 0.2), "The param 'lr' was logged already with the value '0.1', and a param can't change "
                               "(MLflow keeps its first value): '0.2' was not logged"),
    (("x", 1), ("", 1), "Invalid param key '': a key can't be empty"),
    (("a", 1), ("a/b", 2), f"Invalid param key 'a/b': a key 'a' and a key 'a/b' {LAYOUT}"),
    (("a/b", 1), ("a", 2), f"Invalid param key 'a': a key 'a' and a key 'a/b' {LAYOUT}"),
    (("x", 1), ("x//y", 2), "Invalid param key 'x//y': MLflow reads keys as file names, and this one would be read "
                            "as 'x/y'"),
    (("x", 1), ("loss€", 2), "Invalid param key 'loss€': MLflow's keys hold only letters, digits, spaces and the "
                             "characters _ - . : /"),
    (("x", 1), ("générations", 2), None),  # letters of any script are letters
])
def test_params_as_mlflows_client_takes_them(store: Path, first, then, error):
    with kivrel.start_run(store, "params") as run:
        run.log_param(*first)
        if error is None:
            run.log_param(*then)
        else:
            with pytest.raises(ValueError) as raised:
                run.log_param(*then)
            assert str(raised.value) == error
    params = Path(run.run_dir) / "params"
    assert (params / first[0]).read_text() == str(first[1])  # the first value stands


@pytest.mark.parametrize("kind", ["param", "tag"])
def test_a_value_over_mlflows_limit_is_cut_as_its_client_cuts_it(store: Path, kind: str,
                                                                 monkeypatch: pytest.MonkeyPatch):
    limit = 6000 if kind == "param" else 8000
    log = {"param": kivrel.Run.log_param, "tag": kivrel.Run.set_tag}[kind]
    with kivrel.start_run(store, "limits") as run:
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            log(run, "exact", "é" * limit)
            log(run, "long", "é" * (limit + 1))
        assert [str(w.message) for w in warned] == [
            f"{kind} 'long': its value is cut to {limit} characters, MLflow's limit, as MLflow's client cuts it"]
        assert warned[0].filename == __file__  # the warning points at the caller's line
        folder = Path(run.run_dir) / ("params" if kind == "param" else "tags")
        assert (folder / "long").read_text() == "é" * limit
        monkeypatch.setenv("MLFLOW_TRUNCATE_LONG_VALUES", "false")
        with pytest.raises(ValueError, match=f"over MLflow's limit of {limit}"):
            log(run, "refused", "x" * (limit + 1))
        assert not (folder / "refused").exists()


def test_metric_and_tag_keys_follow_the_same_rules(store: Path):
    with kivrel.start_run(store, "keys") as run:
        run.log_metric("train/loss", 0.5)
        for call in (lambda: run.log_metric("train/loss/x", 1.0), lambda: run.log_metric("train", 1.0)):
            with pytest.raises(ValueError, match=re.escape(LAYOUT)):
                call()
        with pytest.raises(ValueError, match="^Invalid metric key '../up': MLflow reads keys as file names"):
            run.log_metric("../up", 1.0)
        with pytest.raises(ValueError, match="^Invalid tag key 'a\\*': MLflow's keys hold only"):
            run.set_tag("a*", "x")
        # A mapping with one bad key writes none of it.
        with pytest.raises(ValueError):
            run.log_metrics({"fine": 1.0, "": 2.0})
        assert not (Path(run.run_dir) / "metrics" / "fine").exists()

"""Constructing a LocalLogger: finding or creating the experiment, creating
the run with its system tags, and what Python may pass."""

import os
from pathlib import Path

import pytest
import yaml

from kivrel_cpp import LocalLogger, get_experiments

from store_tree import experiment_dirs, only_run, run_dirs, tree, write_experiment

SYSTEM_TAGS = {"mlflow.runName", "mlflow.source.git.commit", "mlflow.source.name", "mlflow.source.type", "mlflow.user"}


def test_a_new_store_gets_an_experiment_a_run_and_five_system_tags(store: Path):
    LocalLogger(str(store), "demo", "run 1", "train.py")
    (experiment,) = experiment_dirs(store)
    assert get_experiments(str(store)) == {experiment.name: "demo"}
    run = only_run(store)
    assert sorted(p.name for p in run.iterdir()) == ["artifacts", "meta.yaml", "metrics", "params", "tags"]
    assert {p.name: p.read_bytes() for p in (run / "tags").iterdir()} == {
        "mlflow.runName": b"run 1",
        "mlflow.source.git.commit": b"unknown",
        "mlflow.source.name": b"train.py",
        "mlflow.source.type": b"LOCAL",
        "mlflow.user": b"cpp",
    }
    run_meta = yaml.safe_load((run / "meta.yaml").read_text())
    assert run_meta["run_id"] == run_meta["run_uuid"] == run.name
    assert run_meta["experiment_id"] == experiment.name
    assert run_meta["start_time"] == run_meta["end_time"]
    assert (run_meta["status"], run_meta["user_id"], run_meta["run_name"]) == (3, "cpp", "run 1")


def test_runs_join_the_experiment_of_that_name(store: Path):
    LocalLogger(str(store), "demo", "a", "s")
    LocalLogger(str(store), "demo", "b", "s")
    LocalLogger(str(store), "other", "c", "s")
    assert sorted(get_experiments(str(store)).values()) == ["demo", "other"]
    by_name = {name: experiment_id for experiment_id, name in get_experiments(str(store)).items()}
    assert len(list((store / by_name["demo"]).glob("*/meta.yaml"))) == 2


def test_of_two_experiments_with_the_name_the_first_by_id_is_used(store: Path):
    for experiment_id in ["b", "a"]:
        write_experiment(store, experiment_id, "name: shared\n")
    for _ in range(3):
        LocalLogger(str(store), "shared", "run", "s")
    assert len(list((store / "a").iterdir())) == 4  # meta.yaml and three runs
    assert list((store / "b").iterdir()) == [store / "b" / "meta.yaml"]


@pytest.mark.parametrize("requested", ["Demo", "demo ", " demo", "dem"])
def test_names_are_compared_exactly(store: Path, requested: str):
    write_experiment(store, "e", "name: demo\n")
    LocalLogger(str(store), requested, "run", "s")
    assert sorted(get_experiments(str(store)).values()) == sorted(["demo", requested])


def test_an_empty_experiment_name_matches_only_an_empty_name(store: Path):
    write_experiment(store, "named", "name: x\n")
    LocalLogger(str(store), "", "", "")
    listing = get_experiments(str(store))
    (new_id,) = set(listing) - {"named"}
    assert listing[new_id] == ""
    assert (store / new_id / "meta.yaml").read_text().endswith("name: ''\n")
    LocalLogger(str(store), "", "", "")
    assert len(get_experiments(str(store))) == 2
    assert (only_run_tags := [r / "tags" / "mlflow.runName" for r in run_dirs(store)])
    assert all(p.read_bytes() == b"" for p in only_run_tags)


def test_an_experiment_found_by_a_quoted_name_gets_the_run(store: Path):
    # A name written quoted (by MLflow or by us) is found by the text it stands for.
    write_experiment(store, "e", "name: '123'\n")
    LocalLogger(str(store), "123", "run", "s")
    assert list(get_experiments(str(store))) == ["e"]


def test_keyword_and_positional_arguments_make_the_same_run(tmp_path: Path):
    LocalLogger(str(tmp_path / "pos"), "exp", "run", "src")
    LocalLogger(source="src", run_name="run", experiment_name="exp", logging_dir=str(tmp_path / "kw"))
    for store in ["pos", "kw"]:
        run = only_run(tmp_path / store)
        assert (run / "tags" / "mlflow.runName").read_text() == "run"
        assert (run / "tags" / "mlflow.source.name").read_text() == "src"
        assert list(get_experiments(str(tmp_path / store)).values()) == ["exp"]


def test_a_trailing_slash_on_the_store_writes_the_same_files(store: Path):
    logger = LocalLogger(str(store) + "/", "demo", "run", "s")
    logger.log_param("p", "v")
    assert (only_run(store) / "params" / "p").read_text() == "v"


def test_a_relative_store_follows_the_working_directory(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.chdir(tmp_path)
    logger = LocalLogger("mlruns", "demo", "run", "s")
    logger.log_param("p", "1")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    with pytest.raises(RuntimeError, match=r"^Failed to open file: mlruns/.*/params/p$"):
        logger.log_param("p", "2")
    assert (only_run(tmp_path / "mlruns") / "params" / "p").read_text() == "1"


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(("demo", "run", "s"), id="three"),
        pytest.param((None, "demo", "run", "s"), id="none-dir"),
        pytest.param(("STORE", None, "run", "s"), id="none-name"),
        pytest.param(("STORE", "demo", None, "s"), id="none-run"),
        pytest.param(("STORE", "demo", "run", None), id="none-source"),
        pytest.param(("STORE", "demo", "run", 5), id="number"),
        pytest.param(("STORE", "demo", "run", "s", "extra"), id="five"),
    ],
)
def test_arguments_that_do_not_fit_raise_type_error_and_touch_nothing(store: Path, args):
    args = tuple(str(store) if a == "STORE" else a for a in args)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        LocalLogger(*args)
    assert not store.exists()


def test_bytes_arguments_pass_unchanged(store: Path):
    LocalLogger(os.fsencode(store), b"demo", bytearray("r\u00e9n".encode()), b"src\xfe")
    tags = only_run(store) / "tags"
    assert (tags / "mlflow.runName").read_bytes() == "r\u00e9n".encode()
    assert (tags / "mlflow.source.name").read_bytes() == b"src\xfe"  # a tag value: bytes as they are


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(("", "demo", "run", "s"), "Invalid path: ", id="empty-store"),
        pytest.param(("STORE", b"caf\xe9", "run", "s"), "Invalid experiment name (not UTF-8): caf\\xe9",
                     id="experiment-name"),
        pytest.param(("STORE", "demo", bytearray(b"r\xffn"), "s"), "Invalid run name (not UTF-8): r\\xffn", id="run-name"),
    ],
)
def test_a_store_or_name_mlflow_could_not_read_is_refused_before_anything_is_written(store: Path, args, message: str):
    # An empty store path would put experiments under "/"; one name that is
    # not UTF-8 makes MLflow's search_experiments fail for the whole store.
    root_before = sorted(os.listdir("/"))
    args = tuple(str(store) if a == "STORE" else a for a in args)
    with pytest.raises(RuntimeError) as error:
        LocalLogger(*args)
    assert str(error.value) == message
    assert not store.exists()
    assert sorted(os.listdir("/")) == root_before


def test_a_store_path_with_a_nul_byte_is_refused(tmp_path: Path):
    with pytest.raises(RuntimeError, match="^Invalid path: "):
        LocalLogger(str(tmp_path / "store") + "\0x", "demo", "run", "s")
    assert list(tmp_path.iterdir()) == []


def test_init_again_keeps_the_first_run(store: Path):
    logger = LocalLogger(str(store), "demo", "run", "s")
    assert logger.__init__(str(store), "demo", "second", "s") is None
    assert len(run_dirs(store)) == 1
    logger.log_param("p", "v")
    assert (only_run(store) / "params" / "p").read_text() == "v"


def test_the_object_takes_no_new_attributes(store: Path):
    logger = LocalLogger(str(store), "demo", "run", "s")
    with pytest.raises(AttributeError):
        logger.run_dir = "elsewhere"


def test_dropping_the_object_leaves_every_file_as_it_was(store: Path):
    logger = LocalLogger(str(store), "demo", "run", "s")
    logger.log_metric("m", 1.0, 0)
    before = tree(store)
    del logger
    assert tree(store) == before


def test_an_object_without_init_refuses_to_log(store: Path):
    bare = LocalLogger.__new__(LocalLogger)
    for call in (lambda: bare.log_param("k", "v"), lambda: bare.add_tag("k", "v"), lambda: bare.log_metric("k", 1.0, 0)):
        with pytest.raises(TypeError, match="__init__"):
            call()
    assert not Path("/params").exists() and not Path("/metrics").exists()


def test_a_subclass_must_call_init(store: Path):
    class Forgetful(LocalLogger):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"^kivrel_cpp.LocalLogger.__init__\(\) must be called when overriding __init__$"):
        Forgetful()

    class Proper(LocalLogger):
        pass

    Proper(str(store), "demo", "run", "s").log_param("p", "v")
    assert (only_run(store) / "params" / "p").read_text() == "v"

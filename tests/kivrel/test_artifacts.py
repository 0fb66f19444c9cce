"""A run's artifacts: files of any size copied or written into its artifact
folder whole, a same-named one replaced whole, paths that would leave the
folder refused; a reader that watches the folder during a copy never meets
half a file."""

import json
import os
import threading
from pathlib import Path

import pytest

import kivrel


def artifact_files(run: kivrel.Run) -> dict[str, bytes]:
    root = Path(run.artifact_dir)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def leftovers(run: kivrel.Run) -> list[Path]:
    return [p for p in Path(run.run_dir).rglob(".kivrel-*")]


def test_files_folders_texts_and_dicts_arrive_as_they_are(store: Path, tmp_path: Path):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "one").write_bytes(b"x")
    model = tmp_path / "model"
    (model / "tokenizer").mkdir(parents=True)
    (model / "config.json").write_text('{"layers": 2}')
    (model / "tokenizer" / "vocab.txt").write_text("a\nb\n")
    with kivrel.start_run(store, "artifacts") as run:
        run.log_artifact(tmp_path / "empty")
        run.log_artifact(str(tmp_path / "one"), "nested/deeper")
        run.log_artifacts(model, "model")
        run.log_text("lr: 0.1\n", "config/train.yaml")
        run.log_text(b"\x00\xff binary", "raw.bin")
        run.log_dict({"lr": 0.1, "layers": [64, 32], "when": Path("/x")}, "config/params.json")
        run.log_dict({"lr": 0.1, "layers": [64, 32]}, "config/params.yaml")
        kivrel.log_artifact(tmp_path / "one")  # the fluent call, on the active run
    assert artifact_files(run) == {
        "empty": b"", "nested/deeper/one": b"x", "one": b"x",
        "model/config.json": b'{"layers": 2}', "model/tokenizer/vocab.txt": b"a\nb\n",
        "config/train.yaml": b"lr: 0.1\n", "raw.bin": b"\x00\xff binary",
        "config/params.json": json.dumps({"lr": 0.1, "layers": [64, 32], "when": "/x"}, indent=2).encode(),
        "config/params.yaml": b"layers:\n- 64\n- 32\nlr: 0.1\n",
    }
    assert run.artifact_dir == str(Path(run.run_dir) / "artifacts")
    assert not leftovers(run)


def test_a_same_named_artifact_is_replaced_whole(store: Path, tmp_path: Path):
    source = tmp_path / "checkpoint.pt"
    with kivrel.start_run(store, "artifacts") as run:
        source.write_bytes(b"a" * 100_000)
        run.log_artifact(source, "checkpoints")
        source.write_bytes(b"b" * 10)
        run.log_artifact(source, "checkpoints")
    assert artifact_files(run) == {"checkpoints/checkpoint.pt": b"b" * 10}


@pytest.mark.parametrize("artifact_path", ["../outside", "/etc", "a/../../b", "a//b", "./a"])
def test_a_path_that_would_leave_the_artifact_folder_is_refused(store: Path, tmp_path: Path, artifact_path: str):
    (tmp_path / "f").write_text("x")
    with kivrel.start_run(store, "artifacts") as run:
        with pytest.raises(ValueError, match=f"^Invalid artifact path '{artifact_path}'"):
            run.log_artifact(tmp_path / "f", artifact_path)
        with pytest.raises(ValueError, match="^Invalid artifact path"):
            run.log_text("x", f"{artifact_path}/f")
    assert artifact_files(run) == {}
    assert not (Path(run.run_dir) / "outside").exists() and not (store / "outside").exists()


def test_what_can_not_be_copied_says_which_file_and_why(store: Path, tmp_path: Path):
    with kivrel.start_run(store, "artifacts") as run:
        with pytest.raises(RuntimeError, match=f"^Failed to read file: {tmp_path}/missing.pt$") as missing:
            run.log_artifact(tmp_path / "missing.pt")
        assert isinstance(missing.value.__cause__, FileNotFoundError)
        with pytest.raises(RuntimeError, match="^Failed to read file: ") as folder:
            run.log_artifact(tmp_path)  # a folder is log_artifacts'
        assert isinstance(folder.value.__cause__, IsADirectoryError)
        with pytest.raises(RuntimeError, match="^Failed to read folder: "):
            run.log_artifacts(tmp_path / "missing")
    assert not leftovers(run)


@pytest.mark.end_to_end
def test_a_reader_never_meets_half_of_a_gigabyte_copy(store: Path, tmp_path: Path):
    source = tmp_path / "big.ckpt"
    block = bytes(range(256)) * 4096  # 1 MiB, no hole anywhere
    with open(source, "wb") as out:
        for _ in range(1024):
            out.write(block)
    size = source.stat().st_size
    run = kivrel.start_run(store, "artifacts")
    folder = Path(run.artifact_dir) / "checkpoints"
    copied = threading.Event()
    failure: list[BaseException] = []

    def copy() -> None:
        try:
            run.log_artifact(source, "checkpoints")
        except BaseException as error:  # noqa: BLE001 - told below
            failure.append(error)
        finally:
            copied.set()

    copier = threading.Thread(target=copy)
    copier.start()  # the copy lets go of the GIL: this thread reads meanwhile
    sizes = set()
    while not copied.is_set():
        for entry in os.scandir(folder) if folder.is_dir() else ():
            sizes.add(entry.stat().st_size)
    copier.join()
    assert not failure, failure
    assert sizes <= {size}, "a reader met a file that was not whole"
    assert (folder / "big.ckpt").stat().st_size == size
    assert (folder / "big.ckpt").read_bytes()[-len(block):] == block
    run.end()
    assert not leftovers(run)


@pytest.mark.end_to_end
@pytest.mark.mlflow_process
def test_mlflow_serves_the_artifacts_of_a_store_it_reads(store: Path, tmp_path: Path,
                                                         mlflow_file_store: None):
    """`mlflow server --backend-store-uri <store> --artifacts-destination
    <store>`: a run's mlflow-artifacts:/<experiment>/<run>/artifacts is then
    its own artifacts folder."""
    from mlflow import MlflowClient

    from peers import PeerError, mlflow_server

    weights = tmp_path / "weights.bin"
    weights.write_bytes(os.urandom(1 << 20))
    with kivrel.start_run(store, "served artifacts") as run:
        run.log_artifact(weights, "checkpoints")
        run.log_text("lr: 0.1\n", "config.yaml")
    try:
        with mlflow_server(str(store), tmp_path / "server", workers=1, budget=90, artifacts=store) as base:
            client = MlflowClient(tracking_uri=base)
            listed = {a.path: a.file_size for a in client.list_artifacts(run.run_id, "checkpoints")}
            assert listed == {"checkpoints/weights.bin": 1 << 20}
            root = Path(client.download_artifacts(run.run_id, "", str(tmp_path / "downloaded")))
    except PeerError as error:
        pytest.fail(str(error))
    assert {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()} == \
        artifact_files(run)

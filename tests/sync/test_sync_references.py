"""Artifacts logged by reference: the files stay where the training wrote
them; the sync hashes them into the run's manifest, sends them with
--upload-references (each once), tells a file that changed or vanished
since it was logged, and never reads another user's file for a store."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from mlflow.tracking import MlflowClient

import kivrel
from sync_helpers import downloaded, sync, unique, warnings_of

pytestmark = pytest.mark.end_to_end

MANIFEST = "kivrel.references.json"


def checkpoint_folder(folder: Path, files: int = 64) -> dict[str, bytes]:
    """A checkpoint of `files` shards in two folders; its bytes by path."""
    contents = {}
    for index in range(files):
        relative = f"{'optimizer/' if index % 4 == 0 else ''}shard-{index:02}.bin"
        data = os.urandom(1000 + index * 37)
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        (folder / relative).write_bytes(data)
        contents[relative] = data
    return contents


def manifest_of(files: dict[str, bytes]) -> dict[str, dict]:
    return {entry["artifact"]: entry for entry in json.loads(files[MANIFEST])["references"]}


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_references_are_hashed_then_sent_once_byte_for_byte(tmp_path: Path, kind: str, mlflow_server, sqlite_target):
    store, name = tmp_path / "mlruns", unique("references")
    target = mlflow_server if kind == "server" else sqlite_target()
    shards = checkpoint_folder(tmp_path / "epoch-3")
    (tmp_path / "last.ckpt").write_bytes(b"last weights")
    with kivrel.start_run(store, name) as run:
        run.log_artifacts(tmp_path / "epoch-3", "checkpoints/epoch-3", reference=True)
        run.log_artifact(tmp_path / "last.ckpt", "checkpoints", reference=True)
        run.log_metric("loss", 0.25)
    expected = {f"checkpoints/epoch-3/{relative}": data for relative, data in shards.items()}
    expected["checkpoints/last.ckpt"] = b"last weights"

    hashed = sync(store, "--to", target)
    assert hashed.returncode == 0, hashed.stderr
    client = MlflowClient(tracking_uri=target)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    files = downloaded(client, synced.info.run_id, tmp_path / "hashed")
    assert set(files) == {MANIFEST}  # the digests alone: no byte of the checkpoint sent
    listed = manifest_of(files)
    assert {artifact: entry["sha256"] for artifact, entry in listed.items()} == {
        artifact: hashlib.sha256(data).hexdigest() for artifact, data in expected.items()}
    assert listed["checkpoints/last.ckpt"]["path"] == str(tmp_path / "last.ckpt")
    assert {entry["state"] for entry in listed.values()} == {"hashed"}

    uploaded = sync(store, "--to", target, "--upload-references")
    assert uploaded.returncode == 0, uploaded.stderr
    assert "65 files" in uploaded.stdout, uploaded.stdout
    files = downloaded(client, synced.info.run_id, tmp_path / "uploaded")
    assert {path: data for path, data in files.items() if path != MANIFEST} == expected
    assert {entry["state"] for entry in manifest_of(files).values()} == {"uploaded"}

    again = sync(store, "--to", target, "--upload-references")
    assert again.returncode == 0 and "artifacts:" not in again.stdout, again.stdout + again.stderr


def test_a_file_changed_or_gone_since_it_was_logged_is_told_once_and_its_last_digest_kept(tmp_path: Path,
                                                                                          sqlite_target):
    store, name, target = tmp_path / "mlruns", unique("references"), sqlite_target()
    kept, gone = tmp_path / "last.ckpt", tmp_path / "best.ckpt"
    kept.write_bytes(b"epoch 1")
    gone.write_bytes(b"best")
    run = kivrel.start_run(store, name)
    run.log_artifact(kept, "checkpoints", reference=True)
    assert sync(store, "--to", target).returncode == 0
    first_digest = hashlib.sha256(b"epoch 1").hexdigest()

    kept.write_bytes(b"epoch 2")  # logged again, then overwritten before the sync came
    run.log_artifact(kept, "checkpoints", reference=True)
    kept.write_bytes(b"epoch 3, longer")
    run.log_artifact(gone, "checkpoints", reference=True)
    gone.unlink()
    run.end()
    told = sync(store, "--to", target)
    assert told.returncode == 1, told.stderr
    warned = warnings_of(told.stderr)
    assert len(warned) == 2, told.stderr
    changed = next(w for w in warned if str(kept) in w)
    assert "changed since (size 7 → 15 bytes" in changed and f"last digest, {first_digest[:12]}" in changed, changed
    assert any(str(gone) in w and "is gone" in w for w in warned), warned

    client = MlflowClient(tracking_uri=target)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    listed = manifest_of(downloaded(client, synced.info.run_id, tmp_path / "told"))
    assert (listed["checkpoints/last.ckpt"]["state"], listed["checkpoints/last.ckpt"]["sha256"]) == (
        "changed", first_digest)
    assert (listed["checkpoints/best.ckpt"]["state"], listed["checkpoints/best.ckpt"]["sha256"]) == ("gone", None)
    again = sync(store, "--to", target)
    assert again.returncode == 0 and not warnings_of(again.stderr), again.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="makes a file of another user")
def test_a_store_can_not_have_the_sync_read_another_users_file(tmp_path: Path, sqlite_target):
    store, name, target = tmp_path / "mlruns", unique("references"), sqlite_target()
    secret = tmp_path / "secret.key"
    secret.write_bytes(b"not the run's")
    with kivrel.start_run(store, name) as run:
        run.log_artifact(secret, "keys", reference=True)
    os.chown(secret, 4321, 4321)  # as if the store named a file of someone else's
    told = sync(store, "--to", target, "--upload-references")
    assert told.returncode == 1
    assert any(str(secret) in w and "is not the run's writer's own file (uid 4321" in w
               for w in warnings_of(told.stderr)), told.stderr
    client = MlflowClient(tracking_uri=target)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert set(downloaded(client, synced.info.run_id, tmp_path / "got")) == {MANIFEST}


def open_files(pid: int) -> set[str]:
    """What the process has open now; a descriptor closed between the
    listing and its look is passed over."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return found


def test_a_sync_killed_while_it_hashes_leaves_nothing_taken_and_the_next_one_hashes_it_whole(tmp_path: Path,
                                                                                              sqlite_target):
    store, name, target = tmp_path / "mlruns", unique("references"), sqlite_target()
    big = tmp_path / "huge.ckpt"
    with open(big, "wb") as file:  # sparse: gigabytes to hash, no disk taken
        file.truncate(3 << 30)
        file.seek(1 << 30)
        file.write(b"weights")
    with kivrel.start_run(store, name) as run:
        run.log_artifact(big, "checkpoints", reference=True)
    process = subprocess.Popen([sys.executable, "-m", "kivrel_sync", str(store), "--to", target],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 600
        while os.path.realpath(big) not in open_files(process.pid):
            assert process.poll() is None, process.stderr.read()
            assert time.monotonic() < deadline, "the sync never opened the referenced file"
            time.sleep(0.01)
        process.send_signal(signal.SIGKILL)
        process.wait(60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stderr.close()
    client = MlflowClient(tracking_uri=target)
    experiment = client.get_experiment_by_name(name)
    runs = client.search_runs([experiment.experiment_id]) if experiment else []
    assert not runs or not [t for t in runs[0].data.tags if t.startswith("kivrel.sync.references")]

    finished = sync(store, "--to", target)
    assert finished.returncode == 0, finished.stderr
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    digest = hashlib.sha256()
    with open(big, "rb") as file:
        while chunk := file.read(1 << 24):
            digest.update(chunk)
    listed = manifest_of(downloaded(client, synced.info.run_id, tmp_path / "got"))
    assert listed["checkpoints/huge.ckpt"]["sha256"] == digest.hexdigest()

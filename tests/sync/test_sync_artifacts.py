"""A run's artifacts in the target: each file whole, once, and again when
the store's copy changes or its send was cut short; into a tracking server
through its artifact proxy, into a SQLite file's local artifact root."""

import fcntl
import hashlib
import os
import re
import shutil
import threading
import time
from pathlib import Path

import pytest
from mlflow.tracking import MlflowClient

import kivrel
from kivrel_sync.progress import artifact_record
from kivrel_sync.report import shown_path
from proxy import Proxy
from sync_helpers import downloaded, figures, settle, sync, sync_process, unique, warnings_of

pytestmark = pytest.mark.end_to_end


def artifacts_line(output: str) -> tuple[int, float] | None:
    """(files, MB) of the summary's artifacts line; None without one."""
    found = re.search(r"artifacts: ([\d,]+) files, ([\d.,]+) MB sent", output)
    return (int(found[1].replace(",", "")), float(found[2].replace(",", ""))) if found else None


def the_synced_run(client: MlflowClient, name: str):
    (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    return run


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_runs_artifacts_arrive_whole_once_and_again_when_they_change(tmp_path: Path, kind: str, mlflow_server,
                                                                       sqlite_target):
    store, name = tmp_path / "mlruns", unique("artifacts")
    target = mlflow_server if kind == "server" else sqlite_target()
    weights = tmp_path / "weights.bin"
    weights.write_bytes(os.urandom(3 << 20))
    run = kivrel.start_run(store, name, "with files")
    run.log_artifact(weights, "checkpoints")
    run.log_text("lr: 0.1\n", "configs/train.yaml")
    run.log_dict({"classes": ["cat", "dog"]}, "labels.json")
    run.log_metric("loss", 0.5, step=0)

    result = sync(store, "--to", target)
    assert result.returncode == 0, result.stderr
    assert artifacts_line(result.stdout) == (3, pytest.approx(3.1, abs=0.1))
    client = MlflowClient(tracking_uri=target)
    synced = the_synced_run(client, name)
    expected = {"checkpoints/weights.bin": weights.read_bytes(), "configs/train.yaml": b"lr: 0.1\n",
                "labels.json": (Path(run.artifact_dir) / "labels.json").read_bytes()}
    assert downloaded(client, synced.info.run_id, tmp_path / "first") == expected
    # The record holds the digest of exactly the bytes sent (3 MiB: three
    # chunks of a streamed body).
    record = artifact_record(client.get_run(synced.info.run_id).data.tags)
    assert {path: sent.sha256 for path, sent in record.items()} == {
        path: hashlib.sha256(data).hexdigest() for path, data in expected.items()}

    again = sync(store, "--to", target)
    assert again.returncode == 0 and artifacts_line(again.stdout) is None, again.stdout + again.stderr

    run.log_text("lr: 0.05\n", "configs/train.yaml")  # the one file that changed is the one sent
    changed = sync(store, "--to", target)
    assert changed.returncode == 0 and artifacts_line(changed.stdout)[0] == 1, changed.stdout + changed.stderr
    expected["configs/train.yaml"] = b"lr: 0.05\n"
    assert downloaded(client, synced.info.run_id, tmp_path / "second") == expected
    run.end()

    without = tmp_path / "without"
    values_only = sync(store, "--to", sqlite_target(without / "mlflow.db"), "--no-artifacts")
    assert values_only.returncode == 0 and artifacts_line(values_only.stdout) is None, values_only.stderr
    bare = MlflowClient(tracking_uri=f"sqlite:///{without / 'mlflow.db'}")
    assert bare.list_artifacts(the_synced_run(bare, name).info.run_id) == []


def test_an_artifact_cut_off_in_its_send_is_sent_again_whole(tmp_path: Path, mlflow_server):
    store, name = tmp_path / "mlruns", unique("artifact cut")
    large = tmp_path / "model.pt"
    large.write_bytes(os.urandom(24 << 20))
    run = kivrel.start_run(store, name, "cut")
    run.log_text("first\n", "a-notes.txt")  # sent, and recorded, before the large one
    run.log_artifact(large)
    run.end()
    proxy = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    proxy.cut_within, proxy.cut_after_bytes = "model.pt", 8 << 20
    through = f"http://127.0.0.1:{proxy.port}"
    try:
        cut = sync(store, "--to", through, "--timeout", "60")
        assert cut.returncode == 2 and "can't be reached" in cut.stderr, cut.stdout + cut.stderr
        proxy.down.clear()
        proxy.cut_within = None
        heads_before = len(proxy.heads)
        resent = sync(store, "--to", through, "--timeout", "60")
        assert resent.returncode == 0, resent.stdout + resent.stderr
        puts = [h.split(b"\r\n", 1)[0] for h in proxy.heads[heads_before:] if h.startswith(b"PUT ")]
        assert len(puts) == 1 and b"model.pt" in puts[0], puts  # the notes were not sent again
    finally:
        proxy.close()
    client = MlflowClient(tracking_uri=mlflow_server)
    assert downloaded(client, the_synced_run(client, name).info.run_id, tmp_path / "got") == {
        "a-notes.txt": b"first\n", "model.pt": large.read_bytes()}


@pytest.mark.parametrize("logged, warned", [
    (False, True),  # a framework's checkpoints/ beside the run: not the run's, and said
    (True, False),  # the same files logged as artifacts under checkpoints/: synced, nothing to say
])
def test_files_beside_a_run_that_are_no_artifacts_are_named(tmp_path: Path, sqlite_target, logged: bool,
                                                            warned: bool):
    store, name = tmp_path / "mlruns", unique("beside")
    run = kivrel.start_run(store, name, "framework")
    folder = Path(run.artifact_dir).parent / "checkpoints"
    folder.mkdir()
    (folder / "epoch=0.ckpt").write_bytes(b"weights")
    if logged:
        run.log_artifacts(folder, "checkpoints")
    run.end()
    result = sync(store, "--to", sqlite_target())
    assert result.returncode == (1 if warned else 0), result.stderr
    said = f"{folder}: 1 file(s) that are no artifacts of the run are not synced"
    assert (said in result.stderr) == warned, result.stderr


def test_a_values_only_sync_leaves_the_artifacts_to_the_next_sync(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("values first")
    with kivrel.start_run(store, name, "r") as run:
        run.log_metric("loss", 0.5, step=0)
        run.log_text("weights\n", "model/weights.txt")
    settle(store)
    target = sqlite_target()
    assert sync(store, "--to", target, "--no-artifacts").returncode == 0
    again = sync(store, "--to", target, "--no-artifacts")  # synced as it is, for a values-only sync
    assert again.returncode == 0 and figures(again.stdout)["writes"] == 0, again.stdout
    whole = sync(store, "--to", target)
    assert whole.returncode == 0 and artifacts_line(whole.stdout)[0] == 1, whole.stdout + whole.stderr
    client = MlflowClient(tracking_uri=target)
    assert downloaded(client, the_synced_run(client, name).info.run_id, tmp_path / "got") == {
        "model/weights.txt": b"weights\n"}


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_file_rewritten_within_its_clock_tick_is_sent_again(tmp_path: Path, kind: str, mlflow_server,
                                                              sqlite_target):
    """A file system that keeps times to the second (ext4 with 128-byte
    inodes, NFS, Lustre) gives a checkpoint rewritten within the second of
    its send the same size and time: the sync that sent it while its time
    could still change compares its bytes the next time."""
    store, name = tmp_path / "mlruns", unique("racy artifact")
    target = mlflow_server if kind == "server" else sqlite_target()
    run = kivrel.start_run(store, name, "r")
    run.log_text("epoch 1\n", "checkpoint.txt")
    path = Path(run.artifact_dir) / "checkpoint.txt"
    assert sync(store, "--to", target).returncode == 0  # within a tick of its write
    status = path.stat()
    path.write_bytes(b"epoch 2\n")  # the same size, and (as such a file system keeps it) the same time
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    assert sync(store, "--to", target).returncode == 0
    run.end()
    client = MlflowClient(tracking_uri=target)
    assert downloaded(client, the_synced_run(client, name).info.run_id, tmp_path / "got") == {
        "checkpoint.txt": b"epoch 2\n"}


@pytest.mark.parametrize("kind", ["server", "sqlite"])
def test_a_folder_turned_into_a_file_and_back_is_named_and_the_rest_arrives(tmp_path: Path, kind: str,
                                                                           mlflow_server, sqlite_target):
    store, name = tmp_path / "mlruns", unique("flipped")
    target = mlflow_server if kind == "server" else sqlite_target()
    with kivrel.start_run(store, name, "flipped") as run:
        run.log_text("b\n", "a/b.txt")
        run.log_text("c\n", "c")
    with kivrel.start_run(store, name, "other") as other:
        other.log_metric("loss", 0.5, step=0)
    settle(store)
    assert sync(store, "--to", target).returncode == 0
    folder = Path(run.artifact_dir)
    shutil.rmtree(folder / "a")
    (folder / "a").write_text("now a file\n")
    (folder / "c").unlink()
    (folder / "c").mkdir()
    (folder / "c" / "d").write_text("d\n")
    with kivrel.start_run(store, name, "later") as later:
        later.log_metric("loss", 0.25, step=0)
    settle(store, seconds_ago=30)
    result = sync(store, "--to", target)
    assert result.returncode == 1, result.stdout + result.stderr
    warned = warnings_of(result.stderr)
    assert any(w.startswith(f"kivrel-sync: warning: {folder / 'a'}: is a file where the target holds a folder")
               for w in warned), warned
    assert any(w.startswith(f"kivrel-sync: warning: {folder / 'c' / 'd'}: lies in a folder 'c' that the target "
                            "holds as a file") for w in warned), warned
    client = MlflowClient(tracking_uri=target)
    runs = {r.data.tags["mlflow.runName"]: r for r in client.search_runs(
        [client.get_experiment_by_name(name).experiment_id])}
    assert set(runs) == {"flipped", "other", "later"} and runs["later"].data.metrics == {"loss": 0.25}
    assert downloaded(client, runs["flipped"].info.run_id, tmp_path / "got") == {"a/b.txt": b"b\n", "c": b"c\n"}


def test_a_name_the_server_would_change_is_named_and_the_other_files_arrive(tmp_path: Path, mlflow_server):
    store, name = tmp_path / "mlruns", unique("names")
    odd = ["%41.txt", "tab\there.txt", "line\nfeed.txt", "hash#tag.txt", "a%2Fb.txt"]
    plain = [f"file {i:02d}.txt" for i in range(12)] + ["é and ü.txt", "back\\slash.txt"]
    with kivrel.start_run(store, name, "names") as run:
        for file_name in odd + plain:
            (Path(run.artifact_dir) / file_name).write_text(file_name)
    settle(store)
    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 1, result.stdout + result.stderr
    warned = warnings_of(result.stderr)
    assert len(warned) == len(odd) and not any("--serve-artifacts" in w for w in warned), warned
    for file_name in odd:  # each on its one line, its control characters shown as escapes
        shown = shown_path(str(Path(run.artifact_dir) / file_name))
        assert any(f"{shown}: its name holds" in w for w in warned), (file_name, warned)
    client = MlflowClient(tracking_uri=mlflow_server)
    assert downloaded(client, the_synced_run(client, name).info.run_id, tmp_path / "got") == {
        file_name: file_name.encode() for file_name in plain}


def test_the_temporary_files_of_a_copy_cut_short_are_removed(tmp_path: Path, sqlite_target):
    store, name = tmp_path / "mlruns", unique("leftovers")
    target = sqlite_target()
    with kivrel.start_run(store, name, "r") as run:
        run.log_text("first\n", "first.txt")
    settle(store)
    assert sync(store, "--to", target).returncode == 0
    client = MlflowClient(tracking_uri=target)
    scratch = Path(client.get_run(the_synced_run(client, name).info.run_id).info.artifact_uri).parent
    # What a copy killed midway leaves, one whose copier still runs (it
    # holds the lock), and one of a copy in progress (written a moment ago).
    killed, running, recent = (scratch / f".kivrel-{i:032x}.tmp" for i in range(3))
    for leftover in (killed, running, recent):
        leftover.write_bytes(b"part of a copy")
    hour_ago = time.time() - 3600
    for leftover in (killed, running):
        os.utime(leftover, (hour_ago, hour_ago))
    held = os.open(running, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        (Path(run.artifact_dir) / "second.txt").write_text("second\n")
        settle(store, seconds_ago=30)
        assert sync_process(store, "--to", target).returncode == 0  # a new process: the one a kill is followed by
        assert (not killed.exists(), running.exists(), recent.exists()) == (True, True, True)
    finally:
        os.close(held)
    assert downloaded(client, the_synced_run(client, name).info.run_id, tmp_path / "got") == {
        "first.txt": b"first\n", "second.txt": b"second\n"}


def test_a_file_that_shrinks_while_it_is_sent_is_named_at_once(tmp_path: Path, mlflow_server):
    store, name = tmp_path / "mlruns", unique("shrinking")
    with kivrel.start_run(store, name, "r") as run:
        run.log_text("kept\n", "notes.txt")
    checkpoint = Path(run.artifact_dir) / "checkpoint.bin"
    checkpoint.write_bytes(os.urandom(64 << 20))
    settle(store)
    proxy = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    proxy.hold_on = "checkpoint.bin"  # held until the file has shrunk
    try:
        outcome = {}
        thread = threading.Thread(target=lambda: outcome.update(result=sync(store, "--to",
                                                                             f"http://127.0.0.1:{proxy.port}")))
        thread.start()
        assert proxy.holding.wait(600)
        with open(checkpoint, "r+b") as file:  # a writer rewrites it in place, shorter
            file.truncate(1 << 20)
        proxy.release.set()
        thread.join(600)
    finally:
        proxy.close()
    result = outcome["result"]
    assert result.returncode == 1, result.stdout + result.stderr
    (warned,) = warnings_of(result.stderr)
    assert f"{checkpoint}: shrank while it was sent" in warned, warned
    assert "did not answer" not in result.stderr

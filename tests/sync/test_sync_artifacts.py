"""A run's artifacts in the target: each file whole, once, and again when
the store's copy changes or its send was cut short; into a tracking server
through its artifact proxy, into a SQLite file's local artifact root."""

import hashlib
import os
import re
from pathlib import Path

import pytest
from mlflow.tracking import MlflowClient

import kivrel
from kivrel_sync.progress import artifact_record
from proxy import Proxy
from sync_helpers import sync, unique

pytestmark = pytest.mark.end_to_end


def artifacts_line(output: str) -> tuple[int, float] | None:
    """(files, MB) of the summary's artifacts line; None without one."""
    found = re.search(r"artifacts: ([\d,]+) files, ([\d.,]+) MB sent", output)
    return (int(found[1].replace(",", "")), float(found[2].replace(",", ""))) if found else None


def downloaded(client: MlflowClient, run_id: str, into: Path) -> dict[str, bytes]:
    """Every artifact of the target's run, as MLflow's client downloads it."""
    root = Path(client.download_artifacts(run_id, "", str(into)))
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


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

"""A store made by someone else, synced by its victim: links that lead out of
the store (to a secret file, a private folder, a loop back into the run), a
param, tag or metric file that is a link, a linked experiment or run
folder, and meta.yaml files built to crash or exhaust a YAML reader. The
sync runs as the user runs it, in a process of its own (a reader that
crashes takes the process with it), into SQLite and into a tracking
server. Every hostile item is a warning naming it (exit 1), every honest
run arrives whole, and nothing outside the store is read: the secret is
nowhere in the target, and the files outside keep their access times."""

import os
import secrets
import shutil
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel

from sync_helpers import settle, sync_process, unique, warnings_of

pytestmark = pytest.mark.end_to_end

LINK = "is a symbolic link, or lies below one: not followed"


def honest_run(store: Path, experiment: str, name: str) -> Path:
    with kivrel.start_run(store, experiment, name) as run:
        run.log_params({"lr": 0.1})
        run.log_metric("loss", 0.5, step=0)
        run.log_text("honest\n", "notes.txt")
    return Path(run.run_dir)


def outside_files(root: Path, secret: str) -> dict[str, Path]:
    """Files and a folder outside the store, worth stealing."""
    root.mkdir()
    (root / "secret").write_text(secret)
    (root / "private").mkdir()
    (root / "private" / "id_ed25519").write_text(secret)
    (root / "lines").write_text("1700000000000 424242.5 0\n")  # a metric file's shape
    (root / "dataset").write_text(f'{{"name": "{secret}", "digest": "d", "source_type": "local", "source": "s"}}\n')
    foreign = root / "experiment"
    (foreign / "run").mkdir(parents=True)
    (foreign / "meta.yaml").write_text(f"name: {secret}\nexperiment_id: foreign\nlifecycle_stage: active\n")
    (foreign / "run" / "meta.yaml").write_text("run_id: run\nstatus: 3\n")
    (foreign / "run" / "params").mkdir()
    (foreign / "run" / "params" / "stolen").write_text(secret)
    return {"secret": root / "secret", "private": root / "private", "lines": root / "lines", "experiment": foreign,
            "dataset": root / "dataset"}


def deep_yaml(depth: int) -> str:
    return "run_name: " + "[" * depth + "]" * depth + "\nstatus: 3\n"


# A "billion laughs": ten to the ninth x once built, from 400 bytes.
LAUGHS = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(98 + i)}: &{chr(98 + i)} [{', '.join(['*' + chr(97 + i)] * 10)}]\n" for i in range(8)) + \
    "run_name: *i\nstatus: 3\n"

# (what the hostile run holds, the path below its folder that the warning
# names, how it is made)
CASES = [
    ("an artifact linked to a secret", "artifacts/passwd", lambda run, out: (run / "artifacts/passwd").symlink_to(out["secret"])),
    ("a linked private folder", "artifacts/ssh", lambda run, out: (run / "artifacts/ssh").symlink_to(out["private"])),
    ("a loop back into the run", "artifacts/loop", lambda run, out: (run / "artifacts/loop").symlink_to(".")),
    ("a param linked to a secret", "params/token", lambda run, out: (run / "params/token").symlink_to(out["secret"])),
    ("a tag linked to a secret", "tags/token", lambda run, out: (run / "tags/token").symlink_to(out["secret"])),
    ("a metric linked outside", "metrics/stolen", lambda run, out: (run / "metrics/stolen").symlink_to(out["lines"])),
    ("a linked params folder", "params", lambda run, out: (shutil.rmtree(run / "params"),
                                                            (run / "params").symlink_to(out["private"]))),
    ("a meta.yaml nested 30,000 deep", "meta.yaml", lambda run, out: (run / "meta.yaml").write_text(deep_yaml(30_000))),
    ("a meta.yaml larger than a meta.yaml", "meta.yaml",
     lambda run, out: (run / "meta.yaml").write_text(deep_yaml(60_000))),
    ("a meta.yaml of nested aliases", "meta.yaml", lambda run, out: (run / "meta.yaml").write_text(LAUGHS)),
    ("a datasets file linked outside", ".kivrel/inputs", lambda run, out: ((run / ".kivrel").mkdir(exist_ok=True),
                                                                           (run / ".kivrel/inputs").symlink_to(
                                                                               out["dataset"]))),
    ("a meta.yaml that links outside", "meta.yaml", lambda run, out: ((run / "meta.yaml").unlink(),
                                                                       (run / "meta.yaml").symlink_to(out["secret"]))),
]


def read_access_updates(folder: Path) -> bool:
    """Whether reading a file here updates its access time (not on noatime
    mounts, where the access times below prove nothing)."""
    probe = folder / "probe"
    probe.write_text("x")
    os.utime(probe, (1, probe.stat().st_mtime))
    probe.read_text()
    return probe.stat().st_atime > 1


def everything_in(client: MlflowClient, experiment_names: set[str], into: Path) -> str:
    """All the target holds of these experiments, values and artifacts, as one text."""
    text = []
    for experiment in client.search_experiments():
        if experiment.name not in experiment_names:
            continue
        text.append(experiment.name + repr(experiment.tags))
        for run in client.search_runs([experiment.experiment_id]):
            text.append(repr(run.data.params) + repr(run.data.tags) + repr(run.data.metrics)
                        + repr(client.get_run(run.info.run_id).inputs))
            folder = Path(client.download_artifacts(run.info.run_id, "", str(into / run.info.run_id)))
            text += [p.read_text(errors="replace") for p in folder.rglob("*") if p.is_file()]
    return "\n".join(text)


@pytest.mark.parametrize("kind", ["sqlite", "server"])
def test_a_hostile_store_is_named_and_nothing_outside_it_is_read(tmp_path: Path, kind: str, sqlite_target,
                                                                  mlflow_server: str):
    secret = "SECRET-" + secrets.token_hex(8)
    out = outside_files(tmp_path / "outside", secret)
    store, experiment = tmp_path / "mlruns", unique("hostile")
    honest = [honest_run(store, experiment, f"honest {i}") for i in range(2)]
    hostile = {}
    for what, below, make in CASES:
        run = honest_run(store, experiment, what)
        make(run, out)
        hostile[what] = run / below
    # A linked experiment and a linked run folder lead out of the store too.
    (store / "linked-experiment").symlink_to(out["experiment"])
    (honest[0].parent / "linked-run").symlink_to(out["experiment"] / "run")
    settle(store)
    atimes_tell = read_access_updates(tmp_path / "outside")
    outside = [p for p in (tmp_path / "outside").rglob("*")] + [tmp_path / "outside"]
    for path in outside:
        os.utime(path, (1, path.stat().st_mtime), follow_symlinks=False)

    target = sqlite_target() if kind == "sqlite" else mlflow_server
    result = sync_process(store, "--to", target)
    assert result.returncode == 1, result.stdout + result.stderr  # never a crash (139), never a traceback
    warned = warnings_of(result.stderr)
    for what, path in hostile.items():
        assert any(w.startswith(f"kivrel-sync: warning: {path}: ") for w in warned), (what, warned)
    for path in (store / "linked-experiment", honest[0].parent / "linked-run"):
        assert any(w.startswith(f"kivrel-sync: warning: {path}: {LINK}") for w in warned), warned
    assert all(LINK in w for w in warned if "/artifacts/" in w or "/params" in w or "/tags/" in w), warned
    assert "Traceback" not in result.stderr

    client = MlflowClient(tracking_uri=target)
    held = everything_in(client, {experiment, secret}, tmp_path / "downloaded")
    assert secret not in held and "424242" not in held
    (synced_experiment,) = [e for e in client.search_experiments() if e.name == experiment]
    runs = {r.data.tags["mlflow.runName"]: r for r in client.search_runs([synced_experiment.experiment_id])}
    # The honest runs whole, and the hostile ones but for what is hostile
    # in them (a run whose meta.yaml can't be read is not synced at all).
    unreadable = {what for what, below, _ in CASES if below == "meta.yaml"}
    assert set(runs) == {"honest 0", "honest 1"} | {what for what, _, _ in CASES} - unreadable
    for name, run in runs.items():
        assert run.data.metrics == {"loss": 0.5} and run.info.status == "FINISHED", name
    if atimes_tell:
        assert [p for p in outside if p.stat().st_atime != 1] == []


def test_a_folder_mounted_below_itself_is_passed_over(tmp_path: Path, sqlite_target):
    """A bind mount of a run's params/ inside itself makes a folder without
    end and no link: the reader names it and reads the rest, where walking
    into it would go on until the process died. Mounted in a mount namespace
    of the sync's own, which ends with it, also when the test fails."""
    import subprocess
    import sys

    store, experiment = tmp_path / "mlruns", unique("self-holding")
    run = honest_run(store, experiment, "holds itself")
    (run / "params" / "again").mkdir()
    settle(store)
    uri = sqlite_target()
    command = ['mount --bind "$1/params" "$1/params/again" || exit 77', 'shift', 'exec "$@"']
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", "; ".join(command), "sh",
                             str(run), sys.executable, "-m", "kivrel_sync", str(store), "--to", uri],
                            capture_output=True, text=True, timeout=1800)
    if result.returncode == 77 or "unshare failed" in result.stderr:
        pytest.skip(f"no mount namespace here: {result.stderr.strip()}")
    assert result.returncode == 1, result.stdout + result.stderr
    warned = warnings_of(result.stderr)
    assert any(w.startswith(f"kivrel-sync: warning: {run / 'params' / 'again'}: is a folder that lies below "
                            "itself") for w in warned), warned
    assert "Traceback" not in result.stderr
    held = MlflowClient(tracking_uri=uri).search_runs(
        [MlflowClient(tracking_uri=uri).get_experiment_by_name(experiment).experiment_id])
    assert [r.data.params for r in held] == [{"lr": "0.1"}]

"""One contract, every target: the same table of changes to a synced store
(new, grown, rewritten, renamed, deleted, symlinked, refused), synced into a
tracking server, a SQLite file, a PostgreSQL database and, as a dry run, the
counting target, and the same state expected of each: the store's values
exactly, its artifacts where the target keeps artifacts (never deleted
there: a file gone from the store stays, told once), each item passed over
named in a warning; a dry run changes nothing and counts what the real
sync then sends."""

import os
import shutil
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel

from sync_helpers import assert_target_holds_exactly, figures, settle, sync, unique, warnings_of

pytestmark = pytest.mark.end_to_end

TARGETS = ["server", "sqlite", "postgresql", "counting"]


@pytest.fixture(scope="module")
def contract_postgres(postgres) -> str:
    return postgres.create_database(f"contract_{uuid.uuid4().hex[:8]}")


@dataclass
class Store:
    root: Path
    experiment: str
    run_dir: Path
    artifacts: dict[str, bytes] = field(default_factory=dict)  # what the target is to hold
    warned: list[str] = field(default_factory=list)  # paths the second sync names
    # Of those, the ones every later sync names again (they stay as they
    # are), and are never in the target.
    standing: list[str] = field(default_factory=list)


def base_store(tmp_path: Path) -> Store:
    root, experiment = tmp_path / "mlruns", unique("contract")
    with kivrel.start_run(root, experiment, "base") as run:
        run.log_params({"lr": 0.1, "optimizer": "sgd"})
        run.set_tags({"team": "vision"})
        for step in range(3):
            run.log_metric("loss", 1.0 / (step + 1), step=step)
        run.log_text("v1\n", "notes.txt")
        run.log_text("kept\n", "sub/kept.txt")
    return Store(root, experiment, Path(run.run_dir), {"notes.txt": b"v1\n", "sub/kept.txt": b"kept\n"})


def new_run(store: Store) -> None:
    with kivrel.start_run(store.root, store.experiment, "second") as run:
        run.log_metric("acc", 0.9, step=0)


def grown(store: Store) -> None:
    with open(store.run_dir / "metrics" / "loss", "a") as lines:
        lines.write("1700000000000 0.125 3\n1700000000001 0.1 4\n")  # as a writer appends them


def rewritten(store: Store) -> None:
    (store.run_dir / "artifacts" / "notes.txt").write_bytes(b"v2, longer\n")
    store.artifacts["notes.txt"] = b"v2, longer\n"


def renamed(store: Store) -> None:
    folder = store.run_dir / "artifacts"
    os.rename(folder / "notes.txt", folder / "renamed.txt")
    store.artifacts["renamed.txt"] = b"v1\n"  # the target keeps notes.txt as well
    store.warned.append(str(folder / "notes.txt"))


def deleted(store: Store) -> None:
    meta = store.run_dir / "meta.yaml"
    meta.write_text(meta.read_text().replace("lifecycle_stage: active", "lifecycle_stage: deleted"))


def symlinked(store: Store) -> None:
    (store.run_dir / "artifacts" / "hosts").symlink_to("/etc/hosts")
    (store.run_dir / "params" / "hosts").symlink_to("/etc/hosts")
    store.warned += [str(store.run_dir / "artifacts" / "hosts"), str(store.run_dir / "params" / "hosts")]
    store.standing += store.warned


def refused(store: Store) -> None:
    (store.run_dir / "params" / "long").write_text("x" * 7000)  # past MLflow's 6,000 characters
    grown(store)
    store.warned.append(str(store.run_dir / "params" / "long"))
    store.standing += store.warned


CHANGES = {"new": new_run, "grown": grown, "rewritten": rewritten, "renamed": renamed, "deleted": deleted,
           "symlinked": symlinked, "refused": refused}


def warned_paths(stderr: str) -> list[str]:
    return sorted(w.removeprefix("kivrel-sync: warning: ").split(": ")[0] for w in warnings_of(stderr))


def expected_store(store: Store, copy: Path) -> Path:
    """The store as the target is to hold it: without what it can't take."""
    shutil.copytree(store.root, copy, symlinks=True)
    for path in store.standing:
        (copy / Path(path).relative_to(store.root)).unlink()
    return copy


def target_uri(kind: str, mlflow_server: str, sqlite_target, contract_postgres: str) -> str:
    return {"server": lambda: mlflow_server, "postgresql": lambda: contract_postgres}.get(kind, sqlite_target)()


def held_artifacts(client: MlflowClient, experiment: str, into: Path) -> dict[str, bytes]:
    found = {}
    for run in client.search_runs([client.get_experiment_by_name(experiment).experiment_id]):
        if run.data.tags.get("mlflow.runName") != "base":
            continue
        folder = Path(client.download_artifacts(run.info.run_id, "", str(into)))
        found = {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    return found


def values_of(client: MlflowClient, experiment: str) -> list:
    """Everything of the experiment's runs but their times of day."""
    found = client.get_experiment_by_name(experiment)
    if found is None:
        return []
    runs = client.search_runs([found.experiment_id], run_view_type=3)
    return sorted((r.info.lifecycle_stage, r.info.status, sorted(r.data.params.items()),
                   sorted(r.data.tags.items()), sorted(r.data.metrics.items())) for r in runs)


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kind", TARGETS)
def test_every_target_holds_the_store_through_a_change(tmp_path: Path, kind: str, change: str, mlflow_server,
                                                       sqlite_target, contract_postgres):
    store = base_store(tmp_path)
    settle(store.root)
    uri = target_uri(kind, mlflow_server, sqlite_target, contract_postgres)
    options = ["--no-artifacts"] if kind == "postgresql" else []  # a database a server serves: it keeps them
    first = sync(store.root, "--to", uri, *options)
    assert first.returncode == 0, first.stdout + first.stderr
    client = MlflowClient(tracking_uri=uri)

    CHANGES[change](store)
    settle(store.root, seconds_ago=30)
    if kind == "counting":
        before = values_of(client, store.experiment)
        dry = sync(store.root, "--to", uri, "--dry-run")
        assert dry.returncode == (1 if store.warned else 0), dry.stdout + dry.stderr
        assert values_of(client, store.experiment) == before  # a dry run changes nothing
    second = sync(store.root, "--to", uri, *options)
    if options:  # no artifacts sent: none of them is told sent or gone (a link in the store still is)
        store.warned = [path for path in store.warned if "/artifacts/" not in path or path in store.standing]
    assert warned_paths(second.stderr) == sorted(store.warned), second.stderr
    assert second.returncode == (1 if store.warned else 0), second.stdout + second.stderr
    if kind == "counting":
        would = figures(dry.stdout.replace("would send", "sent").replace("to create", "created")
                        .replace("to update", "updated").replace("to delete", "deleted"))
        assert would == figures(second.stdout), (dry.stdout, second.stdout)

    assert_target_holds_exactly(client, expected_store(store, tmp_path / "expected"), only={store.experiment})
    if kind in ("server", "sqlite", "counting") and change != "deleted":
        assert held_artifacts(client, store.experiment, tmp_path / "downloaded") == store.artifacts
    third = sync(store.root, "--to", uri, *options)
    assert third.returncode == (1 if store.standing else 0), third.stdout + third.stderr
    assert warned_paths(third.stderr) == sorted(store.standing), third.stderr
    assert figures(third.stdout)["writes"] == 0, third.stdout


@pytest.mark.parametrize("kind", ["server", "sqlite", "postgresql"])
def test_a_run_keeps_its_id_in_a_database_unless_the_id_is_taken(tmp_path: Path, kind: str, mlflow_server,
                                                                 sqlite_target, contract_postgres):
    from kivrel_cpp import LocalLogger

    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    experiment, elsewhere = unique("ids"), unique("ids elsewhere")
    with kivrel.start_run(ours, experiment, "drawn") as drawn:
        drawn.log_metric("loss", 1.0)
    with kivrel.start_run(ours, experiment, "named", run_id="trial-7"):
        pass
    LocalLogger(str(ours), experiment, "uuid text", "train.py")
    (uuid_text,) = {meta.parent.name for meta in ours.glob("*/*/meta.yaml")} - {drawn.run_id, "trial-7"}
    # Another store's run of the same id, in an experiment of its own:
    # the target holds that id already when it comes.
    with kivrel.start_run(theirs, elsewhere, "clash", run_id=drawn.run_id):
        pass
    settle(ours), settle(theirs)
    uri = target_uri(kind, mlflow_server, sqlite_target, contract_postgres)
    for store in (ours, theirs):
        done = sync(store, "--to", uri, "--no-artifacts")
        assert done.returncode == 0, done.stdout + done.stderr

    client = MlflowClient(tracking_uri=uri)
    found = {}
    for source_id in (drawn.run_id, "trial-7", uuid_text):  # as docs/sync.md finds a run
        (run,) = client.search_runs([client.get_experiment_by_name(experiment).experiment_id],
                                    filter_string=f"tags.`kivrel.source_run_id` = '{source_id}'")
        found[source_id] = run.info.run_id
    (clash,) = client.search_runs([client.get_experiment_by_name(elsewhere).experiment_id])
    if kind == "server":  # a tracking server draws the ids itself
        assert not set(found.values()) & {drawn.run_id, "trial-7", uuid_text.replace("-", "")}
    else:
        assert found == {drawn.run_id: drawn.run_id, "trial-7": "trial-7", uuid_text: uuid_text.replace("-", "")}
        assert client.get_run(drawn.run_id).data.metrics == {"loss": 1.0}  # the id the training printed
    assert clash.info.run_id != drawn.run_id and clash.data.tags["kivrel.source_run_id"] == drawn.run_id


@pytest.mark.parametrize("kind", ["server", "sqlite", "postgresql"])
def test_a_runs_datasets_arrive_once_and_a_line_that_is_none_is_named(tmp_path: Path, kind: str, mlflow_server,
                                                                     sqlite_target, contract_postgres):
    import json

    store, experiment = tmp_path / "mlruns", unique("datasets")
    with kivrel.start_run(store, experiment, "trained on two") as run:
        run.log_metric("loss", 0.5)
    inputs = Path(run.run_dir) / ".kivrel" / "inputs"
    inputs.parent.mkdir(exist_ok=True)

    def used(name: str, digest: str, **tags: str) -> str:
        return json.dumps({"name": name, "digest": digest, "source_type": "local", "source": f"/data/{name}",
                           "schema": None, "profile": '{"num_rows": 4}', "tags": tags}) + "\n"

    inputs.write_text(used("train", "d1", **{"mlflow.data.context": "training"}))
    uri = target_uri(kind, mlflow_server, sqlite_target, contract_postgres)
    client = MlflowClient(tracking_uri=uri)

    def held() -> list:
        (synced,) = client.search_runs([client.get_experiment_by_name(experiment).experiment_id])
        return sorted((d.dataset.name, d.dataset.digest, d.dataset.profile, sorted((t.key, t.value) for t in d.tags))
                      for d in client.get_run(synced.info.run_id).inputs.dataset_inputs)

    settle(store)
    for _ in range(2):  # the second sync sends nothing
        done = sync(store, "--to", uri, "--no-artifacts")
        assert done.returncode == 0, done.stdout + done.stderr
    assert figures(done.stdout)["writes"] == 0, done.stdout
    assert held() == [("train", "d1", '{"num_rows": 4}', [("mlflow.data.context", "training")])]

    # Another dataset, the first one again, and a line that is no record.
    with inputs.open("a") as file:
        file.write(used("eval", "d2") + used("train", "d1") + '{"name": 7}\n')
    settle(store)
    done = sync(store, "--to", uri, "--no-artifacts")
    assert done.returncode == 1 and warned_paths(done.stderr) == [str(inputs)], done.stderr
    assert "1 line(s) that are no dataset record passed over, at line 4 (its name is not a text)" in done.stderr
    assert held() == [("eval", "d2", '{"num_rows": 4}', []),
                      ("train", "d1", '{"num_rows": 4}', [("mlflow.data.context", "training")])]

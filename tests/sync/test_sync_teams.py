"""kivrel-sync as a team uses it: several syncs of one store at once, stores
that share an experiment or were cloned, a target that was renamed in the
UI, files a crash left torn, names the database can't hold, a new SQLite
target, deletions and experiment tags.
Each case is checked by reading the target back."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger

from sync_helpers import assert_target_holds_exactly, figures, log_runs, settle, sync, unique, warnings_of

pytestmark = pytest.mark.end_to_end

SYNC = [sys.executable, "-m", "kivrel_sync"]


def run_dir(store: Path, run_name: str) -> Path:
    return next(p for p in store.glob("*/*") if (p / "tags" / "mlflow.runName").is_file()
                and (p / "tags" / "mlflow.runName").read_text() == run_name)


def at_once(*commands: list, env: list[dict] | None = None) -> list[subprocess.CompletedProcess]:
    """The commands started together; each one's result."""
    processes = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=(env or [None] * len(commands))[i]) for i, command in enumerate(commands)]
    results = []
    for process in processes:
        out, err = process.communicate(timeout=1800)
        results.append(subprocess.CompletedProcess(process.args, process.returncode, out, err))
    return results


def test_two_syncs_of_one_store_at_once_make_each_run_once(tmp_path: Path, mlflow_server: str):
    # Two login nodes of one shared file system, one spelling the server
    # localhost and the other 127.0.0.1, each with a state folder of its own.
    store, name = tmp_path / "mlruns", unique("twice at once")
    log_runs(store, name, runs=20, samples=2000)
    settle(store)
    other_spelling = mlflow_server.replace("127.0.0.1", "localhost")
    homes = [tmp_path / "home-a", tmp_path / "home-b"]
    results = at_once([*SYNC, store, "--to", mlflow_server, "--jobs", "4"],
                      [*SYNC, store, "--to", other_spelling, "--jobs", "4"],
                      env=[{**os.environ, "HOME": str(h), "XDG_STATE_HOME": str(h / "state")} for h in homes])
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    client = MlflowClient(tracking_uri=mlflow_server)
    assert [e.name for e in client.search_experiments()].count(name) == 1
    assert_target_holds_exactly(client, store, only={name})
    assert sum(figures(r.stdout)["created"] for r in results) >= 20  # each run made at least once

    again = sync(store, "--to", other_spelling)
    assert again.returncode == 0, again.stderr
    assert figures(again.stdout)["writes"] == 0


@pytest.mark.parametrize("target", ["server", "postgresql"])
def test_two_syncs_settling_the_same_runs_at_once_are_not_refused(postgres, mlflow_server: str, target: str):
    # What two syncs of one store do when both made a run for one store run:
    # both tag the one that gives way and delete it, at the same instant.
    # MLflow sets a single tag by looking the row up and then inserting it,
    # so one insert of the two can meet the other's key.
    from kivrel_sync.errors import ItemRefused, RunNotActive
    from kivrel_sync.target_uri import parse_target_uri
    from kivrel_sync.targets.opening import open_target

    uri = mlflow_server if target == "server" else postgres.create_database(unique("race").replace(" ", "_"))
    sink = open_target(parse_target_uri(uri), timeout=30, jobs=2, dry_run=False, store="mlruns")
    client = MlflowClient(tracking_uri=uri)
    experiment = client.create_experiment(unique("race"))
    runs = [client.create_run(experiment).info.run_id for _ in range(40)]
    barrier, refused = threading.Barrier(2), []

    def settle():
        for run_id in runs:
            barrier.wait()
            try:
                sink.delete_run(run_id, {"kivrel.sync.superseded_by": "winner"})
            except RunNotActive:
                pass  # the other one deleted it first, as a sync takes it
            except ItemRefused as error:
                refused.append(str(error))

    threads = [threading.Thread(target=settle) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    sink.close()
    assert refused == []
    for run_id in runs:
        run = client.get_run(run_id)
        assert (run.info.lifecycle_stage, run.data.tags["kivrel.sync.superseded_by"]) == ("deleted", "winner")


def test_two_stores_making_one_new_experiment_at_once_share_it(tmp_path: Path, mlflow_server: str):
    name = unique("one new experiment")
    nodes = [tmp_path / f"node-{n}" / "mlruns" for n in range(2)]
    for node in nodes:
        log_runs(node, name, runs=3, samples=100)
    results = at_once(*([*SYNC, node, "--to", mlflow_server] for node in nodes))
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    client = MlflowClient(tracking_uri=mlflow_server)
    assert [e.name for e in client.search_experiments()].count(name) == 1
    assert_target_holds_exactly(client, *nodes, only={name})
    # What each sync says it made is what it made: the experiment once in all.
    made = [int(r.stdout.split("experiments: 1 (")[1].split(" ")[0]) for r in results]
    assert sorted(made) == [0, 1]


def test_a_cloned_store_that_went_its_own_way_is_named_and_not_mixed_in(tmp_path: Path, mlflow_server: str):
    # A node image copied with its store: both copies log on under the same run ids.
    first, name = tmp_path / "n1" / "mlruns", unique("cloned")
    log_runs(first, name, runs=1, samples=50)
    assert sync(first, "--to", mlflow_server).returncode == 0
    clone = tmp_path / "n2" / "mlruns"
    shutil.copytree(first, clone, symlinks=True)
    for store, value in ((first, 0.25), (clone, 0.75)):
        loss = run_dir(store, "run 0") / "metrics" / "loss"
        with open(loss, "a") as f:
            f.write("".join(f"1797600000000 {value} {step}\n" for step in range(50, 80)))
    assert sync(first, "--to", mlflow_server).returncode == 0

    result = sync(clone, "--to", mlflow_server)
    assert result.returncode == 1, result.stderr
    (warning,) = warnings_of(result.stderr)
    # The run is named, the file that differs, and the copy the target's run follows.
    assert f"{run_dir(clone, 'run 0')}: the target's run " in warning
    assert f"follows another copy of this store (its latest samples came from {socket.gethostname()}:{first})" \
        in warning
    assert f"{run_dir(clone, 'run 0')}/metrics/loss does not hold what was synced from it" in warning
    assert figures(result.stdout)["samples"] == 0
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), first, only={name})


def test_a_renamed_target_experiment_keeps_receiving_its_runs(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("before the rename")
    loggers = log_runs(store, name, runs=2, samples=20)
    assert sync(store, "--to", mlflow_server).returncode == 0
    client = MlflowClient(tracking_uri=mlflow_server)
    new_name = unique("renamed in the UI")
    client.rename_experiment(client.get_experiment_by_name(name).experiment_id, new_name)
    for step in range(20, 40):
        loggers[0].log_metric("loss", 0.01, step)
    LocalLogger(str(store), name, "after the rename", "train.py").log_metric("loss", 0.5, 0)

    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 0, result.stderr
    assert figures(result.stdout)["created"] == 1 and figures(result.stdout)["samples"] == 21
    assert client.get_experiment_by_name(name) is None, "the old name is not made again"
    assert_target_holds_exactly(client, store, only={new_name}, renamed={name: new_name})


def test_torn_and_overflowing_lines_are_named_once_and_the_good_lines_around_them_arrive(tmp_path: Path, postgres,
                                                                                         mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("torn lines")
    logger = LocalLogger(str(store), name, "torn", "s")
    for step in range(10):
        logger.log_metric("loss", 0.5, step)
    loss = run_dir(store, "torn") / "metrics" / "loss"
    bad_lines = ["1797607856000 0.1797607856000 0.5 7\n",  # a fragment joined to a line
                 "1797607856000 0.5 99999999999999999999\n",  # a step past int64
                 "1797607856000 1_000 3\n"]  # what Python's int() and float() would take
    at = [loss.stat().st_size]
    for line in bad_lines[:-1]:
        at.append(at[-1] + len(line))
    with open(loss, "a") as f:
        f.write("".join(bad_lines))
    for step in range(10, 20):
        logger.log_metric("loss", 0.25, step)
    logger.log_metric("other", 1.0, 0)
    database = postgres.create_database(f"torn_{uuid.uuid4().hex[:8]}")
    for target in (mlflow_server, database):
        result = sync(store, "--to", target)
        assert result.returncode == 1, result.stderr
        (warning,) = warnings_of(result.stderr)
        assert warning == (f"kivrel-sync: warning: {loss}: 3 torn or malformed metric line(s) passed over, "
                           f"at byte(s) {at[0]:,}, {at[1]:,}, {at[2]:,}")
        assert_target_holds_exactly(MlflowClient(tracking_uri=target), store, only={name})
        again = sync(store, "--to", target)
        assert (again.returncode, warnings_of(again.stderr)) == (0, [])


def test_a_last_line_without_its_line_feed_is_reported_and_not_counted_as_an_update(tmp_path: Path,
                                                                                    mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("torn tail")
    logger = LocalLogger(str(store), name, "tail", "s")
    logger.log_metric("loss", 0.5, 0)
    loss = run_dir(store, "tail") / "metrics" / "loss"
    tail_at = loss.stat().st_size
    with open(loss, "a") as f:
        f.write("1797607856000 0.5")  # a writer that died mid-line
    settle(store)
    for _ in range(2):
        result = sync(store, "--to", mlflow_server)
        assert result.returncode == 1, result.stderr
        (warning,) = warnings_of(result.stderr)
        assert f"{loss}: its last line, at byte {tail_at:,}, has no line feed" in warning
    assert figures(result.stdout)["updated"] == 0 and figures(result.stdout)["writes"] == 0
    assert_target_holds_exactly(MlflowClient(tracking_uri=mlflow_server), store, only={name})


@pytest.mark.parametrize("kind", ["server", "postgresql"])
def test_names_the_database_can_not_hold_are_named_and_the_rest_arrives(tmp_path: Path, postgres, mlflow_server: str,
                                                                        kind: str):
    store, name = tmp_path / "mlruns", unique("fine")
    log_runs(store, name, runs=1, samples=10)
    too_long = "x" * 300
    LocalLogger(str(store), too_long, "in a long-named experiment", "s").log_metric("loss", 1.0, 0)
    LocalLogger(str(store), name, too_long, "s").log_metric("loss", 1.0, 0)
    target = mlflow_server if kind == "server" else postgres.create_database(f"long_{uuid.uuid4().hex[:8]}")
    result = sync(store, "--to", target)
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    warned = warnings_of(result.stderr)
    assert len(warned) == 2, warned
    assert any("meta.yaml: the target refused the experiment" in w for w in warned), warned
    assert any(f"{run_dir(store, too_long)}: the target refused the run" in w for w in warned), warned
    if kind == "postgresql":  # the refusal names the limit, not the ORM's autoflush
        assert any("run name is 300 characters, over the limit of 250" in w for w in warned), warned
    client = MlflowClient(tracking_uri=target)
    (fine,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    assert fine.info.run_name == "run 0"
    assert len(client.get_metric_history(fine.info.run_id, "loss")) == 10


# Put on the path of the process that makes MLflow's schema: SIGKILL at a
# chosen statement of MLflow's migrations.
KILLED_AT_STATEMENT = """
import os, signal
import sqlalchemy
import mlflow.store.db.utils as db_utils
original = db_utils._upgrade_db
statements = [0]
def count_then_die(*args):
    statements[0] += 1
    if statements[0] == int(os.environ["KIVREL_TEST_KILL_AT"]):
        os.kill(os.getpid(), signal.SIGKILL)
def upgrade_then_die(engine):
    sqlalchemy.event.listen(sqlalchemy.engine.Engine, "before_cursor_execute", count_then_die)
    original(engine)
db_utils._upgrade_db = upgrade_then_die
"""


def test_a_new_sqlite_target_is_made_whole_when_killed_or_made_twice_at_once(tmp_path: Path, monkeypatch):
    store, name = tmp_path / "mlruns", unique("new sqlite")
    log_runs(store, name, runs=2, samples=50)
    killed = tmp_path / "killed" / "mlflow.db"
    killed.parent.mkdir()
    uri = f"sqlite:///{killed}"
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(KILLED_AT_STATEMENT)
    # Killed at chosen statements of MLflow's migrations (some 1,700 of them):
    # at the start, in the middle, near the end.
    with monkeypatch.context() as patch:
        patch.setenv("PYTHONPATH", str(hook))
        for statement in (5, 600, 1400):
            patch.setenv("KIVREL_TEST_KILL_AT", str(statement))
            dead = sync(store, "--to", uri)
            assert dead.returncode == 2, dead.stderr
            assert f"can't make {uri}: the process making it was killed by SIGKILL" in dead.stderr, dead.stderr
            assert "Traceback" not in dead.stderr
            assert not killed.exists(), "no half-made database in the target's place"
            assert sorted(p.name for p in killed.parent.iterdir()) == [], "nor a leftover beside it"
    result = sync(store, "--to", uri)
    assert result.returncode == 0, result.stderr
    assert_target_holds_exactly(MlflowClient(tracking_uri=uri), store, only={name})

    twice = tmp_path / "twice" / "mlflow.db"
    twice.parent.mkdir()
    results = at_once(*([*SYNC, store, "--to", f"sqlite:///{twice}"] for _ in range(2)))
    assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
    assert_target_holds_exactly(MlflowClient(tracking_uri=f"sqlite:///{twice}"), store, only={name})
    assert sorted(p.name for p in twice.parent.iterdir()) == ["mlflow.db"]


def test_experiment_tags_arrive_and_a_run_deleted_in_the_store_is_deleted_in_the_target(tmp_path: Path,
                                                                                        mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("tags and deletions")
    os.environ["MLFLOW_ALLOW_FILE_STORE"] = "true"
    file_client = MlflowClient(tracking_uri=store.as_uri())
    experiment_id = file_client.create_experiment(name, tags={"team": "vision"})
    log_runs(store, name, runs=3, samples=10)
    (stray_run := run_dir(store, "run 1") / ".kivrel-0123456789abcdef0123456789abcdef.tmp").write_text("x")
    (run_dir(store, "run 1") / "metrics" / stray_run.name).write_text("1000 0.5 0\n")  # what an older version left
    assert sync(store, "--to", mlflow_server).returncode == 0
    client = MlflowClient(tracking_uri=mlflow_server)
    target_experiment = client.get_experiment_by_name(name)
    assert target_experiment.tags["team"] == "vision"
    assert {r.info.run_name for r in client.search_runs([target_experiment.experiment_id])} == {"run 0", "run 1",
                                                                                                "run 2"}
    assert all(set(r.data.metrics) == {"loss"} for r in client.search_runs([target_experiment.experiment_id]))

    file_client.delete_run(run_dir(store, "run 2").name)
    file_client.set_experiment_tag(experiment_id, "team", "vision and speech")
    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 0, result.stderr
    assert figures(result.stdout)["deleted"] == 1
    assert client.get_experiment(target_experiment.experiment_id).tags["team"] == "vision and speech"
    assert_target_holds_exactly(client, store, only={name})

    file_client.restore_run(run_dir(store, "run 2").name)
    assert sync(store, "--to", mlflow_server).returncode == 0
    assert_target_holds_exactly(client, store, only={name})

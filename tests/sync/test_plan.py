"""The plan from a store's run and the target's state, as a table: what a
sync would send for each state, in-process, without a target. The store
runs are real (kivrel_cpp writes them into a temporary folder); the target's
state is what a target reports."""

import os
import shutil
from pathlib import Path

import pytest

import kivrel
from kivrel_sync.metric_lines import line_digest
from kivrel_sync.plan import plan_experiment, plan_run
from kivrel_sync.progress import (DELETED_TAG, OFFSETS_TAG, SENT_FROM_TAG, SOURCE_RUN_TAG, SUPERSEDED_TAG, Offset,
                                  metric_id, offset_tag, offset_tags, source_experiment_tag)
from kivrel_sync.store import StoreReader, read_run
from kivrel_sync.targets.base import TargetExperiment, TargetRun

from sync_helpers import settle

LINES = [b"1797600000000 0.5 0\n", b"1797600000000 0.25 1\n", b"1797600000000 0.125 2\n"]


def LocalLogger(store: str, experiment: str, name: str, source: str) -> kivrel.Run:
    """A run of the store, ended as a finished one."""
    run = kivrel.start_run(store, experiment, name, source)
    run.end()
    return run


@pytest.fixture
def store_run(tmp_path: Path):
    """A store run with a param, a tag and a metric file of three lines."""
    logger = LocalLogger(str(tmp_path / "mlruns"), "plans", "run", "train.py")
    logger.log_param("lr", "0.1")
    logger.set_tag("seed", "1")
    run_dir = Path(logger.run_dir)
    (run_dir / "metrics" / "loss").write_bytes(b"".join(LINES))
    return run_dir


def offset_after(lines: int) -> str:
    end = sum(len(line) for line in LINES[:lines])
    return Offset(end, line_digest(LINES[lines - 1])).tag_value()


def synced(run_id: str, lines: int = 3, stage: str = "active", tags: dict | None = None, status: str | None = None,
           earlier_version: bool = False):
    """A target run that holds the store run (as it was first written) up to
    `lines` metric lines, recorded as this version records them or as an
    earlier one did (a tag per file): made from the store run when the case
    runs."""
    def make(store):
        held = {**store.tags, SOURCE_RUN_TAG: store.run_id, "seed": "1"}
        if lines and earlier_version:
            held[offset_tag("loss")] = offset_after(lines)
        elif lines:
            held.update(offset_tags({metric_id("loss"): Offset.parse(offset_after(lines))}))
        held.update(tags or {})
        return TargetRun(run_id, stage, status or store.status, store.start_time, store.end_time, {"lr": "0.1"}, held)

    return make


def change_store(run_dir: Path, change: str) -> None:
    if change == "grown":
        with open(run_dir / "metrics" / "loss", "ab") as f:
            f.write(b"1797600000000 0.0625 3\n")
    elif change == "new tag value":
        (run_dir / "tags" / "seed").write_text("2")
    elif change == "replaced file":
        # As long as the file was, with another last line: only its digest tells.
        (run_dir / "metrics" / "loss").write_bytes(LINES[0] + LINES[1] + b"1797600000000 0.875 2\n")
    elif change == "shorter file":
        (run_dir / "metrics" / "loss").write_bytes(LINES[0])
    elif change == "new param":
        (run_dir / "params" / "momentum").write_text("0.9")
    elif change == "changed param":
        (run_dir / "params" / "lr").write_text("0.2")
    elif change == "bad key":
        (run_dir / "params" / "..0").write_text("x")


# name -> (change in the store, the target's runs, what the plan holds)
STATES = {
    "new run": (None, [], dict(action="create", params=[("lr", "0.1")], metrics=[(0, 3)])),
    "nothing new": (None, [synced("t1")], dict(action="update", target="t1")),
    "grown file": ("grown", [synced("t1")], dict(action="update", target="t1", metrics=[(3, 4)])),
    "half synced": (None, [synced("t1", lines=1)], dict(action="update", target="t1", metrics=[(1, 3)])),
    "half synced by an earlier version": (None, [synced("t1", lines=1, earlier_version=True)],
                                          dict(action="update", target="t1", metrics=[(1, 3)])),
    "an earlier version's tag, then the record": (
        None, [synced("t1", lines=2, tags={offset_tag("loss"): offset_after(1)})],
        dict(action="update", target="t1", metrics=[(2, 3)])),
    "a record that is no record": (None, [synced("t1", lines=1, tags={OFFSETS_TAG: "not JSON"})],
                                   dict(action="update", target="t1", problem="is not a record of offsets")),
    "changed tag": ("new tag value", [synced("t1")], dict(action="update", target="t1", tags=[("seed", "2")])),
    "new param": ("new param", [synced("t1")], dict(action="update", target="t1", params=[("momentum", "0.9")])),
    "changed param": ("changed param", [synced("t1")],
                      dict(action="update", target="t1", problem="param changed after it was synced")),
    "refused key": ("bad key", [synced("t1")], dict(action="update", target="t1", problem="..0")),
    "superseded twin": (None, [synced("t2"), synced("t1", lines=1)],
                        dict(action="update", target="t1", supersede=["t2"], metrics=[(1, 3)])),
    "twin already deleted": (None, [synced("t0", stage="deleted", tags={SUPERSEDED_TAG: "t1"}), synced("t1")],
                             dict(action="update", target="t1")),
    "deleted in the store": ("deleted", [synced("t1")], dict(action="delete", target="t1")),
    "deleted in the store, never synced": ("deleted", [], dict(action="none")),
    "restored in the store": (None, [synced("t1", stage="deleted", tags={DELETED_TAG: "store"})],
                              dict(action="restore", target="t1")),
    "deleted by a user": (None, [synced("t1", stage="deleted")],
                          dict(action="none", problem="was deleted there; restore it there")),
    "clone that went its own way": ("replaced file", [synced("t1", tags={SENT_FROM_TAG: "node-a:/data/mlruns"})],
                                    dict(action="none", target="t1",
                                         problem="follows another copy of this store (its latest samples came from "
                                                 "node-a:/data/mlruns): ")),
    "clone with a new tag": ("replaced file+new tag value", [synced("t1")],
                             dict(action="none", target="t1", problem="nothing of this copy is sent into it")),
    "file shorter than synced": ("shorter file", [synced("t1")],
                                 dict(action="none", target="t1", problem="is shorter (20 bytes) than what was synced")),
    "status to set": (None, [synced("t1", status="RUNNING")], dict(action="update", target="t1", finish=True)),
}


@pytest.mark.parametrize("state", STATES)
def test_the_plan_for_each_state(store_run: Path, state: str):
    change, candidates, want = STATES[state]
    original = read_run(str(store_run))
    targets = [make(original) for make in candidates]
    for part in (change or "").split("+"):
        if part == "deleted":
            meta = store_run / "meta.yaml"
            meta.write_text(meta.read_text().replace("lifecycle_stage: active", "lifecycle_stage: deleted"))
        elif part:
            change_store(store_run, part)
    run = read_run(str(store_run))
    plan = plan_run(run, targets, keeps_empty_run_names=True)
    assert plan.action == want["action"]
    assert plan.target_run_id == want.get("target")
    assert plan.supersede == want.get("supersede", [])
    if "problem" in want:
        assert any(want["problem"] in p.reason or want["problem"] in p.path for p in plan.problems), plan.problems
    else:
        assert plan.problems == []
    if plan.action in ("create", "update") and "problem" not in want:
        assert plan.params == want.get("params", [])
        assert plan.tags == want.get("tags", []) or plan.action == "create"
        sizes = [0] + [sum(len(line) for line in LINES[:n]) for n in (1, 2, 3)] + [len(b"".join(LINES)) + 23]
        assert [(sizes.index(m.start), sizes.index(m.end)) for m in plan.metrics] == want.get("metrics", [])
        assert (plan.finish is not None) == want.get("finish", plan.action == "create")
    if want["action"] == "none" and "problem" in want:
        assert not (plan.params or plan.tags or plan.metrics or plan.finish)


def test_a_new_run_gets_its_tags_and_a_server_no_empty_name(tmp_path: Path):
    logger = LocalLogger(str(tmp_path / "mlruns"), "plans", "", "s")
    run = read_run(logger.run_dir)
    to_database = dict(plan_run(run, [], keeps_empty_run_names=True).tags)
    to_server = dict(plan_run(run, [], keeps_empty_run_names=False).tags)
    assert to_database["mlflow.runName"] == "" and "mlflow.runName" not in to_server
    assert to_database["mlflow.source.type"] == "LOCAL"


def store_experiment(root: Path, experiment_id: str, name: str, created: int):
    folder = root / experiment_id
    folder.mkdir(parents=True)
    (folder / "meta.yaml").write_text(f"experiment_id: '{experiment_id}'\nname: {name}\ncreation_time: {created}\n"
                                      "lifecycle_stage: active\n")
    (experiment,) = StoreReader(str(root)).read([])
    return experiment


@pytest.mark.parametrize("beta_created", [1700000005000, 1700000000000], ids=["seconds apart", "in the same second"])
def test_two_stores_whose_experiments_share_an_id_are_not_taken_for_one(tmp_path: Path, beta_created: int):
    # MLflow's integer ids: experiment "1" of one store is "alpha", of another "beta".
    alpha = store_experiment(tmp_path / "a", "1", "alpha", 1700000000000)
    beta = store_experiment(tmp_path / "b", "1", "beta", beta_created)
    alpha_plan = plan_experiment(alpha, [])
    listing = [TargetExperiment("7", "alpha", "active", alpha_plan.tags)]  # alpha synced first
    assert plan_experiment(alpha, listing).found.experiment_id == "7"
    assert plan_experiment(alpha, listing).tags == {}  # found as it is: nothing to set
    assert plan_experiment(beta, listing).found is None  # beta is made, not poured into alpha
    renamed = [TargetExperiment("7", "alpha (renamed in the UI)", "active", listing[0].tags)]
    assert plan_experiment(alpha, renamed).found.experiment_id == "7"


def test_marks_of_earlier_versions_are_still_found(tmp_path: Path):
    alpha = store_experiment(tmp_path / "a", "1", "alpha", 1700000000000)
    marked = [TargetExperiment("7", "alpha (renamed in the UI)", "active",
                               {source_experiment_tag("1", 1700000000000): "1"})]
    plan = plan_experiment(alpha, marked)
    assert plan.found.experiment_id == "7"
    assert plan.tags == {source_experiment_tag("1", 1700000000000): "alpha"}  # the mark now holds the name
    uuid_id = "0a6f4d8c3b5e4f7a9c1d2e3f4a5b6c7d"
    renamed_in_store = store_experiment(tmp_path / "c", uuid_id, "beta now", 1700000000000)
    synced_as_beta = [TargetExperiment("8", "beta", "active", {source_experiment_tag(uuid_id, 1700000000000): "beta"})]
    # An id no other store draws is the experiment whatever it is named now.
    assert plan_experiment(renamed_in_store, synced_as_beta).found.experiment_id == "8"


def test_a_reader_kept_across_rounds_reads_again_only_what_changed(tmp_path: Path):
    store = tmp_path / "mlruns"
    loggers = [LocalLogger(str(store), "rounds", f"run {n}", "s") for n in range(3)]
    for logger in loggers:
        logger.log_metric("loss", 1.0, 0)
    settle(store)
    reader = StoreReader(str(store))

    def read():
        (experiment,) = reader.read([])
        return {r.name: r for r in reader.runs(experiment)}

    first = read()
    assert reader.reread == 3
    read()
    assert reader.reread == 0  # nothing changed: nothing opened
    loggers[0].log_metric("loss", 0.5, 1)
    loggers[1].set_tag("t", "v")
    os.makedirs(f"{loggers[2].run_dir}/params/deep")
    with open(f"{loggers[2].run_dir}/params/deep/p", "w") as f:  # written in place, as MLflow writes
        f.write("v")
    runs = read()
    assert reader.reread == 3
    settle(store)
    read()
    assert reader.reread == 3  # settled anew: read once more, then trusted
    read()
    assert reader.reread == 0
    assert runs["run 0"].metric_files["loss"].size > first["run 0"].metric_files["loss"].size
    assert runs["run 1"].tags["t"] == "v" and runs["run 2"].params["deep/p"] == "v"
    with open(f"{loggers[2].run_dir}/params/deep/p", "w") as f:  # the same size, a later time
        f.write("w")
    os.utime(f"{loggers[2].run_dir}/params/deep/p", ns=(10**18, 10**18))
    assert read()["run 2"].params["deep/p"] == "w"
    assert reader.reread == 1


@pytest.mark.parametrize("fault", ["unlistable params", "file in place of metrics", "symlink loop"])
def test_a_folder_that_can_not_be_read_is_a_problem_naming_it(tmp_path: Path, fault: str):
    logger = LocalLogger(str(tmp_path / "mlruns"), "faults", "run", "s")
    logger.log_param("lr", "0.1")
    run_dir = Path(logger.run_dir)
    if fault == "unlistable params":
        shutil.rmtree(run_dir / "params")
        (run_dir / "params").symlink_to(run_dir / "params")  # a link to itself: ELOOP
        broken = run_dir / "params"
    elif fault == "file in place of metrics":
        shutil.rmtree(run_dir / "metrics")
        (run_dir / "metrics").write_text("not a folder")
        broken = run_dir / "metrics"
    else:
        (run_dir / "tags" / "loop").symlink_to(run_dir / "tags" / "loop")
        broken = run_dir / "tags" / "loop"
    run = read_run(str(run_dir))
    assert [p.path for p in run.problems] == [str(broken)], run.problems


def test_a_file_that_grew_past_what_another_sync_sent_is_no_replaced_file(store_run: Path):
    # This sync read the file's size; another sync then sent what the file
    # gained since, and moved the offset past that size.
    run = read_run(str(store_run))
    with open(store_run / "metrics" / "loss", "ab") as f:
        f.write(b"1797600000000 0.0625 3\n")
    grown = (store_run / "metrics" / "loss").read_bytes()
    target = synced("t1")(run)
    target.tags.update(offset_tags({metric_id("loss"): Offset(len(grown), line_digest(grown.splitlines(keepends=True)[-1]))}))
    plan = plan_run(run, [target], keeps_empty_run_names=True)
    assert (plan.action, plan.problems, plan.metrics) == ("update", [], [])


def test_importing_the_command_changes_nothing_in_the_process():
    import subprocess
    import sys

    check = ("import signal; before = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)); "
             "import kivrel_sync.cli; "
             "assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before")
    assert subprocess.run([sys.executable, "-c", check]).returncode == 0


def test_the_engine_and_its_targets_import_no_mlflow_until_they_need_it():
    # A first sync into an empty database imports MLflow while another
    # process makes the schema, which it can only if nothing imported it before.
    import subprocess
    import sys

    check = ("import sys, kivrel_sync.engine, kivrel_sync.targets.database, kivrel_sync.targets.server; "
             "assert 'mlflow' not in sys.modules, 'mlflow imported'")
    result = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr

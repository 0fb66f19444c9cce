"""A run opened again with a resume step: what leaves its live series, what
stays, where the rest is kept, and what the record of the rewind tells a
reader that holds a copy of the series."""

from pathlib import Path

import pytest

import kivrel
from kivrel._native import read_rewinds

JOB = "0123456789abcdef0123456789abcdef"


def lines(run: kivrel.Run, key: str) -> list[tuple[int, float]]:
    text = (Path(run.run_dir) / "metrics" / key).read_text()
    return [(int(line.split()[2]), float(line.split()[1])) for line in text.splitlines()]


def first_attempt(store: Path, steps: dict[str, list[int]]) -> None:
    run = kivrel.start_run(store, "requeued", run_id=JOB)
    for key, logged in steps.items():
        for step in logged:
            run.log_metric(key, float(step), step=step)
    run.end("KILLED")


# (the keys the first attempt logged, at which steps; the resume step; what
# each key keeps)
CASES = {
    "one step for every series": (
        {"loss": list(range(10)), "rank_1/loss": list(range(10))}, 4,
        {"loss": list(range(5)), "rank_1/loss": list(range(5))}),
    "epochs and batches counted apart": (
        {"val_loss": list(range(6)), "batch/loss": list(range(60)), "batch/acc": list(range(60))},
        {"": 2, "batch/": 29},
        {"val_loss": [0, 1, 2], "batch/loss": list(range(30)), "batch/acc": list(range(30))}),
    "the longest prefix decides": (
        {"batch/loss": list(range(20)), "batch/fine/loss": list(range(20))}, {"batch/": 9, "batch/fine/": 14},
        {"batch/loss": list(range(10)), "batch/fine/loss": list(range(15))}),
    "a key that no prefix starts stays": (
        {"batch/loss": list(range(20)), "val_loss": list(range(5))}, {"batch/": 9},
        {"batch/loss": list(range(10)), "val_loss": list(range(5))}),
    # The machine's samples are counted by sample, not by training step.
    "system metrics go on": (
        {"loss": list(range(10)), "system/cpu_utilization_percentage": list(range(40))}, 4,
        {"loss": list(range(5)), "system/cpu_utilization_percentage": list(range(40))}),
    "a resume past every step takes nothing": ({"loss": list(range(5))}, 10, {"loss": list(range(5))}),
}


@pytest.mark.parametrize(("logged", "resume", "kept"), CASES.values(), ids=CASES.keys())
def test_a_resume_takes_each_series_back_to_its_step_and_keeps_the_rest_apart(
        store: Path, logged: dict[str, list[int]], resume, kept: dict[str, list[int]]):
    first_attempt(store, logged)
    run = kivrel.start_run(store, "requeued", run_id=JOB, resume_step=resume)
    assert run.attempt == 2
    for key, steps in kept.items():
        assert [step for step, _ in lines(run, key)] == steps, key
    taken = {key: sorted(set(steps) - set(kept[key])) for key, steps in logged.items()}
    superseded = run.superseded()
    assert {key: [step for _, _, step in samples] for key, samples in superseded.get(2, {}).items()} == \
           {key: steps for key, steps in taken.items() if steps}
    # The record names the attempt and, for each series it rewound, that
    # series' step and the bytes it kept (all of them the file's start).
    (rewind,) = read_rewinds(run.run_dir)
    assert rewind[0] == 2
    for key, step, kept_bytes, prefix in rewind[2]:
        assert kept_bytes == (Path(run.run_dir) / "metrics" / key).stat().st_size and prefix
        assert not key.startswith("system/")
    # The attempt goes on after its step.
    key = next(iter(kept))
    run.log_metric(key, -1.0, step=99)
    assert lines(run, key)[-1] == (99, -1.0)
    run.end()


def test_each_requeue_adds_its_rewind_and_reads_back_by_attempt(store: Path):
    first_attempt(store, {"loss": list(range(30))})
    for attempt, (resume, last) in enumerate([(20, 34), (30, 41)], start=2):
        run = kivrel.start_run(store, "requeued", run_id=JOB, resume_step=resume)
        assert run.attempt == attempt
        for step in range(resume + 1, last + 1):
            run.log_metric("loss", 100.0 * attempt + step, step=step)
        run.end("KILLED")
    assert [step for step, _ in lines(run, "loss")] == list(range(42))
    assert (Path(run.run_dir) / "tags" / "kivrel.rewinds").read_text() == "2:20 3:30"
    superseded = kivrel.superseded_samples(run.run_dir)
    assert {attempt: [s for _, _, s in by_key["loss"]] for attempt, by_key in superseded.items()} == \
           {2: list(range(21, 30)), 3: list(range(31, 35))}
    assert [value for _, value, _ in superseded[3]["loss"]] == [200.0 + step for step in range(31, 35)]
    assert [(attempt, step) for attempt, step, _ in read_rewinds(run.run_dir)] == [(2, 20), (3, 30)]


def test_samples_out_of_step_order_keep_their_order_and_say_so(store: Path):
    first_attempt(store, {"loss": [0, 1, 7, 2, 8, 3]})
    run = kivrel.start_run(store, "requeued", run_id=JOB, resume_step=3)
    assert [step for step, _ in lines(run, "loss")] == [0, 1, 2, 3]
    ((_, _, [(key, step, kept_bytes, prefix)]),) = read_rewinds(run.run_dir)
    # What it kept is not the start of what it held: a reader that copied
    # the series must read it again from its start.
    assert (key, step, prefix) == ("loss", 3, False)
    run.end()


def test_a_new_run_with_a_resume_step_is_opened_as_any(store: Path):
    run = kivrel.start_run(store, "fresh", resume_step=10)
    run.log_metric("loss", 1.0, step=11)
    assert lines(run, "loss") == [(11, 1.0)] and read_rewinds(run.run_dir) == []
    run.end()


@pytest.mark.parametrize("record", [b"rewind 2 x 1\n", b"rewind 2 5 2\n10 1 5 loss\n", b"\x00" * 64,
                                    b"rewind 2 5 1\n10 1 5\n"])
def test_a_record_that_is_no_record_reads_as_none(store: Path, record: bytes):
    run = kivrel.start_run(store, "requeued", run_id=JOB)
    run.end()
    (Path(run.run_dir) / ".kivrel").mkdir(exist_ok=True)
    (Path(run.run_dir) / ".kivrel" / "rewinds").write_bytes(record)
    assert read_rewinds(run.run_dir) == []


@pytest.mark.parametrize("resume", ["20", 2.5, True, {"batch/": "3"}, {1: 3}])
def test_a_resume_step_that_is_no_step_is_refused(store: Path, resume):
    with pytest.raises(TypeError, match="resume_step must be a step or a mapping of key prefixes to steps"):
        kivrel.start_run(store, "requeued", run_id=JOB, resume_step=resume)


def test_a_run_rewound_after_opening_takes_what_earlier_attempts_logged_and_only_that(store: Path):
    first_attempt(store, {"loss": list(range(10))})
    run = kivrel.start_run(store, "requeued", run_id=JOB)
    run.log_param("lr", "0.1")  # what a training logs before it loads its checkpoint: no metric
    run.rewind(4)
    assert [step for step, _ in lines(run, "loss")] == list(range(5))
    assert (Path(run.run_dir) / "tags" / "kivrel.rewinds").read_text() == "2:4"
    run.log_metric("loss", 5.0, step=5)
    # Its own samples are no earlier attempt's: a rewind now would take them.
    with pytest.raises(ValueError, match=f"The run {JOB} can't be rewound: this process logged metrics into it"):
        run.rewind(2)
    assert [step for step, _ in lines(run, "loss")] == list(range(6))
    # A rank that writes nothing rewinds nothing.
    other = kivrel.start_run(store, "requeued", run_id=JOB, rank=1)
    other.rewind(0)
    assert [step for step, _ in lines(run, "loss")] == list(range(6))
    run.end()

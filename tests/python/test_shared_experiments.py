"""Runs of kivrel and of kivrel_cpp in one store share their experiments."""

from pathlib import Path

import kivrel
from kivrel_cpp import LocalLogger, get_experiments


def test_runs_of_both_modules_share_an_experiment_found_by_name(store: Path):
    first = kivrel.start_run(store, "identity", "first")
    first.end()
    LocalLogger(str(store), "identity", "old", "s")
    with kivrel.start_run(store, "identity") as second:
        assert second.experiment_id == first.experiment_id
    assert list(get_experiments(str(store))) == [first.experiment_id]

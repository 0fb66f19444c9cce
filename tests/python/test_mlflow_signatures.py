"""kivrel.mlflow's calls take MLflow's arguments: every parameter of MLflow
3.18's function, by its name, in its place among the positional ones, with
its default, so that a call written for MLflow binds the same way."""

import inspect

import mlflow as theirs
import pytest

from kivrel import mlflow as ours

CALLS = ["set_experiment", "start_run", "end_run", "active_run", "last_active_run", "log_metric", "log_metrics",
         "log_param", "log_params", "set_tag", "set_tags", "log_artifact", "log_artifacts", "log_text", "log_dict",
         "log_figure", "get_artifact_uri", "get_run", "search_runs", "log_input", "set_tracking_uri",
         "get_tracking_uri", "get_experiment", "get_experiment_by_name", "create_experiment"]


@pytest.mark.parametrize("name", CALLS)
def test_each_call_takes_mlflows_arguments(name: str):
    their = inspect.signature(getattr(theirs, name)).parameters
    mine = inspect.signature(getattr(ours, name)).parameters
    takes_more = any(p.kind is p.VAR_KEYWORD for p in mine.values())
    for place, (argument, parameter) in enumerate(their.items()):
        if argument not in mine:
            # Only arguments of what kivrel does not keep (a trace's location)
            # may go to a catch-all.
            assert takes_more and argument in ("trace_location",), f"{name}() lacks {argument}="
            continue
        kept = mine[argument]
        assert kept.default == parameter.default, f"{name}({argument}=) defaults to {kept.default!r}"
        if parameter.kind is parameter.POSITIONAL_OR_KEYWORD:
            assert list(mine).index(argument) == place, f"{name}'s {argument} is not its argument {place + 1}"
        assert kept.kind == parameter.kind, f"{name}({argument}=) is {kept.kind}, MLflow's {parameter.kind}"

"""What the target would refuse, found before it is sent: one bad key must
not fail a whole batch, and a value over MLflow's limits must be reported,
not cut short (MLflow truncates some long values by default). MLflow's own
validators decide, so the rules are the target's, not a copy of them.

They are imported at their first use, not with this module: importing MLflow
takes seconds, which a first sync into an empty database spends while its
schema is made in another process (targets.schema_making)."""

import functools
from collections.abc import Callable
from typing import NamedTuple



class _Rules(NamedTuple):
    refusal: type  # MLflow's exception, which a validator raises
    names: dict[str, Callable[[str], None]]  # param, tag, metric
    value_limits: dict[str, int]  # param, tag
    key_limit: int
    experiment_name: Callable[[str], None]


@functools.cache
def mlflow_rules() -> _Rules:
    from mlflow.exceptions import MlflowException
    from mlflow.utils import validation

    return _Rules(MlflowException,
                  {"param": validation._validate_param_name, "tag": validation._validate_tag_name,
                   "metric": validation._validate_metric_name},
                  {"param": validation.MAX_PARAM_VAL_LENGTH, "tag": validation.MAX_TAG_VAL_LENGTH},
                  validation.MAX_ENTITY_KEY_LENGTH, validation._validate_experiment_name)


def mlflow_refusal(check, *args) -> str | None:
    try:
        check(*args)
    except mlflow_rules().refusal as error:
        return error.message.splitlines()[0]
    return None


# A sweep's runs share their keys, so each is checked once: MLflow's checks
# (a regular expression and a path's normal form) were asked 200,000 times
# about the same ten keys in a first sync of 10,000 runs.
@functools.lru_cache(maxsize=1 << 14)
def key_refusal(kind: str, key: str) -> str | None:
    """Why the target refuses `key` as a param, tag or metric name, or None."""
    if "\0" in key:
        return f"{kind} name holds a NUL byte, which the target can't store"
    rules = mlflow_rules()
    if len(key) > rules.key_limit:
        return f"{kind} name is {len(key)} characters, over the target's limit of {rules.key_limit}"
    return mlflow_refusal(rules.names[kind], key)


def value_refusal(kind: str, value: str) -> str | None:
    if "\0" in value:
        return f"{kind} value holds a NUL byte, which the target can't store"
    limit = mlflow_rules().value_limits[kind]
    if len(value) > limit:
        return f"{kind} value is {len(value):,} characters, over the target's limit of {limit:,}"
    return None


# MLflow's database keeps a run's name in a column of 250 characters.
RUN_NAME_LIMIT = 250


def run_name_refusal(name: str) -> str | None:
    if len(name) > RUN_NAME_LIMIT:
        return f"run name is {len(name):,} characters, over the limit of {RUN_NAME_LIMIT} of MLflow's database"
    return None


def experiment_name_refusal(name: str) -> str | None:
    if "\0" in name:
        return "experiment name holds a NUL byte, which the target can't store"
    return mlflow_refusal(mlflow_rules().experiment_name, name)

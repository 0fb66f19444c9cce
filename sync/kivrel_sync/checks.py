"""What the target would refuse, found before it is sent: one bad key must
not fail a whole batch, and a value over MLflow's limits must be reported,
not cut short (MLflow truncates some long values by default). MLflow's own
validators decide, so the rules are the target's, not a copy of them."""

from mlflow.exceptions import MlflowException
from mlflow.utils.validation import (
    MAX_ENTITY_KEY_LENGTH,
    MAX_PARAM_VAL_LENGTH,
    MAX_TAG_VAL_LENGTH,
    _validate_experiment_name,
    _validate_metric_name,
    _validate_param_name,
    _validate_tag_name,
)

NAME_VALIDATORS = {"param": _validate_param_name, "tag": _validate_tag_name, "metric": _validate_metric_name}
VALUE_LIMITS = {"param": MAX_PARAM_VAL_LENGTH, "tag": MAX_TAG_VAL_LENGTH}


def mlflow_refusal(check, *args) -> str | None:
    try:
        check(*args)
    except MlflowException as error:
        return error.message.splitlines()[0]
    return None


def key_refusal(kind: str, key: str) -> str | None:
    """Why the target refuses `key` as a param, tag or metric name, or None."""
    if "\0" in key:
        return f"{kind} name holds a NUL byte, which the target can't store"
    if len(key) > MAX_ENTITY_KEY_LENGTH:
        return f"{kind} name is {len(key)} characters, over the target's limit of {MAX_ENTITY_KEY_LENGTH}"
    return mlflow_refusal(NAME_VALIDATORS[kind], key)


def value_refusal(kind: str, value: str) -> str | None:
    if "\0" in value:
        return f"{kind} value holds a NUL byte, which the target can't store"
    limit = VALUE_LIMITS[kind]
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
    return mlflow_refusal(_validate_experiment_name, name)

"""Turning a framework's configuration into params."""

from collections.abc import Mapping
from typing import Any


def flat_params(params: Mapping[str, Any], prefix: str = "") -> dict[str, Any]:
    """Nested mappings as "outer/inner" keys, as Lightning's and MLflow's own
    loggers name them; every other value as it is (the run stores str(value))."""
    flat: dict[str, Any] = {}
    for key, value in params.items():
        name = f"{prefix}{key}"
        if isinstance(value, Mapping) and value:
            flat.update(flat_params(value, f"{name}/"))
        else:
            flat[name] = value
    return flat

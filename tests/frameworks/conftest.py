"""The framework loggers' tests: each trains a tiny model on the CPU for a few
steps with the real framework, and MLflow's own client reads the run back."""

import os
from pathlib import Path

import pytest

# Keras picks its backend when it is first imported: torch, the one these
# tests install anyway for Lightning and transformers.
os.environ.setdefault("KERAS_BACKEND", "torch")
os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")
# No telemetry, no hub: nothing here may reach the network.
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("HF_HUB_DISABLE_TELEMETRY", "1")
os.environ.setdefault("DO_NOT_TRACK", "1")


def pytest_configure(config: pytest.Config) -> None:
    # The frameworks warn of their own and of each other's deprecations; ours
    # stay errors.
    for category in ("DeprecationWarning", "FutureWarning", "UserWarning", "PendingDeprecationWarning"):
        config.addinivalue_line("filterwarnings", f"ignore::{category}")
    config.addinivalue_line("filterwarnings", "error:::kivrel")


@pytest.fixture
def store(tmp_path: Path) -> Path:
    return tmp_path / "mlruns"

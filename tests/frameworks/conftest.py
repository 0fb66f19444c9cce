"""The framework loggers' tests: each trains a tiny model on the CPU for a few
steps with the real framework, and MLflow's own client reads the run back."""

import os
import subprocess
import sys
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


HUB_MODEL = "distilbert/distilbert-base-uncased"


@pytest.fixture(scope="session")
def hub_model() -> str:
    """A real model in the hub's cache, downloaded by name as a user gets it
    (this suite keeps the hub offline elsewhere); its name, to load it from
    the cache."""
    online = {key: value for key, value in os.environ.items() if key != "HF_HUB_OFFLINE"}
    download = ("import huggingface_hub; huggingface_hub.snapshot_download("
                f"{HUB_MODEL!r}, allow_patterns=['config.json', 'model.safetensors', 'tokenizer*', 'vocab.txt'])")
    result = subprocess.run([sys.executable, "-c", download], env=online, capture_output=True, text=True,
                            timeout=900)
    assert result.returncode == 0, f"{HUB_MODEL} could not be downloaded from the hub:\n{result.stderr[-3000:]}"
    return HUB_MODEL

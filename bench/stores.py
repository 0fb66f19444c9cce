"""Stores for the benchmark, written directly (creating 10,000 experiments
through any logger would itself be the benchmark)."""

import os
import uuid
from pathlib import Path

TARGET = "bench-target"


def experiment_meta(experiment_id: str, name: str) -> str:
    return (
        f"artifact_location: mlflow-artifacts:/{experiment_id}\ncreation_time: 1700000000000\n"
        f"experiment_id: '{experiment_id}'\nlast_update_time: 1700000000000\nlifecycle_stage: active\nname: {name}\n"
    )


def make_store(root: Path, others: int) -> Path:
    """A store of `others` experiments plus the one named TARGET."""
    root.mkdir(parents=True)
    names = [f"experiment-{i}" for i in range(others)] + [TARGET]
    for name in names:
        experiment_id = str(uuid.uuid4())
        os.mkdir(root / experiment_id)
        (root / experiment_id / "meta.yaml").write_text(experiment_meta(experiment_id, name))
    return root

"""The objects kivrel.mlflow's calls return, shaped as MLflow's entities
(mlflow.entities): the attributes a training script and its notebooks read
(run.info.run_id, run.data.metrics["loss"], experiment.experiment_id), as
plain objects that need no MLflow installed."""

from dataclasses import dataclass, field
from typing import Any


@dataclass
class Experiment:
    experiment_id: str
    name: str
    artifact_location: str
    lifecycle_stage: str = "active"
    tags: dict[str, str] = field(default_factory=dict)
    creation_time: int | None = None
    last_update_time: int | None = None


@dataclass
class RunInfo:
    run_id: str
    experiment_id: str
    user_id: str
    status: str
    start_time: int
    end_time: int | None
    lifecycle_stage: str
    artifact_uri: str
    run_name: str

    @property
    def run_uuid(self) -> str:  # MLflow's older name for it
        return self.run_id


@dataclass
class Metric:
    key: str
    value: float
    timestamp: int
    step: int


@dataclass
class RunData:
    metrics: dict[str, float] = field(default_factory=dict)  # each key's latest value, as MLflow takes it
    params: dict[str, str] = field(default_factory=dict)
    tags: dict[str, str] = field(default_factory=dict)


@dataclass
class Dataset:
    name: str
    digest: str
    source_type: str
    source: str
    schema: str | None = None
    profile: str | None = None


@dataclass
class InputTag:
    key: str
    value: str


@dataclass
class DatasetInput:
    dataset: Dataset
    tags: list[InputTag] = field(default_factory=list)


@dataclass
class RunInputs:
    dataset_inputs: list[DatasetInput] = field(default_factory=list)


@dataclass
class Run:
    info: RunInfo
    data: RunData
    inputs: RunInputs = field(default_factory=RunInputs)

    def to_dictionary(self) -> dict[str, Any]:
        return {"info": vars(self.info).copy(), "data": {"metrics": dict(self.data.metrics),
                                                          "params": dict(self.data.params),
                                                          "tags": dict(self.data.tags)}}

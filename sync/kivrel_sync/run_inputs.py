"""The datasets a run used, as kivrel.mlflow.log_input records them: one
JSON object a line in the run's .kivrel/inputs (name, digest, source type,
source, schema and profile as MLflow's datasets have them, and the input's
tags), read without following a link and within MLflow's own limits. A line
that is no such record is named in a warning and passed over."""

import hashlib
import json
import os
from dataclasses import dataclass

from kivrel_sync.problems import Problem
from kivrel_sync.record_lines import read_record_lines

INPUTS_FILE = os.path.join(".kivrel", "inputs")
INPUTS_LIMIT = 16 * 1024 * 1024  # a file beyond it is said, not read
# MLflow's columns: datasets.name and digest (500 and 36), source type (36),
# source, schema and profile (MEDIUMTEXT: 16 MB), input tags (255, 500).
_LIMITS = {"name": 500, "digest": 36, "source_type": 36, "source": 16_000_000, "schema": 16_000_000,
           "profile": 16_000_000}
_TAG_KEY, _TAG_VALUE = 255, 500


@dataclass(frozen=True)
class DatasetInput:
    name: str
    digest: str
    source_type: str
    source: str
    schema: str | None
    profile: str | None
    tags: tuple[tuple[str, str], ...]


@dataclass(frozen=True)
class RunInputs:
    inputs: tuple[DatasetInput, ...] = ()
    digest: str = ""  # of the file's bytes read, which the target's run records once they are sent


def _record(line: bytes) -> DatasetInput:
    record = json.loads(line)
    if not isinstance(record, dict):
        raise ValueError("not a JSON object")
    values = {}
    for field, limit in _LIMITS.items():
        value = record.get(field)
        if value is None and field in ("schema", "profile"):
            values[field] = None
            continue
        if not isinstance(value, str):
            raise ValueError(f"its {field} is not a text")
        if len(value) > limit:
            raise ValueError(f"its {field} is longer than MLflow's {limit:,} characters")
        values[field] = value
    tags = record.get("tags", {})
    if not isinstance(tags, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in tags.items()):
        raise ValueError("its tags are not texts by name")
    for key, value in tags.items():
        if len(key) > _TAG_KEY or len(value) > _TAG_VALUE:
            raise ValueError(f"its tag {key[:60]!r} is longer than MLflow keeps")
    return DatasetInput(tags=tuple(sorted(tags.items())), **values)


def read_run_inputs(run_path: str, trusted: str, problems: list[Problem]) -> RunInputs:
    inputs, complete, _ = read_record_lines(os.path.join(run_path, INPUTS_FILE), trusted, INPUTS_LIMIT, _record,
                                            "datasets", "dataset record", problems)
    return RunInputs(tuple(inputs), hashlib.sha256(complete).hexdigest()[:32] if complete else "")

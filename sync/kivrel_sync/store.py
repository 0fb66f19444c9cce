"""Reading a tracking store in MLflow's file-store layout, as kivrel_cpp and
MLflow write it: experiment folders named by UUID or by integer, their runs,
params, tags and metric files. The store is only read, never written."""

import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import yaml

try:  # libyaml's loader when PyYAML has it: the same result, faster
    from yaml import CSafeLoader as SafeLoader
except ImportError:  # pragma: no cover
    from yaml import SafeLoader

# Folders of an experiment that MLflow keeps beside its runs.
RESERVED_EXPERIMENT_FOLDERS = {"tags", "datasets", "traces", "models"}
# MLflow's numeric run statuses in a file store's meta.yaml.
RUN_STATUS = {1: "RUNNING", 2: "SCHEDULED", 3: "FINISHED", 4: "FAILED", 5: "KILLED"}


class StoreError(Exception):
    """The store as a whole can't be read."""


@dataclass
class Problem:
    """An item of the store that is passed over, and why."""

    path: str
    reason: str


@dataclass
class Run:
    run_id: str
    path: Path
    name: str
    start_time: int | None
    end_time: int | None
    status: str
    user: str
    params: dict[str, str] = field(default_factory=dict)
    tags: dict[str, str] = field(default_factory=dict)
    metric_files: dict[str, Path] = field(default_factory=dict)


@dataclass
class Experiment:
    experiment_id: str
    path: Path
    name: str
    runs: list[Run] = field(default_factory=list)


def read_meta(path: Path) -> dict:
    """A meta.yaml as a mapping; raises ValueError with the reason."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise ValueError(f"can't be read: {error.strerror}") from None
    try:
        meta = yaml.load(data, Loader=SafeLoader)
    except yaml.YAMLError as error:
        raise ValueError(f"meta.yaml does not parse: {str(error).splitlines()[0]}") from None
    if not isinstance(meta, dict):
        raise ValueError("meta.yaml is not a mapping")
    return meta


def text_of(name: str, what: str) -> str:
    """A file name as text; raises ValueError when it isn't UTF-8."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} is not UTF-8: {name.encode('utf-8', 'surrogateescape')!r}") from None
    return name


def value_files(folder: Path, kind: str, problems: list[Problem]) -> dict[str, str]:
    """Every file below `folder` as key (its path relative to the folder, "/"
    for nested keys) to its content as text."""
    values: dict[str, str] = {}
    for path, key in files_below(folder):
        try:
            key = text_of(key, f"{kind} name")
            values[key] = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            problems.append(Problem(str(path), f"{kind} value is not UTF-8"))
        except ValueError as error:
            problems.append(Problem(str(path), str(error)))
        except OSError as error:
            problems.append(Problem(str(path), f"can't be read: {error.strerror}"))
    return values


def files_below(folder: Path) -> Iterator[tuple[Path, str]]:
    """Regular files below `folder` with their relative names; a folder that
    isn't there has none."""
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = Path(root) / name
            yield path, path.relative_to(folder).as_posix()


def read_run(path: Path, problems: list[Problem]) -> Run | None:
    meta_path = path / "meta.yaml"
    if not meta_path.exists():
        return None  # a run whose meta.yaml never appeared (a crash while it was made)
    try:
        meta = read_meta(meta_path)
        if meta.get("lifecycle_stage", "active") != "active":
            return None  # deleted in the store
        run_id = str(meta.get("run_id") or path.name)
        if run_id != path.name:
            raise ValueError(f"run_id {run_id!r} is not its folder's name")
        status = meta.get("status", 3)
        run = Run(
            run_id=text_of(run_id, "run id"),
            path=path,
            name=str(meta.get("run_name") or ""),
            start_time=int(meta["start_time"]) if meta.get("start_time") is not None else None,
            end_time=int(meta["end_time"]) if meta.get("end_time") is not None else None,
            status=RUN_STATUS.get(status, status) if isinstance(status, int) else str(status),
            user=str(meta.get("user_id") or ""),
        )
    except (ValueError, TypeError, KeyError) as error:
        problems.append(Problem(str(meta_path), str(error)))
        return None
    run.params = value_files(path / "params", "param", problems)
    run.tags = value_files(path / "tags", "tag", problems)
    for file, key in files_below(path / "metrics"):
        try:
            run.metric_files[text_of(key, "metric name")] = file
        except ValueError as error:
            problems.append(Problem(str(file), str(error)))
    return run


def read_experiment(path: Path, problems: list[Problem]) -> Experiment | None:
    meta_path = path / "meta.yaml"
    if not meta_path.exists():
        return None  # an experiment whose meta.yaml never appeared: MLflow passes over it too
    try:
        meta = read_meta(meta_path)
        if meta.get("lifecycle_stage", "active") != "active":
            return None
        name = meta.get("name")
        if not isinstance(name, str):
            raise ValueError("meta.yaml has no name")
        experiment = Experiment(text_of(path.name, "experiment id"), path, name)
    except ValueError as error:
        problems.append(Problem(str(meta_path), str(error)))
        return None
    for entry in sorted(path.iterdir()):
        if entry.is_dir() and entry.name not in RESERVED_EXPERIMENT_FOLDERS:
            run = read_run(entry, problems)
            if run is not None:
                experiment.runs.append(run)
    return experiment


def read_store(root: Path, problems: list[Problem]) -> list[Experiment]:
    """Every active experiment of the store with its active runs. Raises
    StoreError when the store itself is missing or can't be listed."""
    if not root.exists():
        raise StoreError(f"store not found: {root}")
    if not root.is_dir():
        raise StoreError(f"store is not a directory: {root}")
    try:
        entries = sorted(root.iterdir())
    except OSError as error:
        raise StoreError(f"store can't be read: {root}: {error.strerror}") from None
    experiments = []
    for entry in entries:
        # Files beside the experiments (a temporary file a crash left) are no
        # experiments; ".trash" holds MLflow's deleted ones.
        if entry.is_dir() and not entry.name.startswith("."):
            try:
                experiment = read_experiment(entry, problems)
            except OSError as error:
                problems.append(Problem(str(entry), f"can't be read: {error.strerror}"))
                continue
            if experiment is not None:
                experiments.append(experiment)
    return experiments


@dataclass
class Sample:
    timestamp: int
    value: float
    step: int


def parse_metric_line(line: bytes) -> Sample:
    """One line of a metric file: "<ms> <value> <step>" as both writers put
    it (MLflow also writes "<ms> <value>", and extra fields after the step).
    Raises ValueError for anything else."""
    parts = line.split()
    if len(parts) not in (2, 3, 5):
        raise ValueError
    return Sample(int(parts[0]), float(parts[1]), int(parts[2]) if len(parts) > 2 else 0)


def read_samples(path: Path, offset: int, problems: list[Problem]) -> Iterator[tuple[Sample | None, int]]:
    """The samples of a metric file from byte `offset` on, each with the
    offset just after its line, read as a stream (memory does not grow with
    the file). A last line without its line feed is being written and is
    left for the next time. A malformed line is recorded in `problems` and
    comes as None, so that the offset moves past it."""
    with open(path, "rb") as file:
        file.seek(offset)
        position = offset
        for line in file:
            if not line.endswith(b"\n"):
                return
            start, position = position, position + len(line)
            try:
                sample = parse_metric_line(line)
            except ValueError:
                problems.append(Problem(str(path), f"torn or malformed metric line at byte {start}: {line[:80]!r}"))
                sample = None
            yield sample, position

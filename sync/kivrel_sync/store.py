"""Reading a tracking store in MLflow's file-store layout, as kivrel_cpp and
MLflow write it: experiment folders named by UUID or by integer with their
tags, their runs (deleted ones too: a deletion is synced), params, tags and
metric files. The store is only read, never written.

Every file is opened without blocking and must be a regular file: a FIFO or
a device in the store's place of a value is reported and passed over, never
waited on."""

import errno
import fnmatch
import os
import stat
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
# What kivrel_cpp leaves when a process dies while it writes a file: never a
# param, tag or metric (it puts them beside meta.yaml; older versions put a
# metric's into metrics/).
TEMPORARY_FILE = ".kivrel-*.tmp"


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
    deleted: bool = False
    params: dict[str, str] = field(default_factory=dict)
    tags: dict[str, str] = field(default_factory=dict)
    # Metric key to its file and the file's size when the round began: a
    # round sends each file only that far, so that every run gets its turn.
    metric_files: dict[str, tuple[Path, int]] = field(default_factory=dict)


@dataclass
class Experiment:
    experiment_id: str
    path: Path
    name: str
    tags: dict[str, str] = field(default_factory=dict)
    runs: list[Run] = field(default_factory=list)


def open_regular(path: Path) -> int:
    """A descriptor of `path` for reading, opened without blocking (a FIFO
    would hang the open); raises ValueError when it isn't a regular file."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("is not a regular file; passed over")
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_bytes(path: Path) -> bytes:
    fd = open_regular(path)
    with os.fdopen(fd, "rb") as file:
        return file.read()


def read_meta(path: Path) -> dict:
    """A meta.yaml as a mapping; raises ValueError with the reason."""
    try:
        data = read_bytes(path)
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


def files_below(folder: Path) -> Iterator[tuple[Path, str]]:
    """Files below `folder` with their relative names ("/" for nested keys),
    kivrel_cpp's temporary files left out; a folder that isn't there has none."""
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if fnmatch.fnmatchcase(name, TEMPORARY_FILE):
                continue
            path = Path(root) / name
            yield path, path.relative_to(folder).as_posix()


def value_files(folder: Path, kind: str, problems: list[Problem]) -> dict[str, str]:
    """Every value file below `folder` as key to its content as text."""
    values: dict[str, str] = {}
    for path, key in files_below(folder):
        try:
            key = text_of(key, f"{kind} name")
            values[key] = read_bytes(path).decode("utf-8")
        except UnicodeDecodeError:
            problems.append(Problem(str(path), f"{kind} value is not UTF-8"))
        except ValueError as error:
            problems.append(Problem(str(path), str(error)))
        except OSError as error:
            problems.append(Problem(str(path), f"can't be read: {error.strerror}"))
    return values


def metric_files(folder: Path, problems: list[Problem]) -> dict[str, tuple[Path, int]]:
    found: dict[str, tuple[Path, int]] = {}
    for path, key in files_below(folder):
        try:
            key = text_of(key, "metric name")
            status = os.stat(path)
            if not stat.S_ISREG(status.st_mode):
                raise ValueError("is not a regular file; passed over")
            found[key] = (path, status.st_size)
        except ValueError as error:
            problems.append(Problem(str(path), str(error)))
        except OSError as error:
            problems.append(Problem(str(path), f"can't be read: {error.strerror}"))
    return found


def read_run(path: Path, problems: list[Problem]) -> Run | None:
    meta_path = path / "meta.yaml"
    if not meta_path.exists():
        return None  # a run whose meta.yaml never appeared (a crash while it was made)
    try:
        meta = read_meta(meta_path)
        run_id = str(meta.get("run_id") or path.name)
        if run_id != path.name:
            raise ValueError(f"run_id {run_id!r} is not its folder's name")
        status = meta.get("status", 3)
        run = Run(
            run_id=text_of(run_id, "run id"),
            path=path,
            name="" if meta.get("run_name") is None else str(meta["run_name"]),
            start_time=int(meta["start_time"]) if meta.get("start_time") is not None else None,
            end_time=int(meta["end_time"]) if meta.get("end_time") is not None else None,
            status=RUN_STATUS.get(status, status) if isinstance(status, int) else str(status),
            user=str(meta.get("user_id") or ""),
            deleted=meta.get("lifecycle_stage", "active") == "deleted",
        )
    except (ValueError, TypeError, KeyError) as error:
        problems.append(Problem(str(meta_path), str(error)))
        return None
    if run.deleted:
        return run  # only its deletion is synced
    run.params = value_files(path / "params", "param", problems)
    run.tags = value_files(path / "tags", "tag", problems)
    run.metric_files = metric_files(path / "metrics", problems)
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
    experiment.tags = value_files(path / "tags", "experiment tag", problems)
    for entry in sorted(path.iterdir()):
        if entry.is_dir() and entry.name not in RESERVED_EXPERIMENT_FOLDERS:
            run = read_run(entry, problems)
            if run is not None:
                experiment.runs.append(run)
    return experiment


def check_store(root: Path) -> None:
    """Raises StoreError unless `root` is a directory."""
    if not root.exists():
        raise StoreError(f"store not found: {root}")
    if not root.is_dir():
        raise StoreError(f"store is not a directory: {root}")


def read_store(root: Path, problems: list[Problem]) -> list[Experiment]:
    """Every active experiment of the store with its runs. Raises StoreError
    when the store itself is missing or can't be listed."""
    try:
        entries = sorted(root.iterdir())
    except FileNotFoundError:
        raise StoreError(f"store not found: {root}") from None
    except NotADirectoryError:
        raise StoreError(f"store is not a directory: {root}") from None
    except OSError as error:
        raise StoreError(f"store can't be read: {root}: {error.strerror}") from None
    experiments = []
    for entry in entries:
        # Files beside the experiments (the lock file, a temporary file a
        # crash left) are no experiments; ".trash" holds MLflow's deleted ones.
        if entry.name.startswith("."):
            continue
        try:
            if not entry.is_dir():
                continue
            experiment = read_experiment(entry, problems)
        except OSError as error:
            if error.errno == errno.ENOENT:
                continue  # removed while it was read
            problems.append(Problem(str(entry), f"can't be read: {error.strerror}"))
            continue
        if experiment is not None:
            experiments.append(experiment)
    return experiments

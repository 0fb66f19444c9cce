"""MLflow's fluent API, by MLflow's names and signatures, on kivrel's runs:
a training script written for MLflow runs unchanged but for its import.

    from kivrel import mlflow

    mlflow.set_experiment("resnet50")
    with mlflow.start_run(run_name="lr-0.1") as run:
        mlflow.log_params({"lr": 0.1})
        mlflow.log_metric("loss", 0.5, step=1)
        print(run.info.run_id)

The store is the folder MLFLOW_TRACKING_URI (or set_tracking_uri) names, a
file: URI or a path; otherwise kivrel's own ($KIVREL_LOGGING_DIR, else
./mlruns), and a URI that names a server or a database is said once in a
warning: kivrel-sync carries the store there. Every call is synchronous:
each value is in its file when the call returns (synchronous= is taken and
changes nothing). Runs follow MLflow's rules: one active run a thread,
start_run(nested=True) for a child of it, and a second start_run without
nested=True raises as MLflow's does. A logging call with no active run
starts one, as MLflow's does. get_run and search_runs read the store as
MlflowClient reads it."""

import os
import random
import threading
import urllib.parse
import warnings
from collections.abc import Mapping
from typing import Any

from kivrel import _run as _runs
from kivrel._native import _log_active_metric, experiment_id_of, find_run_dir, list_experiments, read_run_view
from kivrel._native import store_runs
from kivrel._run import Run as _KivrelRun
from kivrel.mlflow import _search
from kivrel.mlflow.entities import (Dataset, DatasetInput, Experiment, InputTag, Metric, Run, RunData, RunInfo,
                                    RunInputs)
from kivrel.mlflow.exceptions import MlflowException

__all__ = ["ActiveRun", "MlflowException", "active_run", "autolog", "create_experiment", "end_run", "get_artifact_uri",
           "get_experiment", "get_experiment_by_name", "get_run", "get_tracking_uri", "last_active_run",
           "log_artifact", "log_artifacts", "log_dict", "log_figure", "log_input", "log_metric", "log_metrics",
           "log_param", "log_params", "log_text", "search_experiments", "search_runs", "set_experiment", "set_tag",
           "set_tags", "set_tracking_uri", "start_run", "Experiment", "Run", "RunInfo", "RunData", "Metric"]

DEFAULT_EXPERIMENT_NAME = "Default"
_ACTIVE_ONLY, _DELETED_ONLY, _ALL = 1, 2, 3


class _State:
    """What the module keeps, as MLflow's fluent module does: the tracking
    URI, the active experiment, the last run that ended."""

    def __init__(self) -> None:
        self.tracking_uri: str | None = None
        self.experiment_id: str | None = None
        self.last_run_id: str | None = None
        self.last_store: str | None = None
        self.warned_uri: str | None = None
        self.lock = threading.Lock()


_state = _State()


# --- the store -----------------------------------------------------------------------------------------------------

def _folder_of(uri: str) -> str | None:
    """The folder a tracking URI names: a file: URI or a plain path; None
    for a server, a database or any other scheme."""
    parsed = urllib.parse.urlparse(uri)
    if parsed.scheme == "file":
        return urllib.parse.unquote(parsed.path)
    if parsed.scheme == "" or (len(parsed.scheme) == 1 and uri[1:3] in (":\\", ":/")):
        return uri
    return None


def _store() -> str:
    uri = _state.tracking_uri or os.environ.get("MLFLOW_TRACKING_URI")
    if uri:
        folder = _folder_of(str(uri))
        if folder is not None:
            return os.path.abspath(folder)
        if _state.warned_uri != uri:
            _state.warned_uri = uri
            warnings.warn(f"kivrel.mlflow writes runs into the store {os.path.abspath(_runs.default_logging_dir())}, "
                          f"not into {uri}, which names no folder: kivrel-sync carries the store there", stacklevel=3)
    return os.path.abspath(_runs.default_logging_dir())


def set_tracking_uri(uri: "str | os.PathLike[str]") -> None:
    _state.tracking_uri = os.fspath(uri)


def get_tracking_uri() -> str:
    return "file://" + urllib.parse.quote(_store())


# --- experiments ---------------------------------------------------------------------------------------------------

def _experiment(store: str, experiment_id: str, name: str) -> Experiment:
    return Experiment(experiment_id, name, "file://" + urllib.parse.quote(os.path.join(store, experiment_id)))


def _experiment_name(store: str, experiment_id: str) -> str:
    name = list_experiments(os.fsencode(store)).get(experiment_id) if os.path.isdir(store) else None
    if name is None:
        raise MlflowException(f"Could not find experiment with ID {experiment_id} in the store {store}",
                              "RESOURCE_DOES_NOT_EXIST")
    return name


def set_experiment(experiment_name: str | None = None, experiment_id: str | None = None, **_: Any) -> Experiment:
    """The experiment of that name (made when missing) or id (which must be
    there) becomes the active one, for the runs start_run opens."""
    if (experiment_name is None) == (experiment_id is None):
        raise MlflowException("Must specify exactly one of: `experiment_id` or `experiment_name`.",
                              "INVALID_PARAMETER_VALUE")
    store = _store()
    if experiment_id is not None:
        name = _experiment_name(store, str(experiment_id))
        _state.experiment_id = str(experiment_id)
        return _experiment(store, str(experiment_id), name)
    _state.experiment_id = experiment_id_of(os.fsencode(store), experiment_name)
    return _experiment(store, _state.experiment_id, experiment_name)


def create_experiment(name: str, artifact_location: str | None = None, tags: Mapping[str, Any] | None = None,
                      **_: Any) -> str:
    """Makes the experiment; MLflow's error when one of that name is there."""
    store = _store()
    if name in list_experiments(os.fsencode(store)).values() if os.path.isdir(store) else False:
        raise MlflowException(f"Experiment '{name}' already exists.", "RESOURCE_ALREADY_EXISTS")
    if artifact_location is not None or tags:
        raise MlflowException("kivrel keeps a run's artifacts in its folder, and experiments without tags: "
                              "create_experiment takes a name alone", "INVALID_PARAMETER_VALUE")
    return experiment_id_of(os.fsencode(store), name)


def get_experiment(experiment_id: str) -> Experiment:
    store = _store()
    return _experiment(store, str(experiment_id), _experiment_name(store, str(experiment_id)))


def get_experiment_by_name(name: str) -> Experiment | None:
    store = _store()
    if not os.path.isdir(store):
        return None
    found = sorted(id_ for id_, named in list_experiments(os.fsencode(store)).items() if named == name)
    return _experiment(store, found[0], name) if found else None


def search_experiments(**_: Any) -> list[Experiment]:
    store = _store()
    if not os.path.isdir(store):
        return []
    return [_experiment(store, id_, name) for id_, name in list_experiments(os.fsencode(store)).items()]


def _active_experiment(store: str) -> tuple[str, str]:
    """(id, name) of the experiment a new run goes into: the active one, else
    $MLFLOW_EXPERIMENT_ID / $MLFLOW_EXPERIMENT_NAME, else "Default"."""
    if _state.experiment_id is not None:
        return _state.experiment_id, _experiment_name(store, _state.experiment_id)
    if os.environ.get("MLFLOW_EXPERIMENT_ID"):
        experiment_id = os.environ["MLFLOW_EXPERIMENT_ID"]
        return experiment_id, _experiment_name(store, experiment_id)
    name = os.environ.get("MLFLOW_EXPERIMENT_NAME") or DEFAULT_EXPERIMENT_NAME
    return experiment_id_of(os.fsencode(store), name), name


# --- runs ----------------------------------------------------------------------------------------------------------

_ADJECTIVES = ("amazing", "bold", "bright", "calm", "clever", "crisp", "eager", "fair", "gentle", "grand", "keen",
               "lively", "merry", "nimble", "polite", "quick", "quiet", "rare", "sharp", "silent", "sleek", "smooth",
               "sunny", "swift", "tidy", "vast", "warm", "wise")
_NOUNS = ("ant", "bass", "bat", "bear", "cat", "colt", "crab", "crow", "deer", "doe", "duck", "eel", "finch", "fox",
          "frog", "goat", "hare", "hawk", "hen", "lark", "mole", "moth", "newt", "owl", "ox", "ram", "seal", "shrew",
          "slug", "snail", "swan", "toad", "trout", "wasp", "whale", "wolf", "wren", "yak")


def _run_name() -> str:
    """A name for a run given none, as MLflow draws one ("<adjective>-<animal>-<number>")."""
    return f"{random.choice(_ADJECTIVES)}-{random.choice(_NOUNS)}-{random.randrange(1000)}"


def _artifact_uri(run_dir: str, artifact_path: str | None = None) -> str:
    uri = "file://" + urllib.parse.quote(os.path.join(run_dir, "artifacts"))
    return uri + "/" + artifact_path.strip("/") if artifact_path else uri


def _info(run: _KivrelRun) -> RunInfo:
    return RunInfo(run.run_id, run.experiment_id, run.user, run.status, run.start_time, run.end_time, "active",
                   _artifact_uri(run.run_dir), run.run_name)


def _from_view(view: dict) -> Run:
    info = RunInfo(view["run_id"], view["experiment_id"], view["user"], view["status"], view["start_time"],
                   view["end_time"], "deleted" if view["deleted"] else "active", _artifact_uri(view["run_dir"]),
                   view["run_name"])
    data = RunData({key: value for key, (value, _, _) in view["metrics"].items()}, dict(view["params"]),
                   dict(view["tags"]))
    return Run(info, data, _inputs(view["run_dir"]))


class ActiveRun(Run):
    """A run that start_run opened, as MLflow's ActiveRun: its info and data
    (read when asked), and a context manager that ends it as the block ends:
    FINISHED, or FAILED when the block raises (KILLED on Ctrl-C)."""

    def __init__(self, run: _KivrelRun):
        self._run = run

    @property
    def info(self) -> RunInfo:  # type: ignore[override]
        return _info(self._run)

    @property
    def data(self) -> RunData:  # type: ignore[override]
        return _from_view(read_run_view(os.fsencode(self._run.run_dir), len(os.fsencode(self._run.logging_dir)))).data

    @property
    def inputs(self) -> RunInputs:  # type: ignore[override]
        return _inputs(self._run.run_dir)

    def __enter__(self) -> "ActiveRun":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> bool:
        status = "FINISHED" if kind is None else "KILLED" if issubclass(kind, KeyboardInterrupt) else "FAILED"
        _end(self._run, status)
        return False

    def __repr__(self) -> str:
        return f"<ActiveRun: run_id={self._run.run_id!r}, status={self._run.status!r}>"


def _end(run: _KivrelRun, status: str) -> None:
    run.end(status)
    _state.last_run_id, _state.last_store = run.run_id, run.logging_dir


def start_run(run_id: str | None = None, experiment_id: str | None = None, run_name: str | None = None,
              nested: bool = False, parent_run_id: str | None = None, tags: Mapping[str, Any] | None = None,
              description: str | None = None, log_system_metrics: bool | None = None) -> ActiveRun:
    """Opens a run as MLflow's start_run does: a new one in the experiment
    `experiment_id` (else the active one), or the run `run_id` again; a
    child of the active run with nested=True, or of `parent_run_id`.
    `tags` are set, `description` is the run's note (mlflow.note.content)."""
    active = _runs.active_run()
    if active is not None and not nested:
        # MLflow raises a plain Exception here; code that catches it catches this.
        raise Exception(f"Run with UUID {active.run_id} is already active. To start a new run, first end the "
                        "current run with mlflow.end_run(). To start a nested run, call start_run with nested=True")
    store = _store()
    if run_id is not None:
        run_dir = find_run_dir(os.fsencode(store), run_id) if os.path.isdir(store) else None
        if run_dir is None:
            raise MlflowException(f"Run '{run_id}' not found in the store {store}", "RESOURCE_DOES_NOT_EXIST")
        experiment_id = os.path.basename(os.path.dirname(run_dir))
        if run_name is None:
            run_name = ""  # the run keeps its own
    if experiment_id is not None:
        name = _experiment_name(store, str(experiment_id))
    else:
        experiment_id, name = _active_experiment(store)
    parent = parent_run_id or (active.run_id if nested and active is not None else None)
    if log_system_metrics is None:
        log_system_metrics = os.environ.get("MLFLOW_ENABLE_SYSTEM_METRICS_LOGGING", "").lower() == "true"
    run = _runs.start_run(store, name, _run_name() if run_name is None else run_name, run_id=run_id, parent=parent,
                          log_system_metrics=log_system_metrics)
    if tags:
        run.set_tags(tags)
    if description is not None:
        run.set_tag("mlflow.note.content", description)
    return ActiveRun(run)


def active_run() -> ActiveRun | None:
    run = _runs.active_run()
    return None if run is None else ActiveRun(run)


def end_run(status: str = "FINISHED") -> None:
    """Ends the thread's active run (the innermost of nested ones); nothing
    when there is none."""
    run = _runs.active_run()
    if run is not None:
        _end(run, status)


def last_active_run() -> Run | None:
    """The active run, else the last run that this process ended."""
    run = _runs.active_run()
    if run is not None:
        return get_run(run.run_id)
    if _state.last_run_id is None:
        return None
    found = find_run_dir(os.fsencode(_state.last_store), _state.last_run_id)
    return None if found is None else _from_view(read_run_view(os.fsencode(found), len(os.fsencode(_state.last_store))))


def _target(run_id: str | None, call: str, model_id: Any = None, dataset: Any = None) -> _KivrelRun:
    """The run a call logs into: the one of `run_id` (open in this process),
    else the active run, else a new one, as MLflow starts one."""
    if model_id is not None or dataset is not None:
        raise MlflowException(f"{call}: kivrel logs metrics of runs; model_id= and dataset= (MLflow's logged "
                              "models) are not kept", "INVALID_PARAMETER_VALUE")
    if run_id is not None:
        for run in list(_runs._open_runs):
            if run.run_id == run_id and run.status == "RUNNING":
                return run
        raise MlflowException(f"{call}(run_id={run_id!r}): kivrel.mlflow logs into the runs this process has open; "
                              f"open it first: start_run(run_id={run_id!r})", "INVALID_PARAMETER_VALUE")
    run = _runs.active_run()
    if run is None:
        run = start_run()._run
    return run


# --- logging -------------------------------------------------------------------------------------------------------

def log_metric(key: str, value: float, step: int | None = None, synchronous: bool | None = None,
               timestamp: int | None = None, run_id: str | None = None, model_id: str | None = None,
               dataset: Any = None) -> None:
    # The thread's active run, found by the native module: no lookup here.
    if run_id is None and model_id is None and dataset is None and _log_active_metric(key, value, step, timestamp):
        return None
    _log(_target(run_id, "log_metric", model_id, dataset), {key: value}, step, timestamp)
    return None


def log_metrics(metrics: Mapping[str, float], step: int | None = None, synchronous: bool | None = None,
                run_id: str | None = None, timestamp: int | None = None, model_id: str | None = None,
                dataset: Any = None) -> None:
    _log(_target(run_id, "log_metrics", model_id, dataset), metrics, step, timestamp)


def _log(run: _KivrelRun, metrics: Mapping[str, float], step: int | None, timestamp: int | None) -> None:
    if timestamp is None:
        run.log_metrics(metrics, step=step or 0)
    else:
        run._log_metrics_at(metrics, step or 0, timestamp)


def log_param(key: str, value: Any, synchronous: bool | None = None) -> Any:
    _target(None, "log_param").log_param(key, value)
    return value


def log_params(params: Mapping[str, Any], synchronous: bool | None = None, run_id: str | None = None) -> None:
    _target(run_id, "log_params").log_params(params)


def set_tag(key: str, value: Any, synchronous: bool | None = None) -> None:
    _target(None, "set_tag").set_tag(key, value)


def set_tags(tags: Mapping[str, Any], synchronous: bool | None = None) -> None:
    _target(None, "set_tags").set_tags(tags)


def log_artifact(local_path: "str | os.PathLike[str]", artifact_path: str | None = None,
                 run_id: str | None = None) -> None:
    _target(run_id, "log_artifact").log_artifact(local_path, artifact_path)


def log_artifacts(local_dir: "str | os.PathLike[str]", artifact_path: str | None = None,
                  run_id: str | None = None) -> None:
    _target(run_id, "log_artifacts").log_artifacts(local_dir, artifact_path)


def log_text(text: str, artifact_file: str, run_id: str | None = None) -> None:
    _target(run_id, "log_text").log_text(text, artifact_file)


def log_dict(dictionary: Mapping[str, Any], artifact_file: str, run_id: str | None = None) -> None:
    _target(run_id, "log_dict").log_dict(dictionary, artifact_file)


def log_figure(figure: Any, artifact_file: str, *, save_kwargs: dict[str, Any] | None = None) -> None:
    _target(None, "log_figure").log_figure(figure, artifact_file, save_kwargs=save_kwargs)


def get_artifact_uri(artifact_path: str | None = None) -> str:
    """The file: URI of the active run's artifacts (of `artifact_path` below them)."""
    run = _runs.active_run()
    if run is None:
        run = start_run()._run
    return _artifact_uri(run.run_dir, artifact_path)


# --- autolog --------------------------------------------------------------------------------------------------------

def autolog(log_input_examples: bool = False, log_model_signatures: bool = True, log_models: bool = True,
            log_datasets: bool = True, log_traces: bool = True, disable: bool = False, exclusive: bool = False,
            disable_for_unsupported_versions: bool = False, silent: bool = False,
            extra_tags: dict[str, str] | None = None, exclude_flavors: list[str] | None = None) -> None:
    """kivrel.autolog() under MLflow's signature: Lightning, transformers and
    Keras trainings logged into this module's store and active experiment
    (`log_models`: the checkpoints and final models the framework loggers
    keep; MLflow's other options change nothing here)."""
    from kivrel._autolog import autolog as _autolog

    if disable:
        _autolog(disable=True)
        return
    store = _store()
    _, name = _active_experiment(store)
    _autolog(store, name, log_model=log_models)


# --- datasets ------------------------------------------------------------------------------------------------------

_INPUTS_FILE = "kivrel.inputs"  # an artifact-free record of the run's datasets, one JSON object a line


def log_input(dataset: Any = None, context: str | None = None, tags: Mapping[str, str] | None = None,
              model: Any = None) -> None:
    """Records a dataset the run used: its name, digest and source (and
    schema and profile where the dataset gives them), with `context`
    ("training", "eval") among its tags, as MLflow's log_input does. Any
    object with name, digest and source (MLflow's datasets) will do. The
    record is a line in the run's .kivrel/inputs; get_run reads it back
    (run.inputs)."""
    import json

    if model is not None:
        raise MlflowException("log_input: kivrel keeps datasets of runs; model= (MLflow's logged models) is not kept",
                              "INVALID_PARAMETER_VALUE")
    if dataset is None:
        raise MlflowException("log_input needs a dataset", "INVALID_PARAMETER_VALUE")
    run = _target(None, "log_input")
    source = getattr(dataset, "source", "")
    source_text = source.to_json() if hasattr(source, "to_json") else str(source)
    source_type = getattr(source, "_get_source_type", lambda: type(source).__name__)()
    schema = getattr(dataset, "schema", None)
    profile = getattr(dataset, "profile", None)
    record = {"name": str(getattr(dataset, "name", "dataset")), "digest": str(getattr(dataset, "digest", "")),
              "source_type": str(source_type), "source": source_text,
              "schema": None if schema is None else json.dumps(schema.to_dict() if hasattr(schema, "to_dict")
                                                               else schema, default=str),
              "profile": None if profile is None else json.dumps(profile, default=str),
              "tags": {**({"mlflow.data.context": context} if context else {}), **{k: str(v) for k, v in
                                                                                (tags or {}).items()}}}
    path = os.path.join(run.run_dir, ".kivrel", "inputs")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o666)
    try:
        os.write(fd, (json.dumps(record, sort_keys=True) + "\n").encode())
    finally:
        os.close(fd)


def _inputs(run_dir: str) -> RunInputs:
    import json

    try:
        fd = os.open(os.path.join(run_dir, ".kivrel", "inputs"), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return RunInputs()
    try:
        text = os.read(fd, 1 << 20).decode("utf-8", "replace")
    finally:
        os.close(fd)
    inputs = []
    for line in text.splitlines():
        try:
            record = json.loads(line)
            dataset = Dataset(record["name"], record["digest"], record["source_type"], record["source"],
                              record.get("schema"), record.get("profile"))
            inputs.append(DatasetInput(dataset, [InputTag(k, v) for k, v in record.get("tags", {}).items()]))
        except (ValueError, KeyError, TypeError, AttributeError):
            continue  # a line that is no record
    return RunInputs(inputs)


# --- reading runs --------------------------------------------------------------------------------------------------

def get_run(run_id: str) -> Run:
    """The run as MlflowClient.get_run gives it: info, params, tags, the
    latest value of each metric."""
    store = _store()
    found = find_run_dir(os.fsencode(store), run_id) if os.path.isdir(store) else None
    view = None if found is None else read_run_view(os.fsencode(found), len(os.fsencode(store)))
    if view is None:
        raise MlflowException(f"Run '{run_id}' not found in the store {store}", "RESOURCE_DOES_NOT_EXIST")
    return _from_view(view)


def search_runs(experiment_ids: list[str] | None = None, filter_string: str = "", run_view_type: int = _ACTIVE_ONLY,
                max_results: int = 100000, order_by: list[str] | None = None, output_format: str = "pandas",
                search_all_experiments: bool = False, experiment_names: list[str] | None = None) -> Any:
    """The store's runs that the filter takes, in order, as MLflow's
    search_runs gives them: a pandas DataFrame (run_id, experiment_id,
    status, artifact_uri, start_time, end_time, metrics.*, params.*,
    tags.*), or output_format="list" for Run objects. By default the runs
    of the active experiment."""
    store = _store()
    experiments = list_experiments(os.fsencode(store)) if os.path.isdir(store) else {}
    if experiment_names:
        wanted = {id_ for id_, name in experiments.items() if name in experiment_names}
    elif experiment_ids:
        wanted = {str(id_) for id_ in experiment_ids}
    elif search_all_experiments:
        wanted = set(experiments)
    else:
        wanted = {_active_experiment(store)[0]}
    clauses = _search.parse_filter(filter_string)
    key = _search.order_key(order_by)
    runs = []
    root = os.fsencode(store)
    for experiment_id, run_dir in (store_runs(root) if experiments else []):
        if experiment_id not in wanted:
            continue
        view = read_run_view(os.fsencode(run_dir), len(root))
        if view is None or (run_view_type == _ACTIVE_ONLY and view["deleted"]) or \
                (run_view_type == _DELETED_ONLY and not view["deleted"]):
            continue
        run = _from_view(view)
        if _search.matches(run, clauses):
            runs.append(run)
    runs.sort(key=key)
    runs = runs[:max_results]
    if output_format == "list":
        return runs
    if output_format != "pandas":
        raise MlflowException(f"Unsupported output format: {output_format!r} (pandas or list)",
                              "INVALID_PARAMETER_VALUE")
    try:
        import pandas
    except ImportError as error:
        raise MlflowException("search_runs(output_format='pandas') needs pandas: pip install pandas, or pass "
                              "output_format='list'", "INVALID_PARAMETER_VALUE") from error
    rows = []
    for run in runs:
        row = {"run_id": run.info.run_id, "experiment_id": run.info.experiment_id, "status": run.info.status,
               "artifact_uri": run.info.artifact_uri,
               "start_time": pandas.to_datetime(run.info.start_time, unit="ms", utc=True),
               "end_time": None if run.info.end_time is None else pandas.to_datetime(run.info.end_time, unit="ms",
                                                                                      utc=True)}
        row.update({f"metrics.{k}": v for k, v in run.data.metrics.items()})
        row.update({f"params.{k}": v for k, v in run.data.params.items()})
        row.update({f"tags.{k}": v for k, v in run.data.tags.items()})
        rows.append(row)
    return pandas.DataFrame(rows)


# --- models --------------------------------------------------------------------------------------------------------

def __getattr__(name: str) -> Any:
    """MLflow's flavors (kivrel.mlflow.pytorch, .sklearn, .transformers, ...):
    their log_model saves into the active run; the rest is MLflow's."""
    from kivrel.mlflow._flavors import FLAVORS, Flavor

    if name in FLAVORS:
        flavor = globals()[name] = Flavor(name, _target)
        return flavor
    raise AttributeError(f"module 'kivrel.mlflow' has no attribute {name!r}")

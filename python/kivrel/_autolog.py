"""kivrel.autolog(): the framework loggers put in place without a change to
the training script, as MLflow's autolog() does it. Lightning's Trainer gets
a KivrelLogger beside its own loggers, the transformers Trainer a
KivrelCallback (and loses transformers' own MLflowCallback, which would log
the same run a second time), and each Keras fit a KivrelCallback. A
framework imported later is patched as it is imported. The run is the
thread's active run where one is open (kivrel.mlflow.start_run around the
training), else one per training, as the loggers open them."""

import functools
import importlib.abc
import importlib.util
import os
import sys
import threading
from typing import Any

_lock = threading.Lock()
_settings: dict[str, Any] | None = None  # None: autolog is off
_patched: dict[str, tuple[Any, str, Any]] = {}  # what was replaced, to put it back: name -> (owner, attribute, original)


def autolog(logging_dir: "str | os.PathLike[str] | None" = None, experiment_name: str | None = None, *,
            log_model: bool = False, log_system_metrics: bool = False, disable: bool = False) -> None:
    """Logs every Lightning fit, transformers training and Keras fit of this
    process with kivrel: into `logging_dir` ($KIVREL_LOGGING_DIR, else
    ./mlruns), the experiment `experiment_name` ($MLFLOW_EXPERIMENT_NAME,
    else "Default"). disable=True puts the frameworks back as they were."""
    global _settings
    with _lock:
        if disable:
            _settings = None
            for owner, attribute, original in _patched.values():
                setattr(owner, attribute, original)
            _patched.clear()
            return
        _settings = {"logging_dir": None if logging_dir is None else os.fspath(logging_dir),
                     "experiment_name": experiment_name or os.environ.get("MLFLOW_EXPERIMENT_NAME") or "Default",
                     "log_model": log_model, "log_system_metrics": log_system_metrics}
        for module, patch in _PATCHES.items():
            if module in sys.modules:
                patch()
        if not any(isinstance(finder, _PatchOnImport) for finder in sys.meta_path):
            sys.meta_path.insert(0, _PatchOnImport())


def _active_run() -> Any:
    from kivrel._run import active_run

    return active_run()


def _logger(kind: Any, settings: dict[str, Any]) -> Any:
    """A framework logger (KivrelLogger, a KivrelCallback) as autolog's settings say."""
    return kind(settings["logging_dir"], settings["experiment_name"], run=_active_run(),
                log_model=settings["log_model"], log_system_metrics=settings["log_system_metrics"])


def _replace(name: str, owner: Any, attribute: str, wrapper_of) -> None:
    if name in _patched:
        return
    original = getattr(owner, attribute)
    _patched[name] = (owner, attribute, original)
    setattr(owner, attribute, functools.wraps(original)(wrapper_of(original)))


def _patch_lightning() -> None:
    try:
        from lightning.pytorch import Trainer
    except ImportError:
        return

    def wrapper_of(original):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            original(self, *args, **kwargs)
            settings = _settings
            if settings is None or kwargs.get("logger") is False:
                return
            from kivrel.lightning import KivrelLogger

            if not any(isinstance(logger, KivrelLogger) for logger in self.loggers):
                # Beside the loggers the fit has (Lightning's default one too).
                self.loggers = [*self.loggers, _logger(KivrelLogger, settings)]
        return __init__

    _replace("lightning", Trainer, "__init__", wrapper_of)


def _patch_transformers() -> None:
    try:
        from transformers import Trainer
    except ImportError:
        return

    def wrapper_of(original):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            original(self, *args, **kwargs)
            settings = _settings
            if settings is None:
                return
            from kivrel.transformers import KivrelCallback

            handler = self.callback_handler
            for callback in list(handler.callbacks):
                if type(callback).__name__ == "MLflowCallback":  # the same run, logged twice otherwise
                    handler.remove_callback(callback)
            if not any(isinstance(callback, KivrelCallback) for callback in handler.callbacks):
                handler.add_callback(_logger(KivrelCallback, settings))
        return __init__

    _replace("transformers", Trainer, "__init__", wrapper_of)


def _patch_keras() -> None:
    try:
        import keras
    except ImportError:
        return

    def wrapper_of(original):
        def fit(self, *args: Any, **kwargs: Any) -> Any:
            settings = _settings
            if settings is not None:
                from kivrel.keras import KivrelCallback

                callbacks = list(kwargs.get("callbacks") or [])
                if not any(isinstance(callback, KivrelCallback) for callback in callbacks):
                    callbacks.append(_logger(KivrelCallback, settings))
                    kwargs["callbacks"] = callbacks
            return original(self, *args, **kwargs)
        return fit

    _replace("keras", keras.Model, "fit", wrapper_of)


_PATCHES = {"lightning.pytorch": _patch_lightning, "transformers": _patch_transformers, "keras": _patch_keras}


class _PatchOnImport(importlib.abc.MetaPathFinder):
    """Patches a framework as its top module finishes importing."""

    def find_spec(self, fullname: str, path: Any, target: Any = None) -> Any:
        if fullname not in _PATCHES or _settings is None:
            return None
        sys.meta_path.remove(self)  # find the real module, without this finder
        try:
            found = importlib.util.find_spec(fullname)
        finally:
            sys.meta_path.insert(0, self)
        if found is None or found.loader is None:
            return found
        loader = found.loader
        original_exec = loader.exec_module

        def exec_module(module: Any) -> None:
            original_exec(module)
            if _settings is not None:
                _PATCHES[fullname]()

        loader.exec_module = exec_module
        return found

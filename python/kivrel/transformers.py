"""A Hugging Face `transformers` callback that writes the Trainer's run with
kivrel:

    from kivrel.transformers import KivrelCallback

    trainer = Trainer(model, args, train_dataset=data, callbacks=[KivrelCallback("mlruns", "bert-finetune")])

The training arguments (and the model's config) become params, nested ones
as "a/b"; every numeric value of the Trainer's logs is a metric at
`state.global_step`; the run ends FINISHED when training ends. Training that
raises ends the run when the program ends: FAILED, or KILLED on Ctrl-C.
Only the main process (`state.is_world_process_zero`) writes. Needs the
extra: pip install "kivrel_cpp[transformers]"."""

from typing import Any

from transformers import TrainerCallback

import kivrel
from kivrel._flatten import flat_params

__all__ = ["KivrelCallback"]


class KivrelCallback(TrainerCallback):
    def __init__(self, logging_dir: str = "mlruns", experiment_name: str = "transformers", run_name: str | None = None,
                 *, run: kivrel.Run | None = None):
        """Opens its run when training begins (named after the arguments'
        run_name unless `run_name` is given); or logs into `run`, which it
        then leaves to its owner to end."""
        self._logging_dir = str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self.run = run
        self._owns_run = run is None

    def on_train_begin(self, args, state, control, model=None, **kwargs: Any):
        if not state.is_world_process_zero:
            return
        if self.run is None:
            name = self._run_name if self._run_name is not None else (args.run_name or "")
            self.run = kivrel.start_run(self._logging_dir, self._experiment_name, name)
        params = args.to_dict()
        config = getattr(model, "config", None)
        if config is not None and hasattr(config, "to_dict"):
            params = {**config.to_dict(), **params}
        self.run.log_params(flat_params(params))

    def on_log(self, args, state, control, logs: dict[str, Any] | None = None, **kwargs: Any):
        if not state.is_world_process_zero or self.run is None or not logs:
            return
        numbers = {key: value for key, value in logs.items() if _is_number(value)}
        self.run.log_metrics(numbers, step=state.global_step)

    def on_train_end(self, args, state, control, **kwargs: Any):
        if state.is_world_process_zero and self._owns_run and self.run is not None:
            self.run.end("FINISHED")


def _is_number(value: Any) -> bool:
    """A number, or a tensor of one element, as the Trainer's logs hold them."""
    if isinstance(value, bool | int | float):
        return True
    numel = getattr(value, "numel", None)
    return callable(numel) and numel() == 1

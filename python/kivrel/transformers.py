"""A Hugging Face `transformers` callback that writes the Trainer's run with
kivrel:

    from kivrel.transformers import KivrelCallback

    trainer = Trainer(model, args, train_dataset=data, callbacks=[KivrelCallback("mlruns", "bert-finetune")])

The training arguments (and the model's config) become params, nested ones
as "a/b"; every numeric value of the Trainer's logs is a metric at
`state.global_step`; the run ends FINISHED when training ends. Training that
raises ends the run when the program ends: FAILED, or KILLED on Ctrl-C or
SIGTERM. Only the main process (`state.is_world_process_zero`) writes;
inside a job (Slurm, torchrun, ...) the run is the job's
(kivrel.job_run_id()), so that a requeued job goes on in it. With
log_model=True the final model goes to the run's artifacts under model/ as
an MLflow Model (mlflow.transformers' pipeline of the model with the
tokenizer or processor the Trainer holds; plain save_pretrained files with a
warning where MLflow is missing), and the Trainer's state as
trainer_state.json. Synced with its artifacts, it registers in MLflow
(register_model("runs:/<run id>/model", name)) and loads with
mlflow.pyfunc.load_model.

Training resumed from a checkpoint (`train(resume_from_checkpoint=...)`)
goes on from the checkpoint's global step: what an earlier attempt logged
after it leaves the run's series (kivrel.start_run's resume_step), so that
each step is there once. Evaluation and saving are pauses of the run
(Run.paused): a watch never takes them for a stall. Needs the extra: pip install "kivrel_cpp[transformers]"."""

import tempfile
import warnings
from pathlib import Path
from typing import Any, Literal

from transformers import TrainerCallback

import kivrel
from kivrel._flatten import flat_params
from kivrel._models import log_model, mlflow_model_of, pinned

__all__ = ["KivrelCallback"]


class KivrelCallback(TrainerCallback):
    def __init__(self, logging_dir: str | None = None, experiment_name: str = "transformers",
                 run_name: str | None = None, *, run: kivrel.Run | None = None, run_id: str | None = None,
                 log_model: bool = False, log_system_metrics: bool = False,
                 log_checkpoints: bool | Literal["reference"] = False):
        """Opens its run when training begins (named after the arguments'
        run_name unless `run_name` is given); or logs into `run`, which it
        then leaves to its owner to end. `log_checkpoints`: each checkpoint
        folder the Trainer saves, as checkpoints/checkpoint-<step>: copied
        (True), or logged by reference ("reference": it stays where the
        Trainer wrote it, no byte copied; kivrel-sync hashes it)."""
        self._logging_dir = None if logging_dir is None else str(logging_dir)
        self._experiment_name = experiment_name
        self._run_name = run_name
        self.run = run
        self._owns_run = run is None
        self._run_id = run_id
        self._log_model = log_model
        self._log_system_metrics = log_system_metrics
        if log_checkpoints not in (False, True, "reference"):
            raise ValueError(f"log_checkpoints is False, True or \"reference\", not {log_checkpoints!r}")
        self._log_checkpoints = log_checkpoints
        self._paused = False

    def on_train_begin(self, args, state, control, model=None, **kwargs: Any):
        if not state.is_world_process_zero:
            return
        reported = args.report_to if isinstance(args.report_to, list | tuple) else [args.report_to]
        if "mlflow" in reported or "all" in reported:
            # transformers 4 reports to every integration installed unless told
            # otherwise, and MLflow comes with kivrel-sync.
            warnings.warn("kivrel: the Trainer's own MLflowCallback logs this training as well (report_to holds "
                          f"{args.report_to!r}): pass report_to=\"none\" (or leave \"mlflow\" out) so that each "
                          "run is logged once", stacklevel=2)
        if self.run is None or (self._owns_run and self.run.status != "RUNNING"):
            name = self._run_name if self._run_name is not None else (args.run_name or "")
            # The Trainer has restored its state from the checkpoint it
            # resumes from by now: a fresh training starts at step 0, and
            # the checkpoint's own step was logged before it was saved.
            resumed = state.global_step if state.global_step > 0 else None
            self.run = kivrel.start_run(self._logging_dir, self._experiment_name, name,
                                        run_id=self._run_id or kivrel.job_run_id(), rank=0,
                                        log_system_metrics=self._log_system_metrics, resume_step=resumed)
        params = args.to_dict()
        config = getattr(model, "config", None)
        if config is not None and hasattr(config, "to_dict"):
            params = {**config.to_dict(), **params}
        for key, value in flat_params(params).items():
            try:
                self.run.log_param(key, value)
            except ValueError:
                pass  # a requeued job's resumed training: the first attempt's params stand

    def on_log(self, args, state, control, logs: dict[str, Any] | None = None, **kwargs: Any):
        if not state.is_world_process_zero or self.run is None or not logs:
            return
        numbers = {key: value for key, value in logs.items() if _is_number(value)}
        self.run.log_metrics(numbers, step=state.global_step)

    def on_step_end(self, args, state, control, **kwargs: Any):
        # An evaluation or a save that follows a step is no stall, however
        # long it takes; it ends as the next step or epoch begins.
        if (control.should_evaluate or control.should_save) and state.is_world_process_zero and self.run is not None \
                and not self._paused:
            self._paused = True
            self.run.pause()

    on_epoch_end = on_step_end

    def on_save(self, args, state, control, **kwargs: Any):
        if not self._log_checkpoints or not state.is_world_process_zero or self.run is None:
            return
        name = f"checkpoint-{state.global_step}"
        folder = Path(args.output_dir) / name
        if folder.is_dir():
            self.run.log_artifacts(folder, f"checkpoints/{name}", reference=self._log_checkpoints == "reference")

    def on_step_begin(self, args, state, control, **kwargs: Any):
        self._resume()

    on_epoch_begin = on_step_begin

    def _resume(self) -> None:
        if self._paused:
            self._paused = False
            self.run.resume()

    def on_train_end(self, args, state, control, model=None, **kwargs: Any):
        if not state.is_world_process_zero or self.run is None:
            return
        self._resume()
        if self._log_model:
            self._log_final(state, model, kwargs.get("processing_class") or kwargs.get("tokenizer"))
        if self._owns_run:
            self.run.end("FINISHED")

    def _log_final(self, state, model, processor) -> None:
        if model is not None and hasattr(model, "save_pretrained"):
            log_final_model(self.run, model, processor)
        with tempfile.TemporaryDirectory() as folder:
            state_file = Path(folder) / "trainer_state.json"
            state.save_to_json(str(state_file))
            self.run.log_artifact(state_file)


# The pipeline task of a model, by its class's head: MLflow's own guess asks
# the hub for the task of the model it started from (distilbert's is
# fill-mask, whatever head the training put on it).
_TASKS = {"ForSequenceClassification": "text-classification", "ForTokenClassification": "token-classification",
          "ForQuestionAnswering": "question-answering", "ForCausalLM": "text-generation",
          "ForMaskedLM": "fill-mask", "ForConditionalGeneration": "text2text-generation",
          "ForSeq2SeqLM": "text2text-generation", "ForImageClassification": "image-classification",
          "ForSpeechSeq2Seq": "automatic-speech-recognition"}


def task_of(model: Any) -> str | None:
    name = type(model).__name__
    return next((task for head, task in _TASKS.items() if name.endswith(head)), None)


def log_final_model(run: kivrel.Run, model: Any, processor: Any, artifact_path: str = "model") -> bool:
    """The trained model (with its tokenizer or processor) as an MLflow
    Model of the transformers flavor, else save_pretrained's files."""

    def as_mlflow_model(path: str) -> None:
        import mlflow.transformers

        import transformers

        parts, combined = {"model": model}, None
        if isinstance(processor, transformers.PreTrainedTokenizerBase):
            parts["tokenizer"] = processor
        elif isinstance(processor, transformers.ProcessorMixin):  # a multimodal one: MLflow takes it apart
            combined = processor
        elif processor is not None:
            kind = "image_processor" if "ImageProcessor" in type(processor).__name__ else "feature_extractor"
            parts[kind] = processor
        mlflow.transformers.save_model(parts, path, processor=combined, task=task_of(model),
                                       pip_requirements=pinned("transformers", "torch", "accelerate"),
                                       mlflow_model=mlflow_model_of(run, artifact_path))

    def as_plain_files(path: str) -> None:
        model.save_pretrained(path)
        if processor is not None and hasattr(processor, "save_pretrained"):
            processor.save_pretrained(path)

    return log_model(run, artifact_path, "the final model", as_mlflow_model, as_plain_files)


def _is_number(value: Any) -> bool:
    """A number, or a tensor of one element, as the Trainer's logs hold them."""
    if isinstance(value, bool | int | float):
        return True
    numel = getattr(value, "numel", None)
    return callable(numel) and numel() == 1

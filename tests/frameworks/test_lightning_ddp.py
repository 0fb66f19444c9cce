"""Lightning across processes: two ranks on the CPU (gloo), started by each
of Lightning's ddp and ddp_spawn and by torchrun, give one run holding rank
0's metrics; a rank that raises leaves that run FAILED, naming the rank; the
logger's name and version are what Lightning's MLflow logger gives, and
reading them after the fit opens no run."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("lightning")
pytest.importorskip("torch")

import yaml  # noqa: E402

TRAIN = '''
import os, sys
import lightning, torch
from kivrel.lightning import KivrelLogger

store, strategy, failing_rank = sys.argv[1], sys.argv[2], int(sys.argv[3])


class Regression(lightning.LightningModule):
    def __init__(self):
        super().__init__()
        self.net = torch.nn.Linear(3, 1)

    def training_step(self, batch, batch_idx):
        if self.global_rank == failing_rank and batch_idx == 2:
            raise RuntimeError(f"rank {self.global_rank} diverged")
        self.log("seen_by_rank", float(self.global_rank))
        x, y = batch
        loss = torch.nn.functional.mse_loss(self.net(x), y)
        self.log("train/loss", loss)
        return loss

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.05)


def data():
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(32, 3, generator=generator)
    return torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, x.sum(dim=1, keepdim=True)), batch_size=4)


if __name__ == "__main__":
    logger = KivrelLogger(store, "ddp", "two ranks")
    trainer = lightning.Trainer(accelerator="cpu", devices=2, strategy=strategy, max_epochs=1, logger=logger,
                                log_every_n_steps=1, enable_progress_bar=False, enable_model_summary=False,
                                enable_checkpointing=False)
    trainer.fit(Regression(), data())
    # After the fit, in the launching process: what Lightning's MLflow logger gives, opening nothing.
    # One write of the whole line: the ranks share the pipe, and print()'s
    # text and its line feed are two writes, which another rank's line can
    # come between.
    os.write(1, f"rank {trainer.global_rank}: name {logger.name} version {logger.version}\\n".encode())
    # The process group goes before the interpreter does, as PyTorch asks:
    # gloo's threads, left to the end of the process, can be destroyed while
    # joinable, and std::terminate aborts the rank (torch's, not the run's).
    if torch.distributed.is_available() and torch.distributed.is_initialized():
        torch.distributed.destroy_process_group()
'''


def train(tmp_path: Path, store: Path, launcher: str, failing_rank: int) -> subprocess.CompletedProcess:
    script = tmp_path / "train.py"
    script.write_text(TRAIN)
    if launcher == "torchrun":
        command = [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc-per-node", "2",
                   str(script), str(store), "ddp", str(failing_rank)]
    else:
        command = [sys.executable, str(script), str(store), launcher, str(failing_rank)]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KIVREL_RUN_ID", "SLURM_", "RANK", "LOCAL_RANK"))}
    return subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1800)


def runs(store: Path) -> list[Path]:
    return sorted(p.parent for p in store.glob("*/*/meta.yaml"))


@pytest.mark.parametrize("launcher", ["ddp", "ddp_spawn", "torchrun"])
def test_two_ranks_give_one_run_with_rank_0s_metrics(tmp_path: Path, store: Path, launcher: str):
    result = train(tmp_path, store, launcher, failing_rank=-1)
    assert result.returncode == 0, result.stderr[-3000:]
    (run,) = runs(store)
    meta = yaml.safe_load((run / "meta.yaml").read_text())
    assert meta["status"] == 3 and meta["run_name"] == "two ranks"
    values = [float(line.split()[1]) for line in (run / "metrics" / "seen_by_rank").read_text().splitlines()]
    assert values and set(values) == {0.0}  # rank 0's alone
    shown = [line for line in result.stdout.splitlines() if line.startswith("rank ")]
    assert f"rank 0: name {run.parent.name} version {run.name}" in shown
    assert all(line == "rank 1: name None version None" for line in shown if line.startswith("rank 1"))


@pytest.mark.parametrize("launcher", ["ddp", "ddp_spawn", "torchrun"])
def test_a_rank_that_raises_leaves_the_run_failed_naming_it(tmp_path: Path, store: Path, launcher: str):
    result = train(tmp_path, store, launcher, failing_rank=1)
    assert result.returncode != 0
    (run,) = runs(store)
    assert yaml.safe_load((run / "meta.yaml").read_text())["status"] == 4
    assert (run / "tags" / "kivrel.failed_rank").read_text() == "1"

"""The record a run's sync keeps in the target within every limit of a
tracking server, however many files the run has: past 15,000 metric files
the offsets need more tags than one log-batch request takes (100), and a
run of thousands of artifacts would have its whole record rewritten
after each. Every write stays within the limits, the run arrives whole,
and a later sync sends only the tags of what changed."""

import re
import time
from pathlib import Path

import pytest
from mlflow import MlflowClient

import kivrel
from kivrel_cpp import LocalLogger

from proxy import Proxy
from sync_helpers import figures, settle, sync, unique

pytestmark = pytest.mark.end_to_end


def log_batches(proxy: Proxy) -> list[bytes]:
    return [head for head in proxy.heads if b"runs/log-batch" in head.split(b"\r\n", 1)[0]]


def test_a_run_of_15000_metric_files_arrives_whole_within_the_servers_limits(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("many files")
    logger = LocalLogger(str(store), name, "wide", "s")
    keys = [f"layer_{i:05d}.grad_norm" for i in range(15_000)]
    for key in keys:
        logger.log_metric(key, 1.0, 0)
    settle(store)
    proxy = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    try:
        through = f"http://127.0.0.1:{proxy.port}"
        first = sync(store, "--to", through)
        assert first.returncode == 0, first.stdout + first.stderr
        assert figures(first.stdout)["samples"] == len(keys)
        client = MlflowClient(tracking_uri=mlflow_server)
        (run,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
        assert len(run.data.metrics) == len(keys)
        record = [key for key in run.data.tags if key.startswith("kivrel.sync.offsets")]
        assert len(record) > 100 and all(len(run.data.tags[key]) <= 8_000 for key in record)

        logger.log_metric(keys[7], 0.5, 1)  # one file grows
        settle(store, seconds_ago=30)
        proxy.heads.clear()
        started = time.monotonic()
        second = sync(store, "--to", through)
        assert second.returncode == 0, second.stdout + second.stderr
        assert figures(second.stdout)["samples"] == 1
        # One request with the sample and the one tag of the record that holds its offset.
        (batch,) = log_batches(proxy)
        assert int(re.search(rb"Content-Length: (\d+)", batch)[1]) < 10_000, time.monotonic() - started
    finally:
        proxy.close()
    history = client.get_metric_history(run.info.run_id, keys[7])
    assert sorted((m.step, m.value) for m in history) == [(0, 1.0), (1, 0.5)]


def test_the_record_of_many_artifacts_grows_with_what_was_sent(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", unique("many artifacts")
    files = 250
    with kivrel.start_run(store, name, "shards") as run:
        for i in range(files):
            (Path(run.artifact_dir) / f"shard-{i:04d}.json").write_text(f'{{"shard": {i}}}\n')
    settle(store)
    proxy = Proxy(int(mlflow_server.rsplit(":", 1)[1]))
    try:
        result = sync(store, "--to", f"http://127.0.0.1:{proxy.port}")
        assert result.returncode == 0, result.stdout + result.stderr
        batches = log_batches(proxy)
        sent = sum(int(re.search(rb"Content-Length: (\d+)", b)[1]) for b in batches)
    finally:
        proxy.close()
    client = MlflowClient(tracking_uri=mlflow_server)
    (synced,) = client.search_runs([client.get_experiment_by_name(name).experiment_id])
    record = sum(len(value) for key, value in synced.data.tags.items() if key.startswith("kivrel.sync.artifacts"))
    # Written in batches of files, each write with its changed tags alone: a
    # few requests, and the record's bytes sent a few times at most (whole
    # after each file, they were files / 2 times the record).
    assert len(batches) <= files // 10, len(batches)
    assert sent < 4 * record, (sent, record)
    assert len(client.list_artifacts(synced.info.run_id)) == files
    again = sync(store, "--to", mlflow_server)
    assert again.returncode == 0 and figures(again.stdout)["writes"] == 0, again.stdout

"""A synced run in MLflow's own UI, in a real browser: Debian's chromium,
headless, driven by Playwright with the system browser. Its params, its
loss chart, and its artifacts listed, previewed and downloaded."""

import contextlib
import os
import shutil
import uuid
from pathlib import Path

import pytest
from mlflow import MlflowClient

from kivrel_cpp import LocalLogger

from sync_helpers import sync

pytestmark = pytest.mark.end_to_end


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    pytest.fail("chromium is not installed: apt-get install chromium (scripts/run-tests does)")


@contextlib.contextmanager
def browser_page():
    """A page of headless chromium, closed also when the test fails."""
    from playwright.sync_api import sync_playwright

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium(), headless=True, args=["--no-sandbox"])
        try:
            yield browser.new_page(viewport={"width": 1400, "height": 1000})
        finally:
            browser.close()


def synced_run_page(store: Path, name: str, mlflow_server: str) -> tuple[str, str]:
    """Syncs the store; the run's page in MLflow's UI, and its target id."""
    result = sync(store, "--to", mlflow_server)
    assert result.returncode == 0, result.stderr
    client = MlflowClient(tracking_uri=mlflow_server)
    experiment = client.get_experiment_by_name(name)
    (run,) = client.search_runs([experiment.experiment_id])
    return f"{mlflow_server}/#/experiments/{experiment.experiment_id}/runs/{run.info.run_id}", run.info.run_id


def test_a_synced_run_shows_its_params_and_its_loss_chart(tmp_path: Path, mlflow_server: str):
    store, name = tmp_path / "mlruns", f"ui {uuid.uuid4().hex[:8]}"
    logger = LocalLogger(str(store), name, "resnet-lr-0.05", "train.py")
    logger.log_param("learning_rate", "0.05")
    logger.log_param("optimizer", "sgd-momentum")
    for step in range(200):
        logger.log_metric("loss", 2.0 * 0.98 ** step + 0.05, step)
    page_url, _ = synced_run_page(store, name, mlflow_server)
    with browser_page() as page:
        page.goto(page_url, wait_until="load")
        page.get_by_text("sgd-momentum").first.wait_for(timeout=60_000)
        text = page.inner_text("body")
        for expected in ("resnet-lr-0.05", "learning_rate", "0.05", "optimizer", "sgd-momentum", "loss"):
            assert expected in text, expected

        # The metric's chart, on the run's model-metrics tab.
        # MLflow 3.18 opens in its GenAI view unless asked for the training one.
        page.goto(f"{page_url}/model-metrics?workflowType=machine_learning", wait_until="load")
        chart = page.locator(".js-plotly-plot, canvas, svg.main-svg").first
        chart.wait_for(timeout=60_000)
        page.get_by_text("loss").first.wait_for(timeout=60_000)
        assert chart.bounding_box()["width"] > 100
        shot = Path(os.environ.get("KIVREL_UI_SCREENSHOT") or tmp_path / "run-chart.png")
        page.screenshot(path=str(shot), full_page=False)


def test_a_synced_runs_artifacts_are_listed_shown_and_downloaded(tmp_path: Path, mlflow_server: str):
    import kivrel

    store, name = tmp_path / "mlruns", f"ui artifacts {uuid.uuid4().hex[:8]}"
    with kivrel.start_run(store, name, "with files") as run:
        run.log_text("lr: 0.05\nepochs: 3\n", "configs/train.yaml")
        run.log_dict({"classes": ["cat", "dog"]}, "labels.json")
    page_url, run_id = synced_run_page(store, name, mlflow_server)
    with browser_page() as page:
        page.goto(f"{page_url}/artifacts?workflowType=machine_learning", wait_until="load")
        page.get_by_text("labels.json").first.wait_for(timeout=60_000)
        page.get_by_text("configs").first.wait_for(timeout=60_000)
        page.get_by_text("labels.json").first.click()
        page.get_by_text('"cat"').first.wait_for(timeout=60_000)  # the file's preview
        # Downloaded from the server, in the browser's session: the store's bytes.
        fetched = page.request.get(f"{mlflow_server}/get-artifact?path=labels.json&run_uuid={run_id}")
        assert fetched.ok, fetched.status
        assert fetched.body() == (Path(run.artifact_dir) / "labels.json").read_bytes()

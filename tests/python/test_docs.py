"""The README and the pages it links to, as a newcomer meets them: every
link leads somewhere that exists, and the README's Python example runs and
logs a run that MLflow reads."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page: Path) -> set[str]:
    """GitHub's anchors of a page's headings."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", page.read_text(), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_every_link_leads_somewhere(page: Path):
    for target in LINK.findall(page.read_text()):
        if target.startswith(("http://", "https://")):
            continue
        path, _, anchor = target.partition("#")
        destination = (page.parent / path).resolve() if path else page
        assert destination.exists(), f"{page.name}: {target}"
        if anchor:
            assert anchor in anchors(destination), f"{page.name}: {target}"


def test_every_page_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text()
    for page in PAGES[1:]:
        assert f"docs/{page.name}" in readme, page.name


@pytest.mark.mlflow
def test_the_readme_example_logs_a_run_mlflow_reads(tmp_path: Path, mlflow_file_store: None):
    readme = (ROOT / "README.md").read_text()
    (example,) = [block for block in re.findall(r"```python\n(.*?)```", readme, re.S) if "start_run" in block]
    result = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    from mlflow import MlflowClient

    client = MlflowClient(tracking_uri=(tmp_path / "mlruns").as_uri())
    (experiment,) = client.search_experiments()
    (run,) = client.search_runs([experiment.experiment_id])
    assert (experiment.name, run.info.run_name, run.info.status) == ("resnet50", "lr-0.1", "FINISHED")
    assert run.info.run_id in result.stdout
    assert len(client.get_metric_history(run.info.run_id, "train/loss")) == 100


# The folders whose modules docs/design.md lays out, one concept a file.
LAID_OUT = {"store": "*.cpp", "logger": "*.cpp", "logger/life": "*.cpp", "python": "*.[ch]pp",
            "sync/kivrel_sync": "*.py", "sync/kivrel_sync/targets": "*.py", "python/kivrel/mlflow": "*.py"}


@pytest.mark.parametrize("folder", LAID_OUT)
def test_the_design_notes_name_every_module(folder: str):
    text = (ROOT / "docs" / "design.md").read_text()
    named = set(re.findall(r"`([\w./]+)`", text))
    missing = []
    for path in sorted((ROOT / folder).glob(LAID_OUT[folder])):
        stem = path.stem if path.suffix == ".py" or folder != "python" else path.name
        if path.stem in ("__init__", "__main__"):
            continue
        last = folder.split("/")[-1]
        if not ({stem, path.name, path.stem, f"{last}/{path.stem}", f"{last}/{path.name}"} & named):
            missing.append(path.name)
    assert not missing, f"docs/design.md's layout names none of {missing} in {folder}/"


def test_the_python_versions_the_readme_claims_are_the_ones_built():
    """The wheels are built for the CPythons scripts/lib/common.sh lists:
    the README and docs say those, and kivrel_cpp's alone."""
    common = (ROOT / "scripts" / "lib" / "common.sh").read_text()
    versions = re.search(r"python_versions=\(([^)]*)\)", common)[1].split()
    readme = (ROOT / "README.md").read_text()
    claimed = re.search(r"CPython\s+(3\.\d+)\s+to\s+(3\.\d+)", readme)
    assert claimed and [claimed[1], claimed[2]] == [versions[0], versions[-1]], \
        f"the README claims CPython {claimed and claimed.groups()}; the wheels are built for {versions}"


def layout_patterns() -> list[re.Pattern]:
    """The paths docs/file-format.md lays out in its listings, each a
    pattern of a run's (or a store's) files."""
    text = (ROOT / "docs" / "file-format.md").read_text()
    patterns = []
    for block in re.findall(r"```\n(.*?)```", text, re.DOTALL):
        for line in block.splitlines():
            if not line or line[0].isspace():
                continue
            path = line.split("  ")[0].strip().removeprefix("mlruns/<experiment id>/<run id>/")
            # A placeholder (<key>, <attempt>) stands for any name, a key's folders included.
            regex = ".+".join(re.escape(part) for part in re.split(r"<[^>]*>", path))
            patterns.append(re.compile(regex + ".*" if path.endswith("/") else regex))
    return patterns


def test_file_format_lays_out_every_file_a_run_holds(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    import kivrel

    store = tmp_path / "mlruns"
    job = "0123456789abcdef0123456789abcdef"
    (tmp_path / "model.bin").write_bytes(b"weights")
    first = kivrel.start_run(store, "layout", "everything", run_id=job, rank_series=True)
    first.log_params({"lr": 0.1, "optimizer/name": "sgd"})
    first.set_tag("team", "vision")
    first.log_metrics({"loss": 0.5, "train/acc": 0.9}, step=3)
    first.log_metric("system/cpu_utilization_percentage", 12.0)
    first.log_artifact(tmp_path / "model.bin", "checkpoints")
    other = kivrel.start_run(store, "layout", run_id=job, rank=1, rank_series=True)
    other.log_metric("loss", 0.6, step=3)
    other.end("FAILED")
    first.end("KILLED")
    again = kivrel.start_run(store, "layout", run_id=job, resume_step=1, rank_series=True)
    again.log_metric("loss", 0.4, step=2)
    patterns = layout_patterns()
    run_dir = Path(again.run_dir)
    unlaid = [str(path.relative_to(run_dir)) for path in sorted(run_dir.rglob("*"))
              if path.is_file() and not any(p.fullmatch(str(path.relative_to(run_dir))) for p in patterns)]
    again.end()
    assert not unlaid, f"docs/file-format.md lays out none of {unlaid}"

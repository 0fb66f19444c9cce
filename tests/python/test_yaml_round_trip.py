"""meta.yaml values against a real YAML reader and writer: whatever text we
write reads back as that text, and whatever PyYAML writes as a name, the
listing reads as PyYAML does."""

from pathlib import Path

import pytest
import yaml
from hypothesis import example, given, settings
from hypothesis import strategies as st

from kivrel_cpp import LocalLogger, get_experiments

from store_tree import experiment_dirs, only_run, write_experiment

EXPERIMENT_KEYS = {"artifact_location", "creation_time", "experiment_id", "last_update_time", "lifecycle_stage", "name"}

# Texts that stress YAML: its indicators, resolvable words and numbers, line
# breaks and other controls, next to anything else hypothesis finds.
yaml_words = st.sampled_from(
    ["", "123", "-1", "0x1F", "0o17", "1e3", ".inf", ".NaN", "190:20:30", "2024-01-01", "2001-12-14 21:59:43.10 -5",
     "true", "Yes", "off", "y", "~", "null", "<<", "=", "a: b", "x #y", "end:", "- item", "'q'", '"dq"', "[a]",
     "{a: 1}", "&a", "*a", "!tag", "|", ">", "%", "@", "`", " lead", "trail ", "two\nlines", "tab\tx", "cr\r",
     "\x85", "\u2028", "\ufeffbom", "\x00", "x\nlifecycle_stage: deleted", "---", "...", "# c", "?", ":"]
)
texts = st.one_of(yaml_words, st.text(), st.text(alphabet=st.characters(codec="ascii")), st.lists(yaml_words).map(" ".join))


def loaded(path: Path) -> dict:
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=yaml.SafeLoader)


@settings(max_examples=400, deadline=None)
@given(name=texts)
@example(name="demo")
@example(name="resnet50-baseline_v1.2")
def test_names_we_write_read_back_exactly(tmp_path_factory: pytest.TempPathFactory, name: str):
    store = tmp_path_factory.mktemp("store")
    LocalLogger(str(store), name, name, "s")
    (experiment,) = experiment_dirs(store)
    experiment_meta = loaded(experiment / "meta.yaml")
    assert set(experiment_meta) == EXPERIMENT_KEYS
    assert experiment_meta["name"] == name
    assert experiment_meta["experiment_id"] == experiment.name
    assert experiment_meta["artifact_location"] == f"mlflow-artifacts:/{experiment.name}"
    run = only_run(store)
    run_meta = loaded(run / "meta.yaml")
    assert len(run_meta) == 15
    assert run_meta["run_name"] == name
    assert run_meta["run_id"] == run_meta["run_uuid"] == run.name
    assert get_experiments(str(store)) == {experiment.name: name}


@pytest.mark.parametrize(
    ("name", "line"),
    [
        ("demo", "name: demo\n"),
        ("My Experiment 2", "name: My Experiment 2\n"),
        ("resnet50-baseline_v1.2", "name: resnet50-baseline_v1.2\n"),
        ("a: b", "name: 'a: b'\n"),
        ("123", "name: '123'\n"),
        ("", "name: ''\n"),
        ("it's: x", "name: 'it''s: x'\n"),
        ("x\nlifecycle_stage: deleted", 'name: "x\\nlifecycle_stage: deleted"\n'),
    ],
)
def test_the_name_line_is_plain_unless_yaml_would_misread_it(store: Path, name: str, line: str):
    LocalLogger(str(store), name, "run", "s")
    (experiment,) = experiment_dirs(store)
    assert (experiment / "meta.yaml").read_text().endswith(line)


@pytest.mark.parametrize("experiment_id", ["123", "it's", "a: b", "true", "-x"])
def test_ids_read_back_exactly(store: Path, experiment_id: str):
    # Ids of experiments that another tool made: our run's meta.yaml must
    # still name the experiment it lives in.
    write_experiment(store, experiment_id, "name: theirs\n")
    LocalLogger(str(store), "theirs", "run", "s")
    run_meta = loaded(only_run(store) / "meta.yaml")
    assert run_meta["experiment_id"] == experiment_id
    assert run_meta["artifact_uri"] == f"mlflow-artifacts:/{experiment_id}/{only_run(store).name}/artifacts"


def dumpers():
    yield pytest.param(yaml.SafeDumper, id="SafeDumper")
    if hasattr(yaml, "CSafeDumper"):
        yield pytest.param(yaml.CSafeDumper, id="CSafeDumper")


@pytest.mark.parametrize("dumper", list(dumpers()))
@pytest.mark.parametrize("allow_unicode", [True, False], ids=["unicode", "ascii"])
@settings(max_examples=300, deadline=None)
@given(name=st.one_of(texts, st.lists(st.text(min_size=1, max_size=12), min_size=8, max_size=30).map(" ".join)))
def test_names_pyyaml_writes_are_listed_as_pyyaml_reads_them(
    tmp_path_factory: pytest.TempPathFactory, dumper, allow_unicode: bool, name: str
):
    # MLflow writes meta.yaml with PyYAML (sorted keys, wrapped at 80 columns).
    store = tmp_path_factory.mktemp("store")
    document = {"artifact_location": "file:///x/1", "creation_time": 1, "experiment_id": "1",
                "last_update_time": 1, "lifecycle_stage": "active", "name": name}
    text = yaml.dump(document, Dumper=dumper, allow_unicode=allow_unicode, default_flow_style=False, sort_keys=True)
    write_experiment(store, "1", text.encode("utf-8"))
    expected = yaml.safe_load(text)["name"]
    assert get_experiments(str(store)) == {"1": expected}


@pytest.mark.parametrize(
    "text",
    [
        "name: a name long enough that a writer wraps it\n  onto the next line\ntags: []\n",
        "name: 'quoted and\n\n  with an empty line'\n",
        'name: "escaped \\\n  \\ break"\n',
        "name: 'trailing'   \n",
        'name: "\\x41\\u263A\\U0001F600"\n',
    ],
)
def test_hand_written_yaml_forms_are_listed_as_yaml_reads_them(store: Path, text: str):
    write_experiment(store, "e", text)
    assert get_experiments(str(store)) == {"e": yaml.safe_load(text)["name"]}

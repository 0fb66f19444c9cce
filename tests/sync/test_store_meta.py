"""meta.yaml read without PyYAML where its lines are simple: the result is
always PyYAML's own (the reference), or the file is left to PyYAML; and the
schema revision the installed MLflow writes, read from its migrations
without loading them, is Alembic's own."""

import yaml
from hypothesis import given, settings
from hypothesis import strategies as st

from kivrel_sync.meta_yaml import META_FIELDS, _simple_meta

values = st.one_of(
    st.integers(-(2**63), 2**63), st.none(), st.text(max_size=20), st.uuids().map(str), st.uuids().map(lambda u: u.hex),
    st.sampled_from(["run 0", "mlflow-artifacts:/1/2/artifacts", "True", "yes", "Null", "1:30", "2026-12-19", "0123",
                     "a: b", "x #y", "'quoted'", "''", "-1", "1e5", "1.5", ".inf", "~", "é", "trailing ", " leading"]),
)


@settings(max_examples=400, deadline=None)
@given(st.dictionaries(st.sampled_from(sorted(META_FIELDS | {"artifact_uri", "tags", "source_type"})), values,
                       min_size=1))
def test_simple_reading_agrees_with_pyyaml(meta: dict):
    for text in (yaml.safe_dump(meta, default_flow_style=False, allow_unicode=True),
                 "".join(f"{key}: {value}\n" for key, value in meta.items() if value is not None)):
        try:
            reference = yaml.safe_load(text)
        except yaml.YAMLError:
            continue
        if not isinstance(reference, dict):
            continue
        simple = _simple_meta(text)
        if simple is not None:
            assert simple == {k: v for k, v in reference.items() if k in META_FIELDS}, text


def test_the_revision_mlflow_writes_is_alembics():
    from mlflow.store.db.utils import _get_latest_schema_revision

    from kivrel_sync.targets.schema import _known_revision, latest_revision

    assert latest_revision() == _get_latest_schema_revision()
    assert _known_revision("f5a4f2784254")  # MLflow 2.17's
    assert not _known_revision("0123456789ab")


def test_the_librarys_table_of_statuses_is_mlflows():
    """The one table (the C++ library's, read by both Python modules) holds
    MLflow's names and numbers for a run's statuses."""
    from mlflow.entities import RunStatus

    import kivrel._native
    from kivrel_sync import _native as native_scan
    from kivrel_sync.store import ENDED, RUN_STATUS

    table = native_scan.run_statuses()
    assert table == kivrel._native.run_statuses()
    assert {name: code for name, code, _ in table} == {RunStatus.to_string(code): code
                                                       for code in RunStatus.all_status()}
    assert {name for name, _, ended in table if ended} == {RunStatus.to_string(code) for code in RunStatus.all_status()
                                                          if RunStatus.is_terminated(code)} == ENDED
    assert RUN_STATUS == {code: name for name, code, _ in table}
    transitions = native_scan.run_transitions()
    assert all(to == "RUNNING" for _, to, by in transitions if by == "new_attempt")
    assert [(frm, to) for frm, to, by in transitions if by == "reader"] == [("RUNNING", "KILLED")]

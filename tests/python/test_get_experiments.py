"""Listing a store: which directories count, how the name line is read, the
order of the ids, and what the argument may be."""

import os
from pathlib import Path

import pytest

from kivrel_cpp import get_experiments

from store_tree import write_experiment


def meta(name_line: str) -> str:
    return f"artifact_location: x\nexperiment_id: 'x'\nlifecycle_stage: active\n{name_line}"


def test_ids_come_out_in_byte_order(store: Path):
    for experiment_id in ["2", "10", "b", "1", "A", "0", "a"]:
        write_experiment(store, experiment_id, meta(f"name: n{experiment_id}\n"))
    listing = get_experiments(str(store))
    assert list(listing) == ["0", "1", "10", "2", "A", "a", "b"]
    assert listing["10"] == "n10"


@pytest.mark.parametrize("root", ["missing", "missing/deeper", "", "file/below"])
def test_a_root_that_does_not_exist_lists_nothing_and_creates_nothing(tmp_path: Path, root: str):
    (tmp_path / "file").write_text("x")
    before = sorted(tmp_path.rglob("*"))
    path = str(tmp_path / root) if root else ""
    assert get_experiments(path) == {}
    assert sorted(tmp_path.rglob("*")) == before


def test_an_empty_store_lists_nothing(store: Path):
    store.mkdir()
    assert get_experiments(str(store)) == {}


def test_a_root_that_is_a_file_raises_naming_it(tmp_path: Path):
    (tmp_path / "store").write_text("not a directory")
    with pytest.raises(RuntimeError, match="Not a directory") as error:
        get_experiments(str(tmp_path / "store"))
    assert str(tmp_path / "store") in str(error.value)


def test_only_directories_with_a_name_line_are_listed(store: Path):
    write_experiment(store, "good", meta("name: good\n"))
    store.joinpath("meta.yaml").write_text("name: file at the root\n")
    store.joinpath("plain-file").write_text("name: x\n")
    (store / "no-meta").mkdir()
    write_experiment(store, "no-name-line", "artifact_location: x\nlifecycle_stage: active\n")
    write_experiment(store, "empty", "")
    (store / "meta-is-dir" / "meta.yaml").mkdir(parents=True)
    assert get_experiments(str(store)) == {"good": "good"}


@pytest.mark.parametrize(
    ("content", "listed"),
    [
        pytest.param("name: demo\n", "demo", id="plain"),
        pytest.param("name: demo", "demo", id="no-final-line-feed"),
        pytest.param("name: \n", "", id="empty-name"),
        pytest.param("name: first\nname: second\n", "first", id="first-name-line-wins"),
        pytest.param("name:demo\n", None, id="no-space-after-colon"),
        pytest.param(" name: demo\n", None, id="indented"),
        pytest.param("names: demo\n", None, id="other-key"),
        pytest.param("name: a: b c\n", "a: b c", id="plain-rest-of-line"),
        pytest.param("name:  two spaces \n", " two spaces ", id="nothing-trimmed"),
        pytest.param("lifecycle_stage: deleted\r\nname: crlf\r\n", "crlf\r", id="crlf-keeps-cr"),
        pytest.param("name: 'quoted'\n", "quoted", id="single-quoted"),
        pytest.param("name: 'it''s'\n", "it's", id="doubled-quote"),
        pytest.param("name: 'quoted'\r\n", "quoted", id="single-quoted-crlf"),
        pytest.param("name: '123'\n", "123", id="quoted-number"),
        pytest.param("name: ''\n", "", id="quoted-empty"),
        pytest.param('name: "tab\\there \\u00e9"\n', "tab\there é", id="double-quoted-escapes"),
        pytest.param("name: a very long name that\n  was wrapped\n", "a very long name that was wrapped", id="wrapped-plain"),
        pytest.param("name: 'a very long name that\n  was wrapped'\n", "a very long name that was wrapped", id="wrapped-quoted"),
        pytest.param("name: 'unterminated\n", "'unterminated", id="unterminated-quote"),
    ],
)
def test_the_name_line(store: Path, content: str, listed: str | None):
    write_experiment(store, "e", meta(content))
    assert get_experiments(str(store)) == ({} if listed is None else {"e": listed})


def test_experiments_may_share_a_name(store: Path):
    for experiment_id in ["x", "y"]:
        write_experiment(store, experiment_id, meta("name: same\n"))
    assert get_experiments(str(store)) == {"x": "same", "y": "same"}


def test_links_to_experiments_count_and_dangling_links_do_not(store: Path, tmp_path: Path):
    target = write_experiment(tmp_path / "elsewhere", "real", meta("name: linked\n"))
    store.mkdir()
    (store / "link").symlink_to(target)
    (store / "dangling").symlink_to(tmp_path / "nowhere")
    assert get_experiments(str(store)) == {"link": "linked"}


def test_a_link_loop_raises(store: Path):
    store.mkdir()
    (store / "loop").symlink_to(store / "loop")
    with pytest.raises(RuntimeError, match="loop"):
        get_experiments(str(store))


def test_a_trailing_slash_lists_the_same(store: Path):
    write_experiment(store, "e", meta("name: demo\n"))
    assert get_experiments(str(store) + "/") == {"e": "demo"}


def test_bytes_and_bytearray_give_the_same_listing(store: Path):
    write_experiment(store, "e", meta("name: demo\n"))
    expected = get_experiments(str(store))
    assert get_experiments(os.fsencode(store)) == expected
    assert get_experiments(bytearray(os.fsencode(store))) == expected


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda p: get_experiments(logging_dir=p), id="keyword"),
        pytest.param(lambda p: get_experiments(arg0=p), id="keyword-arg0"),
        pytest.param(lambda p: get_experiments(), id="no-argument"),
        pytest.param(lambda p: get_experiments(p, p), id="two-arguments"),
        pytest.param(lambda p: get_experiments(None), id="none"),
        pytest.param(lambda p: get_experiments(Path(p)), id="pathlib"),
        pytest.param(lambda p: get_experiments(3), id="number"),
        pytest.param(lambda p: get_experiments("\udc80"), id="lone-surrogate"),
    ],
)
def test_arguments_that_do_not_fit_raise_type_error(store: Path, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(str(store))


def test_a_path_with_a_nul_byte_is_refused(store: Path):
    with pytest.raises(RuntimeError, match="^Invalid path: "):
        get_experiments(str(store) + "\0/elsewhere")


@pytest.mark.parametrize(
    ("experiment_id", "name_line"),
    [(b"e", b"name: caf\xe9\n"), (b"caf\xe9", b"name: ok\n")],
    ids=["name", "id"],
)
def test_text_that_is_not_utf8_raises_unicode_decode_error(store: Path, experiment_id: bytes, name_line: bytes):
    directory = os.fsencode(store) + b"/" + experiment_id
    os.makedirs(directory)
    with open(directory + b"/meta.yaml", "wb") as f:
        f.write(name_line)
    write_experiment(store, "other", meta("name: fine\n"))
    with pytest.raises(UnicodeDecodeError):
        get_experiments(str(store))

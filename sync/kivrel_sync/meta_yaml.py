"""A meta.yaml of the store, read as outside input: whoever made the store,
no meta.yaml can crash, exhaust or hang the sync. MLflow's and kivrel's
writers lay one out a "key: value" line each, which is read without PyYAML
(it takes a millisecond a file, and a store holds thousands); anything else
goes to PyYAML once it is known to be small and flat:

- at most META_LIMIT bytes (MLflow's are a few hundred);
- no anchors or aliases (a "billion laughs" of nested aliases takes all
  memory once built);
- nested at most META_DEPTH deep (libyaml's composer recurses: a value
  nested 60,000 deep overflows the stack, and the process dies);
- a mapping, whose fields the sync reads are checked before use
  (kivrel_sync.store)."""

import re

import yaml

from kivrel_sync.store_files import read_in, reason_of

try:  # libyaml's parser when PyYAML has it: the same result, faster
    from yaml import CSafeLoader as SafeLoader
except ImportError:  # pragma: no cover
    from yaml import SafeLoader

META_LIMIT = 64 * 1024
# A mapping, a list in it (MLflow's "tags: []"), and one more level of room.
META_DEPTH = 3

# The fields of meta.yaml that the sync reads.
META_FIELDS = {"run_id", "run_name", "start_time", "end_time", "status", "user_id", "lifecycle_stage", "name",
               "creation_time"}
_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
# A plain scalar that every YAML reader takes for this very string: starts
# with a letter, holds no ": " or " #", isn't one of YAML's words.
_PLAIN = re.compile(r"[A-Za-z_][A-Za-z0-9_ .:/@+-]*")
_WORDS = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}
_UUID = re.compile(r"[0-9a-f]{8}(-?[0-9a-f]{4}){3}-?[0-9a-f]{12}")


def _scalar(text: str):
    """The value of a simple scalar, or raises KeyError for one to leave to PyYAML."""
    if _INTEGER.fullmatch(text):
        return int(text)
    if text == "null":
        return None
    if len(text) >= 2 and text[0] == text[-1] == "'" and "'" not in text[1:-1]:
        return text[1:-1]
    if _UUID.fullmatch(text) and not text.isdigit():
        return text
    if _PLAIN.fullmatch(text) and text.lower() not in _WORDS and ": " not in text and not text.endswith((":", " ")):
        return text
    raise KeyError(text)


# YAML breaks lines at \r, NEL, LS and PS too (and folds them in a quoted
# value): a text holding one is left to PyYAML.
_LINES = re.compile("(?:[a-z_]+: [^\n\r\x85\u2028\u2029]*\n)*(?:[a-z_]+: [^\n\r\x85\u2028\u2029]*)?")


def _simple_meta(text: str) -> dict | None:
    """A meta.yaml as MLflow's and kivrel's writers lay it out (one "key:
    value" line each), read without PyYAML; None for anything else, which
    PyYAML reads."""
    if not _LINES.fullmatch(text):
        return None
    meta = {}
    for line in text.split("\n"):
        key, _, value = line.partition(": ")
        if key in META_FIELDS:
            try:
                meta[key] = _scalar(value)
            except KeyError:
                return None
    return meta


def _check_shape(data: bytes) -> None:
    """Raises ValueError for YAML that is nested too deep or holds an anchor
    or an alias: its events are read one at a time (libyaml's parser keeps
    a stack of its own), before anything is built."""
    depth = 0
    for event in yaml.parse(data, Loader=SafeLoader):
        if isinstance(event, yaml.AliasEvent) or getattr(event, "anchor", None) is not None:
            raise ValueError("meta.yaml holds a YAML anchor or alias, which no meta.yaml has; passed over")
        if isinstance(event, (yaml.MappingStartEvent, yaml.SequenceStartEvent)):
            depth += 1
            if depth > META_DEPTH:
                raise ValueError(f"meta.yaml is nested more than {META_DEPTH} deep, which no meta.yaml is; "
                                 "passed over")
        elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
            depth -= 1


def parse_meta(data: bytes) -> dict:
    """The mapping a meta.yaml's bytes hold; raises ValueError with the reason."""
    if len(data) > META_LIMIT:
        raise ValueError(f"meta.yaml is larger than {META_LIMIT // 1024} KiB, which no meta.yaml is; passed over")
    try:
        simple = _simple_meta(data.decode("utf-8"))
    except UnicodeDecodeError:
        simple = None
    if simple is not None:
        return simple
    try:
        _check_shape(data)
        meta = yaml.load(data, Loader=SafeLoader)
    except yaml.YAMLError as error:
        raise ValueError(f"meta.yaml does not parse: {str(error).splitlines()[0]}") from error
    if not isinstance(meta, dict):
        raise ValueError("meta.yaml is not a mapping")
    return meta


def read_meta(path: str, trusted: str) -> dict:
    """The meta.yaml at `path` (no link followed below `trusted`) as a
    mapping; raises ValueError with the reason."""
    try:
        data, _ = read_in(path, trusted, limit=META_LIMIT)
    except OSError as error:
        raise ValueError(reason_of(error)) from error
    return parse_meta(data)


def field_text(meta: dict, key: str, default: str = "") -> str:
    """A field that names something, as text: a number YAML read as one
    (a run named 123) is that text; a list or a mapping is refused."""
    value = meta.get(key)
    if value is None:
        return default
    if isinstance(value, (dict, list)):
        raise ValueError(f"meta.yaml's {key} is not a plain value")
    return value if isinstance(value, str) else str(value)


def field_time(meta: dict, key: str) -> int | None:
    """A time in milliseconds, or None; anything else is refused."""
    value = meta.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(f"meta.yaml's {key} is not a time in milliseconds: {str(value)[:40]!r}")
    try:
        return int(value)
    except ValueError as error:
        raise ValueError(f"meta.yaml's {key} is not a time in milliseconds: {value[:40]!r}") from error

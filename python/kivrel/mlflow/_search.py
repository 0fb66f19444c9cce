"""search_runs' filter and order, in MLflow's grammar: clauses joined by AND,
each "<entity>.<key> <comparator> <value>" (metrics, params, tags,
attributes; the singular too; a key in backquotes or double quotes), the
values quoted strings, numbers, or a parenthesised list for IN; order_by
"<entity>.<key> [ASC|DESC]". What the grammar refuses is a ValueError that
says where."""

import math
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from kivrel.mlflow.entities import Run

_ENTITIES = {"metric": "metrics", "metrics": "metrics", "param": "params", "params": "params", "tag": "tags",
             "tags": "tags", "attribute": "attributes", "attributes": "attributes", "attr": "attributes",
             "run": "attributes", "dataset": "datasets", "datasets": "datasets"}
_ATTRIBUTES = {"run_id": "run_id", "run_name": "run_name", "status": "status", "start_time": "start_time",
               "end_time": "end_time", "user_id": "user_id", "artifact_uri": "artifact_uri",
               "lifecycle_stage": "lifecycle_stage", "created": "start_time", "Created": "start_time"}
_NUMERIC_ATTRIBUTES = {"start_time", "end_time"}

@dataclass
class Clause:
    entity: str  # metrics, params, tags, attributes
    key: str
    comparator: str  # =, !=, <, <=, >, >=, LIKE, ILIKE, IN, NOT IN, IS NULL, IS NOT NULL
    value: Any


def _unquote(text: str) -> str:
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "`\"'":
        return text[1:-1]
    return text


def _identifier(text: str, where: str) -> tuple[str, str]:
    entity, dot, key = text.partition(".")
    if not dot:
        if text in _ATTRIBUTES:
            return "attributes", _ATTRIBUTES[text]
        raise ValueError(f"Invalid search expression {where!r}: {text!r} names no metric, param, tag or attribute "
                         "(write metrics.<key>, params.<key>, tags.<key> or attributes.<name>)")
    if entity not in _ENTITIES:
        raise ValueError(f"Invalid search expression {where!r}: {entity!r} is none of metrics, params, tags, "
                         "attributes")
    entity, key = _ENTITIES[entity], _unquote(key.strip())
    if entity == "attributes":
        if key not in _ATTRIBUTES:
            raise ValueError(f"Invalid search expression {where!r}: {key!r} is no attribute of a run "
                             f"({', '.join(sorted(set(_ATTRIBUTES.values())))})")
        key = _ATTRIBUTES[key]
    return entity, key


def parse_filter(text: str) -> list[Clause]:
    if not text or not text.strip():
        return []
    clauses = []
    for part in re.split(r"\s+(?i:and)\s+", text.strip()):
        clauses.append(_clause(part.strip(), text))
    return clauses


def _clause(part: str, whole: str) -> Clause:
    # A comparator of words stands apart from the key ("tags.kind LIKE"
    # holds an "in" that is none).
    match = re.match(r"""(?P<ident>[A-Za-z_]\w*(?:\.(?:`[^`]*`|"[^"]*"|\S+?))?)
                         (?:\s*(?P<symbol>!=|>=|<=|=|>|<)
                           |\s+(?P<word>(?i:not\s+ilike|not\s+like|ilike|like|not\s+in|in|is\s+not\s+null|is\s+null))
                            (?=[\s(]|$))
                         \s*(?P<rest>.*)$""", part, re.VERBOSE | re.DOTALL)
    if not match:
        raise ValueError(f"Invalid search expression {whole!r}: {part!r} is no '<entity>.<key> <comparator> <value>'")
    entity, key = _identifier(match["ident"], whole)
    comparator = " ".join((match["symbol"] or match["word"]).upper().split())
    rest = match["rest"].strip()
    if comparator in ("IS NULL", "IS NOT NULL"):
        if rest:
            raise ValueError(f"Invalid search expression {whole!r}: nothing may follow {comparator}")
        return Clause(entity, key, comparator, None)
    if comparator in ("IN", "NOT IN"):
        items = re.fullmatch(r"\((.*)\)", rest, re.DOTALL)
        if not items:
            raise ValueError(f"Invalid search expression {whole!r}: {comparator} takes a list in parentheses")
        values = [_value(item.strip(), whole, entity, key) for item in _split_list(items[1])]
        return Clause(entity, key, comparator, values)
    return Clause(entity, key, comparator, _value(rest, whole, entity, key))


def _split_list(text: str) -> list[str]:
    return [item for item in re.findall(r"""'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^,\s]+""", text)]


def _value(text: str, whole: str, entity: str, key: str) -> Any:
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        if entity == "metrics" or (entity == "attributes" and key in _NUMERIC_ATTRIBUTES):
            raise ValueError(f"Invalid search expression {whole!r}: {entity}.{key} is compared with a number, "
                             f"not {text}")
        return text[1:-1].replace("\\'", "'").replace('\\"', '"')
    try:
        number = float(text)
    except ValueError:
        raise ValueError(f"Invalid search expression {whole!r}: {text!r} is neither a quoted string nor a "
                         "number") from None
    if entity in ("params", "tags") or (entity == "attributes" and key not in _NUMERIC_ATTRIBUTES):
        raise ValueError(f"Invalid search expression {whole!r}: {entity}.{key} is compared with a quoted string, "
                         f"not {text}")
    return number


def _like(pattern: str, flags: int = 0) -> re.Pattern:
    parts = (".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.compile("".join(parts), flags | re.DOTALL)


def _field(run: Run, entity: str, key: str) -> Any:
    if entity == "metrics":
        return run.data.metrics.get(key)
    if entity == "params":
        return run.data.params.get(key)
    if entity == "tags":
        return run.data.tags.get(key)
    return getattr(run.info, key)


_COMPARE: dict[str, Callable[[Any, Any], bool]] = {
    "=": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b, "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b, ">=": lambda a, b: a >= b,
    "LIKE": lambda a, b: bool(_like(b).fullmatch(a)), "ILIKE": lambda a, b: bool(_like(b, re.IGNORECASE).fullmatch(a)),
    "NOT LIKE": lambda a, b: not _like(b).fullmatch(a),
    "NOT ILIKE": lambda a, b: not _like(b, re.IGNORECASE).fullmatch(a),
    "IN": lambda a, b: a in b, "NOT IN": lambda a, b: a not in b,
}


def matches(run: Run, clauses: list[Clause]) -> bool:
    for clause in clauses:
        value = _field(run, clause.entity, clause.key)
        if clause.comparator == "IS NULL":
            if value is not None:
                return False
            continue
        if clause.comparator == "IS NOT NULL":
            if value is None:
                return False
            continue
        if value is None:  # MLflow: a run without the key matches no comparison of it
            return False
        if isinstance(value, float) and math.isnan(value):
            return False
        try:
            if not _COMPARE[clause.comparator](value, clause.value):
                return False
        except TypeError:
            raise ValueError(f"Invalid search expression: {clause.entity}.{clause.key} can't be compared "
                             f"with {clause.comparator} {clause.value!r}") from None
    return True


def order_key(order_by: list[str] | None) -> Callable[[Run], tuple]:
    """The sort key for `order_by`; MLflow's default order: the latest start first, then by run id."""
    orders = []
    for item in order_by or []:
        words = item.strip().rsplit(None, 1)
        descending = len(words) == 2 and words[1].upper() == "DESC"
        name = words[0] if len(words) == 2 and words[1].upper() in ("ASC", "DESC") else item.strip()
        orders.append((*_identifier(name, item), descending))

    def key(run: Run) -> tuple:
        parts = []
        for entity, name, descending in orders:
            value = _field(run, entity, name)
            missing = value is None or (isinstance(value, float) and math.isnan(value))
            # Runs without the value come last, either way, as MLflow puts them.
            parts.append((missing, _Reverse(value) if descending and not missing else value if not missing else 0))
        parts.append(_Reverse(run.info.start_time))
        parts.append(run.info.run_id)
        return tuple(parts)

    return key


class _Reverse:
    __slots__ = ("value",)

    def __init__(self, value: Any):
        self.value = value

    def __lt__(self, other: "_Reverse") -> bool:
        return other.value < self.value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Reverse) and other.value == self.value

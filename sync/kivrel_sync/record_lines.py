"""A run's file of JSON records, one a line, that only grows (its datasets,
the files it logged by reference): read whole within a limit, without
following a link, and each complete line parsed (a line being written is
taken once it ends). A file that can't be read, or is too large, and each
line that is no record, are told."""

import json
import os
from collections.abc import Callable

from kivrel_sync.problems import Problem
from kivrel_sync.store_files import read_in, reason_of


def read_record_lines(path: str, trusted: str, limit: int, parse: Callable[[bytes], object], records: str,
                      record: str, problems: list[Problem]) -> tuple[list, bytes, os.stat_result | None]:
    """(each line's parse(line), the complete lines' bytes, the file's
    status); nothing where the file is missing or can't be taken. `records`
    and `record` name what it holds in a warning ("datasets", "dataset
    record")."""
    try:
        data, status = read_in(path, trusted, limit=limit)
    except FileNotFoundError:
        return [], b"", None
    except ValueError as error:  # not a regular file
        problems.append(Problem(path, str(error)))
        return [], b"", None
    except OSError as error:
        problems.append(Problem(path, reason_of(error)))
        return [], b"", None
    if len(data) > limit:
        problems.append(Problem(path, f"is larger than {limit >> 20} MB: its {records} are not synced"))
        return [], b"", None
    complete = data[:data.rfind(b"\n") + 1]
    parsed, bad = [], []
    for number, line in enumerate(complete.splitlines(), 1):
        try:
            parsed.append(parse(line))
        except (ValueError, TypeError) as error:
            bad.append(f"{number} ({error})" if not isinstance(error, json.JSONDecodeError) else f"{number}")
    if bad:
        problems.append(Problem(path, f"{len(bad)} line(s) that are no {record} passed over, at line "
                                      f"{', '.join(bad[:5])}{' ...' if len(bad) > 5 else ''}"))
    return parsed, complete, status

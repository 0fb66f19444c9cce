"""A part of the store that is passed over, and why: each becomes one warning."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Problem:
    path: str
    reason: str
    # A notice recorded in the target as told (an artifact deleted from the
    # store): it is told once, and leaves nothing of the run unsynced.
    told_once: bool = False


def leave_unsynced(problems: list[Problem]) -> bool:
    """Whether any of the problems leaves part of the run unsynced."""
    return any(not problem.told_once for problem in problems)

"""A part of the store that is passed over, and why: each becomes one warning."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Problem:
    path: str
    reason: str

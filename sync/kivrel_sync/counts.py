"""What a round sent (or, into a target that only counts, would send)."""

import threading
from dataclasses import dataclass, field


@dataclass
class Counts:
    experiments: int = 0
    experiments_created: int = 0
    runs_created: int = 0
    runs_updated: int = 0
    runs_unchanged: int = 0
    runs_deleted: int = 0
    samples: int = 0
    params: int = 0
    tags: int = 0
    writes: int = 0  # write requests (into a database: transactions)
    artifacts: int = 0  # files sent
    artifact_bytes: int = 0
    rewinds: int = 0  # resumes from a checkpoint applied to the target's runs
    rewinds_kept: int = 0  # of those, into a target that keeps the superseded values (a server)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def add(self, **counts: int) -> None:
        with self._lock:
            for name, count in counts.items():
                setattr(self, name, getattr(self, name) + count)

    def sent_anything(self) -> bool:
        return self.writes > 0 or self.artifacts > 0

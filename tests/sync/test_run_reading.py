"""A round reads its runs several at once where reading them waits on the
file system (a cluster's, where each call is a round trip), in their order."""

import threading
import time

from kivrel_sync.round import PROBE_RUNS, _read_runs


class WaitingReader:
    """Each run's read waits, as on a file system of round trips."""

    def __init__(self):
        self.threads = set()

    def run(self, folder):
        self.threads.add(threading.get_ident())
        time.sleep(0.002)
        return f"read {folder}"


def test_runs_that_wait_on_the_file_system_are_read_at_once_in_their_order():
    reader = WaitingReader()
    folders = list(range(PROBE_RUNS + 40))
    runs, waited = _read_runs(reader, folders)
    assert runs == [f"read {folder}" for folder in folders]
    assert waited and len(reader.threads) > 1


def test_a_few_runs_are_read_in_turn():
    reader = WaitingReader()
    runs, _ = _read_runs(reader, list(range(PROBE_RUNS + 1)))
    assert runs == [f"read {f}" for f in range(PROBE_RUNS + 1)]
    assert len(reader.threads) == 1

"""A round reads its runs several at once where reading them waits on the
file system (a cluster's, where each call is a round trip), in their order."""

import threading
import time

from kivrel_sync.round import PROBE_RUNS, _read_runs


class WaitingReader:
    """Each run's read waits, as on a file system of round trips."""

    def __init__(self):
        self.threads = set()
        self.ahead = []

    def read_ahead(self, folders):
        self.ahead += folders
        return {folder: f"files of {folder}" for folder in folders}

    def run(self, folder, ahead=None):
        self.threads.add(threading.get_ident())
        time.sleep(0.002)
        return f"read {folder}" + (f" from {ahead.pop(folder)}" if ahead else "")


def test_runs_that_wait_on_the_file_system_are_read_at_once_in_their_order():
    reader = WaitingReader()
    folders = list(range(PROBE_RUNS + 40))
    runs, waited = _read_runs(reader, folders)
    # The probe's runs read their own files; the rest's were read ahead.
    assert runs == [f"read {folder}" + (f" from files of {folder}" if folder >= PROBE_RUNS else "")
                    for folder in folders]
    assert waited and len(reader.threads) > 1
    assert reader.ahead == folders[PROBE_RUNS:]


def test_a_few_runs_are_read_in_turn():
    reader = WaitingReader()
    runs, _ = _read_runs(reader, list(range(PROBE_RUNS + 1)))
    assert runs == [f"read {f}" for f in range(PROBE_RUNS)] + [f"read {PROBE_RUNS} from files of {PROBE_RUNS}"]
    assert len(reader.threads) == 1

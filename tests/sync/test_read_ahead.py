"""A run whose files were read ahead, many folders at once on native
threads, is the run its folder gives when read alone: also where the folder
is hostile (links out of the store, a FIFO, a meta.yaml built to exhaust)."""

import os
from pathlib import Path

from kivrel_sync.store import StoreReader, read_run
from sync_helpers import settle
from test_hostile_stores import CASES, honest_run, outside_files


def test_runs_read_ahead_are_the_runs_read_alone(tmp_path: Path):
    out = outside_files(tmp_path / "outside", "SECRET")
    store = tmp_path / "mlruns"
    for what, _, make in CASES:
        make(honest_run(store, "hostile", what), out)
    os.mkfifo(honest_run(store, "hostile", "a FIFO for a param") / "params" / "fifo")
    cut_short = honest_run(store, "hostile", "cut short")
    for number in range(40):  # enough folders for several threads
        honest_run(store, "hostile", f"honest {number}")
    settle(store)
    reader = StoreReader(str(store))
    (experiment,) = reader.read([])
    folders = experiment.folders
    assert len(folders) == len(CASES) + 42
    (cut_short / "meta.yaml").unlink()  # after the scan: a folder that is no run by the time it is read
    ahead = reader.read_ahead(folders)
    assert len(ahead) == len(folders)
    for folder in folders:
        alone = read_run(folder.path, folder.fingerprint, str(store))
        assert reader.run(folder, ahead) == alone, folder.path
    assert ahead == {}  # each taken once

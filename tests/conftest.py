# The test folders share tests/peers.py, the launchers of the real peers
# (PostgreSQL, mlflow server).
import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

_pytest_pid = os.getpid()


def _stop_on_sigterm(signum, frame):
    # A run ended by SIGTERM (a time limit, a kill) still tears its fixtures
    # down: the PostgreSQL clusters and mlflow servers they start run in
    # sessions of their own and would outlive it. A forked child keeps the
    # default.
    if os.getpid() != _pytest_pid:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
        return
    raise KeyboardInterrupt("SIGTERM")


signal.signal(signal.SIGTERM, _stop_on_sigterm)

# The test folders share tests/peers.py, the launchers of the real peers
# (PostgreSQL, mlflow server).
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

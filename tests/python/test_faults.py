"""Faults that bite as root: each is a RuntimeError that names what failed
and where, the logger stays usable, and nothing already stored changes."""

import subprocess
import sys
from pathlib import Path

import pytest

from kivrel_cpp import LocalLogger, get_experiments

from store_tree import no_sanitizer_without_descriptors, only_run, tree


# A disk that fills up, played by a file-size limit (in a child, where it
# can't touch the test run): every write that would pass it fails.
DISK_FULL = """
import os, resource, signal, sys
from kivrel_cpp import LocalLogger

def snapshot(root):
    return {os.path.join(d, f): open(os.path.join(d, f), "rb").read() for d, _, fs in os.walk(root) for f in fs}

store = sys.argv[1]
logger = LocalLogger(store, "faults", "run", "s")
logger.log_param("kept", "the old value")
logger.add_tag("kept", "the old tag")
logger.log_metric("kept", 1.0, 0)
before = snapshot(store)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (8, hard))
for call in (lambda: logger.log_param("kept", "a new value, longer than the limit"),
             lambda: logger.add_tag("kept", "a new tag, longer than the limit"),
             lambda: logger.log_param("new", "a new key, longer than the limit"),
             lambda: logger.log_metric("kept", 2.0, 1),
             lambda: logger.log_metric("new", 2.0, 1)):
    try:
        call()
        print("no error")
    except RuntimeError as error:
        print(error)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
print(snapshot(store) == before)
logger.log_param("kept", "after")  # the logger stays usable
"""


def test_a_full_disk_damages_nothing_already_stored(store: Path):
    result = subprocess.run([sys.executable, "-c", DISK_FULL, str(store)], capture_output=True, text=True, check=True)
    run = only_run(store)
    *errors, unchanged = result.stdout.splitlines()
    assert errors == [f"Failed to write file: {run}/{path}"
                      for path in ("params/kept", "tags/kept", "params/new", "metrics/kept", "metrics/new")]
    assert unchanged == "True"  # the old values whole, no cut line, no new file, no temporary file
    assert (run / "params" / "kept").read_text() == "after"


NO_DESCRIPTORS = """
import os, resource, sys
from kivrel_cpp import LocalLogger
store = sys.argv[1]
logger = LocalLogger(store, "faults", "run", "s")
logger.log_param("kept", "value")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
spare = []
while True:  # take every descriptor left
    try:
        spare.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
for name, call in [("log_param", lambda: logger.log_param("p", "v")),
                   ("log_metric", lambda: logger.log_metric("m", 1.0, 0)),
                   ("open", lambda: LocalLogger(store, "faults", "second", "s"))]:
    try:
        call()
        print(name, "no error")
    except RuntimeError as error:
        print(name, error)
for fd in spare:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
logger.log_param("after", "ok")
"""


LIST_WITH_FEW_DESCRIPTORS = """
import os, resource, sys
from kivrel_cpp import get_experiments
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
spare = []
while True:
    try:
        spare.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
os.close(spare.pop())  # one left: enough to list the store, none to open a meta.yaml
try:
    print(get_experiments(sys.argv[1]))
except RuntimeError as error:
    print(error)
"""


@no_sanitizer_without_descriptors
def test_a_listing_out_of_descriptors_raises_instead_of_dropping_experiments(store: Path):
    LocalLogger(str(store), "faults", "run", "s")
    result = subprocess.run([sys.executable, "-c", LIST_WITH_FEW_DESCRIPTORS, str(store)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "Too many open files" in result.stdout and "meta.yaml" in result.stdout, result.stdout


@no_sanitizer_without_descriptors
def test_no_free_descriptor_raises_and_the_logger_recovers(store: Path):
    result = subprocess.run([sys.executable, "-c", NO_DESCRIPTORS, str(store)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    run = only_run(store)
    assert lines["log_param"] == f"Failed to open file: {run}/params/p"
    assert lines["log_metric"] == f"Failed to open file: {run}/metrics/m"
    assert "Too many open files" in lines["open"] and str(store) in lines["open"]
    assert (run / "params" / "after").read_text() == "ok"
    assert (run / "params" / "kept").read_text() == "value"


def test_a_file_where_the_store_must_be_made(tmp_path: Path):
    (tmp_path / "file").write_text("in the way")
    with pytest.raises(RuntimeError, match="Not a directory") as error:
        LocalLogger(str(tmp_path / "file" / "mlruns"), "faults", "run", "s")
    assert str(tmp_path / "file") in str(error.value)
    assert (tmp_path / "file").read_text() == "in the way"


def test_a_file_among_the_experiments_is_passed_over_untouched(store: Path):
    store.mkdir()
    (store / "not-an-experiment").write_text("name: faults\n")
    LocalLogger(str(store), "faults", "run", "s")
    assert list(get_experiments(str(store)).values()) == ["faults"]
    assert (store / "not-an-experiment").read_text() == "name: faults\n"


def test_the_store_removed_under_a_live_logger(store: Path, tmp_path: Path):
    logger = LocalLogger(str(store), "faults", "run", "s")
    run = only_run(store)
    store.rename(tmp_path / "moved")
    with pytest.raises(RuntimeError, match=f"^Failed to open file: {run}/params/p$"):
        logger.log_param("p", "v")
    (tmp_path / "moved").rename(store)
    logger.log_param("p", "v")
    assert (run / "params" / "p").read_text() == "v"


# Each case in a child: the fault is put in place, one call is made, and
# what it raised is printed as JSON.
WHY = """
import json, os, resource, signal, sys
from kivrel_cpp import LocalLogger
store, case = sys.argv[1], sys.argv[2]
logger = LocalLogger(store, "why", "run", "s")
run = os.path.join(store, *next((e, r) for e in os.listdir(store) if not e.startswith(".")
                                for r in os.listdir(os.path.join(store, e)) if r != "meta.yaml"))
long_key = "k" * 300
if case == "permission denied":
    os.setgid(65534); os.setuid(65534)
    call = lambda: logger.log_metric("m", 1.0, 0)
elif case == "no space left":
    os.symlink("/dev/full", os.path.join(run, "metrics", "m"))
    call = lambda: logger.log_metric("m", 1.0, 0)
elif case == "file-size limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4, resource.RLIM_INFINITY))
    call = lambda: logger.log_param("p", "a longer value")
elif case == "missing folder":
    call = lambda: logger.log_metric("train/loss", 1.0, 0)
elif case == "name too long":
    call = lambda: logger.add_tag(long_key, "v")
elif case == "directory in the way":
    os.mkdir(os.path.join(run, "params", "p"))
    call = lambda: logger.log_param("p", "v")
try:
    call()
    print(json.dumps(None))
except RuntimeError as error:
    cause = error.__cause__
    print(json.dumps({"message": str(error), "run": run, "cause": type(cause).__name__, "errno": cause.errno,
                      "strerror": cause.strerror, "filename": cause.filename}))
"""


@pytest.mark.parametrize(("case", "message", "relative", "cause", "strerror"), [
    ("permission denied", "Failed to open file: ", "metrics/m", "PermissionError", "Permission denied"),
    ("no space left", "Failed to write file: ", "metrics/m", "OSError", "No space left on device"),
    ("file-size limit", "Failed to write file: ", "params/p", "OSError", "File too large"),
    ("missing folder", "Failed to open file: ", "metrics/train/loss", "FileNotFoundError", "No such file or directory"),
    ("name too long", "Failed to open file: ", "tags/" + "k" * 300, "OSError", "File name too long"),
    ("directory in the way", "Failed to open file: ", "params/p", "IsADirectoryError", "Is a directory"),
])
def test_a_failed_write_keeps_its_message_and_says_why(store: Path, case: str, message: str, relative: str,
                                                      cause: str, strerror: str):
    import errno
    import json
    import os

    result = subprocess.run([sys.executable, "-c", WHY, str(store), case], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    path = f"{got['run']}/{relative}"
    assert got["message"] == message + path  # the text as it always was
    assert (got["cause"], got["strerror"], got["filename"]) == (cause, strerror, path)
    assert os.strerror(got["errno"]) == strerror and errno.errorcode[got["errno"]]


def test_the_traceback_shows_why(store: Path):
    # What a user sees: the reason above the message.
    script = ("from kivrel_cpp import LocalLogger\n"
              f"LocalLogger({str(store)!r}, 'why', 'run', 's').log_metric('train/loss', 1.0, 0)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    reason = next(i for i, line in enumerate(lines) if line.startswith("FileNotFoundError: [Errno 2] No such file"))
    message = next(i for i, line in enumerate(lines) if line.startswith("RuntimeError: Failed to open file: "))
    assert reason < message
    assert "The above exception was the direct cause of the following exception:" in result.stderr

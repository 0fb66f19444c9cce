"""MLflow's schema, made by MLflow's own store in a process of its own.

Opening MLflow's SqlAlchemyStore on an empty database runs its migrations
(some fifty, through Alembic). In the sync's own process, the modules they
import and what they build stayed for the whole sync, a good part of a
first sync's peak memory (docs/benchmark.md, "Settings chosen by
measurement"). A child process gives all of it back when it ends, before
the first run is sent.

The child is in a session of its own, so that a Ctrl-C or a SIGTERM to the
sync's process group does not cut it short: it finishes what it began, as
the same work did in the sync's process (there SIGINT and SIGTERM only ask
the sync to stop after the work in flight). A child killed halfway leaves what
MLflow's own making leaves when it is cut short, which the callers already
take up from (a temporary SQLite file; tables without a revision)."""

import json
import os
import signal
import subprocess
import sys
from collections.abc import Callable


class SchemaNotMade(Exception):
    """MLflow's store could not make the schema; str() is its reason.
    `outage`: the child was killed or could not start, which another try
    may mend, rather than refused by the database or MLflow."""

    def __init__(self, reason: str, outage: bool = False):
        super().__init__(reason)
        self.outage = outage


# The child takes its request on stdin (the URL may hold a password, which no
# command line shows), with the sync's own import path: a program that syncs
# from Python may have found MLflow where the interpreter alone would not.
_CHILD = ("import json, sys; request = json.loads(sys.stdin.read()); sys.path[:] = request['path']; "
          "from kivrel_sync.targets.schema_making import child; child(request)")


def make_schema(url: str, artifact_root: str, meanwhile: Callable[[], object] = lambda: None,
                scratch: bool = False) -> None:
    """Makes MLflow's schema in the empty database `url`; raises
    SchemaNotMade. `meanwhile()` runs in this process while the child works
    (what the sync needs next: importing MLflow's validators takes as long
    as a third of the child's work). `scratch`: `url` is a SQLite file that
    nothing takes for the database until it is made whole, and that the
    caller syncs to its disk before it does: its migrations' commits need
    not wait for the disk, nor keep a journal on it (of fifty commits, a
    third of the making)."""
    if not sys.executable:  # an embedding interpreter with no program to start: made here
        answer = _make(url, artifact_root)  # the sync's own engines keep waiting for the disk
        if "error" in answer:
            raise SchemaNotMade(answer["error"])
        meanwhile()
        return
    request = json.dumps({"path": sys.path, "url": url, "artifact_root": artifact_root, "scratch": scratch})
    try:
        # Its chatter and its answer in one pipe, read to its end: nothing it
        # writes can fill a second pipe while this process waits on the first.
        child = subprocess.Popen([sys.executable, "-c", _CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, start_new_session=True)
    except OSError as error:
        raise SchemaNotMade(f"can't start {sys.executable}: {error.strerror}", outage=True) from error
    try:
        try:
            child.stdin.write(request)  # well within a pipe's buffer
            child.stdin.close()
        except BrokenPipeError:  # it ended at once: its exit code and output tell why
            pass
        meanwhile()
    finally:
        with child.stdout:
            said = child.stdout.read()
        child.wait()
    answer = _answer(said)
    if child.returncode == 0 and answer.get("made"):
        return
    if "error" in answer:
        raise SchemaNotMade(answer["error"])
    if child.returncode < 0:
        raise SchemaNotMade(f"the process making it was killed by {signal.Signals(-child.returncode).name}",
                            outage=True)
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    raise SchemaNotMade(f"the process making it ended with exit code {child.returncode}"
                        + (f": {lines[-1]}" if lines else ""))


def _answer(said: str) -> dict:
    for line in reversed(said.splitlines()):
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if isinstance(answer, dict):
            return answer
    return {}


def _scratch_file(connection, record) -> None:  # every connection of the child's process
    connection.execute("PRAGMA synchronous = OFF")
    connection.execute("PRAGMA journal_mode = MEMORY")


def _make(url: str, artifact_root: str, scratch: bool = False) -> dict:
    from kivrel_sync.library_chatter import silence_library_chatter_with_mlflow
    from kivrel_sync.targets.retry import first_line

    silence_library_chatter_with_mlflow()
    try:
        if scratch:
            import sqlalchemy

            sqlalchemy.event.listen(sqlalchemy.engine.Engine, "connect", _scratch_file)
        from mlflow.store.tracking.sqlalchemy_store import SqlAlchemyStore

        SqlAlchemyStore(url, artifact_root).engine.dispose()  # opening an empty database makes the schema
    except OSError as error:
        return {"error": f"{error.strerror}: {error.filename}" if error.filename else first_line(error)}
    except Exception as error:  # SQLAlchemy's, the driver's and MLflow's own, whatever they are
        return {"error": first_line(error)}
    return {"made": True}


def child(request: dict) -> None:
    print(json.dumps(_make(request["url"], request["artifact_root"], request.get("scratch", False))), flush=True)
    # Tearing down what MLflow imported takes the interpreter a second; the
    # database is closed and the answer is out.
    os._exit(0)

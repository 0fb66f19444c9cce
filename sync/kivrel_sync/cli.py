"""kivrel-sync STORE --to TRACKING_URI [--jobs N] [--watch SECONDS] [--timeout SECONDS] [--dry-run]
            [--no-artifacts] [--upload-references] [--dead-after SECONDS] [--stall-after SECONDS] [--on-stall CMD] [--on-dead CMD]

Every failure is one line on standard error, never a traceback, and the exit
code says how it ended (EXIT_CODES). SIGINT and SIGTERM end the command
within a few seconds whatever it waits on: the batches in flight get a moment
to finish, then it exits; whatever it did is in the target, and the next
sync goes on from there.

Importing this module changes nothing in the process: entrypoint(), the
console script, installs the signal handlers, first thing, and runs main()."""

import argparse
import gc
import importlib.util
import os
import signal
import sys
import threading

from kivrel_sync.report import PROG

EXIT_CODES = """exit codes:
  0    everything was synced
  1    synced, but items of the store were passed over (each is named in a warning)
  2    the sync could not be done, or not to its end: the store or the target is missing, unreachable or
       refuses, or the URI is no good (one line says why, and what was sent before: the next sync goes on
       from there)
  130  stopped by SIGINT, 143 stopped by SIGTERM, before the end (the next sync goes on from there);
       --watch ends on SIGINT or SIGTERM with 0 or 1 for what it synced, or 130/143 when its last round
       could not be done (an outage)"""
# The sync could not be done, or not to its end (EXIT_CODES).
EXIT_FAILED = 2
# After a stop is asked for, how long the batches in flight may take.
STOP_GRACE = 3.0
# What the sync extra installs, by the module each is imported as: what every
# target needs (MLflow's client alone, mlflow-skinny, for MLflow's rules of
# names and its HTTP calls), and what a database adds (MLflow's schema and
# its migrations run through SQLAlchemy and Alembic).
DEPENDENCIES = {"mlflow": "mlflow-skinny", "yaml": "pyyaml", "requests": "requests", "tqdm": "tqdm"}
DATABASE_DEPENDENCIES = {"sqlalchemy": "sqlalchemy", "alembic": "alembic"}


# How the command words an error's hint: as its own flags.
FLAG_HINTS = {"timeout": "--timeout sets how long to wait",
              "server": "sync through a tracking server with --to http://<server>"}


def exit_code(result, watching: bool, signum: int | None) -> int:
    """What the exit code says of how a sync or a watch ended (EXIT_CODES)."""
    if result.error is not None:
        return EXIT_FAILED
    if result.stopped and not (watching and result.rounds_done and result.last_round_done):
        return 128 + (signum or signal.SIGTERM)
    return 1 if result.problems_told else 0


class Command:
    """The command's stop and how it ends, shared with the signal handlers:
    the engine's result, kept up to date as its rounds end."""

    def __init__(self):
        from kivrel_sync.redaction import Scrubber
        from kivrel_sync.report import Reporter, to_standard_streams

        self.report = Reporter(Scrubber.from_environment(), out=to_standard_streams, hints=FLAG_HINTS)
        self.stop = threading.Event()  # set by SIGINT/SIGTERM only
        self.signal: int | None = None
        self.watching = False
        self.result = None  # the engine's SyncResult, once the engine is imported

    def exit_code(self) -> int:
        if self.result is None:  # stopped before the engine began
            return 128 + (self.signal or signal.SIGTERM)
        return exit_code(self.result, self.watching, self.signal)

    def on_signal(self, signum, frame) -> None:
        first = self.signal is None
        self.signal = signum
        self.stop.set()
        if not first:
            self.exit_now()
        # The batches in flight get a moment; a request that hangs does not
        # hold the command: what was sent is in the target either way. A
        # command that ends sooner is gone before the timer fires.
        timer = threading.Timer(STOP_GRACE, self.exit_now)
        timer.daemon = True
        timer.start()

    def exit_now(self) -> None:
        self.report.say(f"{PROG}: stopped by {signal.Signals(self.signal).name} before the end of a round; "
                        "the next sync goes on from here")
        if self.result is not None:
            self.result.stopped = True
        os._exit(self.exit_code())


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Copy a kivrel_cpp tracking store into an MLflow tracking server or database, "
                    "incrementally and exactly once. Runs again send only what is new.",
        epilog=EXIT_CODES + "\n\nA password in TRACKING_URI is never shown, but other users see the command line "
                            "(ps): prefer MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD (or "
                            "MLFLOW_TRACKING_TOKEN) for a tracking server, PGPASSWORD or ~/.pgpass for PostgreSQL.")
    parser.add_argument("store", help="the store's root directory (mlruns)")
    parser.add_argument("--to", required=True, metavar="TRACKING_URI",
                        help="http://host:port, postgresql://user@host/db, mysql://..., sqlite:///path "
                             "(a new SQLite file is made)")
    parser.add_argument("--jobs", type=int, default=4, metavar="N", help="runs synced at once (default 4)")
    parser.add_argument("--watch", type=float, metavar="SECONDS",
                        help="sync again every SECONDS until SIGINT or SIGTERM; an outage of the target or the "
                             "store is a warning, and the next round tries again")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="how long to wait for the target to connect or to answer a request (default 30)")
    parser.add_argument("--dry-run", action="store_true", help="say what would be sent; send nothing, make nothing")
    parser.add_argument("--no-artifacts", dest="artifacts", action="store_false",
                        help="send the runs' values only, not the files under their artifacts/")
    parser.add_argument("--upload-references", action="store_true",
                        help="send the files the runs logged by reference (log_artifact(..., reference=True)) as "
                             "artifacts too, each once; without it they are hashed and listed in the run's "
                             "kivrel.references.json")
    parser.add_argument("--dead-after", type=float, default=120.0, metavar="SECONDS",
                        help="a RUNNING run whose writer has not renewed its heartbeat for SECONDS, as this host's "
                             "clock measures it, is shown KILLED in the target (default 120; a writer of this host "
                             "and pid namespace is known dead at once)")
    parser.add_argument("--stall-after", type=float, default=0.0, metavar="SECONDS",
                        help="a RUNNING run whose writer lives but logged nothing for SECONDS is stalled (tagged "
                             "kivrel.stalled_since in the target until it logs again; default: five times the "
                             "longest gap of its attempt, and two minutes at least)")
    parser.add_argument("--on-stall", metavar="COMMAND",
                        help="a shell command run once for each run that stalls, with KIVREL_RUN_ID, "
                             "KIVREL_RUN_DIR, KIVREL_RUN_STATE and KIVREL_RUN_NAME in its environment")
    parser.add_argument("--on-dead", metavar="COMMAND",
                        help="the same for each run whose writer died (shown KILLED in the target)")
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.watch is not None and args.watch <= 0:
        parser.error("--watch must be a positive number of seconds")
    if args.dead_after <= 0:
        parser.error("--dead-after must be a positive number of seconds")
    if args.stall_after < 0:
        parser.error("--stall-after must be a number of seconds, 0 or more")
    if args.timeout <= 0:
        parser.error("--timeout must be a positive number of seconds")
    return args


def _version() -> str:
    import kivrel_sync

    return kivrel_sync.__version__


# glibc gives each thread that allocates an arena of its own, up to eight a
# core; a sync's threads (the jobs, the readers of a cluster's file system,
# the committers) allocate mostly while they hold the GIL, one at a time, so
# more arenas only keep more freed memory apart (docs/benchmark.md, "Settings
# chosen by measurement").
MALLOC_ARENAS = 2
# Python's cyclic garbage collector runs after every 700 allocations by
# default, and its full collections walk every object alive: a first sync
# holds a round's samples as millions of tuples, which hold no cycles. Its
# collections took a tenth of the committer's time; at these thresholds
# they are rare, and what was imported before the sync is left out of them.
GC_THRESHOLDS = (50_000, 20, 20)


def entrypoint() -> None:
    """The console script and `python -m kivrel_sync`: the process is the
    command's, so its allocator's and collector's settings are too (one that
    the user set in MALLOC_ARENA_MAX stands)."""
    gc.set_threshold(*GC_THRESHOLDS)
    gc.freeze()
    if "MALLOC_ARENA_MAX" not in os.environ:
        try:
            from kivrel_sync._native import limit_malloc_arenas
        except ImportError:  # a broken install: main() says what it lacks
            pass
        else:
            limit_malloc_arenas(MALLOC_ARENAS)
    sys.exit(main(install_signal_handlers=True))


def main(argv: list[str] | None = None, install_signal_handlers: bool = False) -> int:
    command = Command()
    if install_signal_handlers:
        signal.signal(signal.SIGINT, command.on_signal)
        signal.signal(signal.SIGTERM, command.on_signal)
    args = parse_args(argv)
    try:
        return run(command, args)
    except KeyboardInterrupt:
        command.signal = command.signal or signal.SIGINT
        command.exit_now()
    except Exception as error:  # the one place where anything unforeseen becomes one line
        text = str(error).strip()
        command.report.error(f"{type(error).__name__}: {text.splitlines()[0] if text else ''}"
                             " (this is a bug of kivrel-sync: please report it with the command that showed it)")
        return EXIT_FAILED
    return EXIT_FAILED


def missing_dependencies(target_kind: str) -> list[str]:
    needed = {**DEPENDENCIES, **(DATABASE_DEPENDENCIES if target_kind != "server" else {})}
    return [package for module, package in needed.items() if importlib.util.find_spec(module) is None]


def run(command: Command, args: argparse.Namespace) -> int:
    from kivrel_sync.errors import SyncError
    from kivrel_sync.target_uri import parse_target_uri

    report = command.report
    try:
        uri = parse_target_uri(args.to)
    except SyncError as error:
        report.error(report.text_of(error))
        return EXIT_FAILED
    report.scrub.add(uri.password, uri.user)
    for secret in uri.secrets:
        report.scrub.add(secret)
    # A typo, not an outage: told at once, also when watching, and before
    # anything slow is imported.
    if not os.path.exists(args.store):
        report.error(f"store not found: {args.store}")
        return EXIT_FAILED
    if not os.path.isdir(args.store):
        report.error(f"store is not a directory: {args.store}")
        return EXIT_FAILED
    missing = missing_dependencies(uri.kind)
    if missing:
        report.error(f"{', '.join(missing)} {'is' if len(missing) == 1 else 'are'} not installed: kivrel-sync "
                     "needs what its extra brings: pip install \"kivrel_cpp[sync]\" (or, with the wheel file, "
                     "pip install \"kivrel_cpp-<version>-...whl[sync]\")")
        return EXIT_FAILED
    from kivrel_sync.library_chatter import silence_library_chatter

    # MLflow itself is imported where it is first needed: into an empty
    # database, while another process makes the schema. What it and the
    # drivers say on their own is this command's to quiet.
    silence_library_chatter()
    from kivrel_sync import engine
    from kivrel_sync.report import sent_so_far

    if command.stop.is_set():  # a signal while the engine was imported
        command.exit_now()
    command.watching = args.watch is not None
    command.result = engine.SyncResult()
    from kivrel_sync.hooks import hook_runner

    options = engine.SyncOptions(jobs=args.jobs, timeout=args.timeout, dry_run=args.dry_run, artifacts=args.artifacts,
                                 upload_references=args.upload_references and args.artifacts,
                                 dead_after=args.dead_after, stall_after=args.stall_after,
                                 on_change=hook_runner(args.on_stall, args.on_dead),
                                 progress_bar=_is_terminal(sys.stderr))
    if command.watching:
        engine.watch(args.store, uri, args.watch, options, command.stop, report, result=command.result)
    else:
        engine.sync(args.store, uri, options, command.stop, report, result=command.result)
    error = command.result.error
    if error is not None:
        counts = command.result.counts
        report.error(report.text_of(error) + (f" ({sent_so_far(counts)})" if counts.sent_anything() else ""))
    return command.exit_code()


def _is_terminal(stream) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (OSError, ValueError):
        return False


if __name__ == "__main__":
    entrypoint()

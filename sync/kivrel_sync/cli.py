"""kivrel-sync STORE --to TRACKING_URI [--jobs N] [--watch SECONDS] [--timeout SECONDS] [--dry-run]

Every failure is one line on standard error, never a traceback, and the exit
code says how it ended (EXIT_CODES). SIGINT and SIGTERM end the command
within a few seconds whatever it waits on: the batches in flight get a moment
to finish, then it exits; whatever it did is in the target, and the next
sync goes on from there."""

import signal

# Before anything else is imported: a signal from here on is kept and ends
# the command as a signal at any other time does (exit 130 or 143, one line),
# not with a traceback from inside an import.
_early_signals: list[int] = []


def _keep_early_signal(signum, frame) -> None:
    _early_signals.append(signum)


signal.signal(signal.SIGINT, _keep_early_signal)
signal.signal(signal.SIGTERM, _keep_early_signal)

import argparse  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402
from urllib.parse import quote  # noqa: E402

import kivrel_sync  # noqa: E402
from kivrel_sync.secrets import Scrubber, shown_uri, split_credentials  # noqa: E402

PROG = "kivrel-sync"
EXIT_CODES = """exit codes:
  0    everything was synced
  1    synced, but items of the store were passed over (each is named in a warning)
  2    nothing could be synced (the store or the target is missing, unreachable or refuses)
  130  stopped by SIGINT, 143 stopped by SIGTERM, before the end (the next sync goes on from there);
       --watch ends on SIGINT or SIGTERM, with 0 or 1 for what it synced"""
# After a stop is asked for, how long the batches in flight may take.
STOP_GRACE = 3.0


class Command:
    """The command's output and its stop, shared with the signal handlers."""

    def __init__(self):
        self.scrub = Scrubber.from_environment()
        self.stop = threading.Event()
        self.signal: int | None = None
        self.in_round = False
        self.watching = False  # a signal is how a watch ends: then it is no failure
        self.problems = 0

    def stopped_code(self) -> int:
        if self.watching:
            return 1 if self.problems else 0
        return 128 + self.signal

    def say(self, line: str, error: bool = True) -> None:
        print(self.scrub(line), file=sys.stderr if error else sys.stdout, flush=True)

    def warn(self, message: str) -> None:
        self.say(f"{PROG}: warning: {message}")

    def fail(self, message: str) -> int:
        self.say(f"{PROG}: error: {message}")
        return 2

    def on_signal(self, signum, frame) -> None:
        first = self.signal is None
        self.signal = signum
        self.stop.set()
        if not first:
            self.exit_now()
        if self.in_round:
            # The batches in flight get a moment; a request that hangs does not
            # hold the command: what was sent is in the target either way.
            timer = threading.Timer(STOP_GRACE, self.exit_now)
            timer.daemon = True
            timer.start()

    def exit_now(self) -> None:
        self.say(f"{PROG}: stopped by {signal.Signals(self.signal).name} before the end of a round; "
                 "the next sync goes on from here")
        os._exit(self.stopped_code())


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Copy a kivrel_cpp tracking store into an MLflow tracking server or database, "
                    "incrementally and exactly once. Runs again send only what is new.",
        epilog=EXIT_CODES + "\n\nA password in TRACKING_URI is never shown, but other users see the command line "
                            "(ps): prefer MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD for a tracking "
                            "server, PGPASSWORD or ~/.pgpass for PostgreSQL.")
    parser.add_argument("store", type=Path, help="the store's root directory (mlruns)")
    parser.add_argument("--to", required=True, metavar="TRACKING_URI",
                        help="http://host:port, postgresql://user@host/db, mysql://..., sqlite:///path "
                             "(a new SQLite file is made)")
    parser.add_argument("--jobs", type=int, default=4, metavar="N", help="runs synced at once (default 4)")
    parser.add_argument("--watch", type=float, metavar="SECONDS",
                        help="sync again every SECONDS until SIGINT or SIGTERM; an outage of the target or the "
                             "store is a warning, and the next round tries again")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="how long to wait for the target to connect or to answer a request (default 30); "
                             "a tracking server's requests are also retried twice "
                             "(MLFLOW_HTTP_REQUEST_MAX_RETRIES)")
    parser.add_argument("--dry-run", action="store_true", help="say what would be sent; send nothing")
    parser.add_argument("--version", action="version", version=f"{PROG} {kivrel_sync.__version__}")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.watch is not None and args.watch <= 0:
        parser.error("--watch must be a positive number of seconds")
    if args.timeout <= 0:
        parser.error("--timeout must be a positive number of seconds")
    return args


def shown_path(path: str) -> str:
    """A path as the user can read it: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def print_summary(command: Command, summary, store: Path, shown: str, dry_run: bool, elapsed: float) -> None:
    would = dry_run
    lines = [
        f"{PROG}: {store} -> {shown}{' (dry run)' if dry_run else ''}, {elapsed:.1f} s",
        f"  experiments: {summary.experiments:,} ({summary.experiments_created:,} "
        f"{'to create' if would else 'created'})",
        f"  runs: {summary.runs_created:,} {'to create' if would else 'created'}, "
        f"{summary.runs_updated:,} {'to update' if would else 'updated'}, "
        f"{summary.runs_deleted:,} {'to delete' if would else 'deleted'}, {summary.runs_unchanged:,} unchanged",
        f"  {'would send' if would else 'sent'}: {summary.samples:,} samples, {summary.params:,} params, "
        f"{summary.tags:,} tags in {summary.writes:,} write requests",
    ]
    if summary.problems:
        lines.append(f"  passed over: {len(summary.problems):,} items (see the warnings)")
    if summary.stopped:
        lines.append("  stopped before the end: the next sync goes on from here")
    command.say("\n".join(lines), error=False)


def prepare_target(command: Command, uri: str):
    """(credentials, how the target is shown). The password leaves the URI
    before any library sees it (kivrel_sync.secrets)."""
    credentials = split_credentials(uri)
    command.scrub.add(credentials.password)
    scheme = credentials.uri.split("://", 1)[0].split("+", 1)[0].lower()
    if credentials.password is not None:
        if scheme in ("http", "https"):
            os.environ["MLFLOW_TRACKING_USERNAME"] = credentials.user or ""
            os.environ["MLFLOW_TRACKING_PASSWORD"] = credentials.password
            credentials.uri = credentials.uri.replace(f"{quote(credentials.user or '', safe='')}@", "", 1)
        elif scheme in ("postgresql", "postgres"):
            os.environ["PGPASSWORD"] = credentials.password
        else:  # a driver that takes it from the URI alone (MySQL): kept there, scrubbed from all output
            credentials.uri = uri
    return credentials, command.scrub(shown_uri(credentials))


def main(argv: list[str] | None = None) -> int:
    command = Command()
    # First of all, so that a signal during start-up (MLflow takes seconds to
    # import) ends the command as one at any other time does.
    signal.signal(signal.SIGINT, command.on_signal)
    signal.signal(signal.SIGTERM, command.on_signal)
    for signum in _early_signals:
        command.on_signal(signum, None)
    if command.stop.is_set():
        command.exit_now()
    args = parse_args(argv)
    try:
        return run(command, args)
    except KeyboardInterrupt:
        command.exit_now()
    except Exception as error:  # the one place where anything unforeseen becomes one line
        return command.fail(f"{type(error).__name__}: {str(error).strip().splitlines()[0] if str(error).strip() else ''}"
                            " (this is a bug of kivrel-sync: please report it with the command that showed it)")
    return 2


class BadUri(Exception):
    """A URI no retry can mend."""


def run(command: Command, args: argparse.Namespace) -> int:
    credentials, shown = prepare_target(command, args.to)
    from kivrel_sync.target import configure_mlflow

    configure_mlflow(args.timeout)
    # Imported here: MLflow takes a second to import, and --help needs none of it.
    from kivrel_sync.engine import Tails, sync_once
    from kivrel_sync.store import StoreError, check_store
    from kivrel_sync.target import Target, TargetError
    from kivrel_sync.uris import UriError
    from kivrel_sync.quiet import quiet_libraries

    quiet_libraries()
    if command.stop.is_set():
        command.exit_now()
    try:
        check_store(args.store)  # a typo, not an outage: also when watching
    except StoreError as error:
        return command.fail(str(error))

    def connect():
        try:
            return Target(credentials.uri, args.timeout, shown)
        except UriError as error:
            raise BadUri(f"{shown}: {error}") from None

    target = None
    tails = Tails()
    delay = 1.0
    command.watching = args.watch is not None
    try:
        while True:
            started = time.monotonic()
            command.in_round = True
            try:
                target = target or connect()
                summary = sync_once(args.store, target, args.jobs, args.dry_run, command.stop, sys.stderr.isatty(),
                                    tails)
            except (StoreError, TargetError, BadUri) as error:
                if args.watch is None or isinstance(error, BadUri):
                    return command.fail(str(error))
                # An outage while watching: told, and tried again, sooner at first.
                command.warn(f"{error}; trying again in {delay:g} s")
                command.in_round = False
                if command.stop.wait(delay):
                    break
                delay = min(delay * 2, args.watch)
                if target is not None:
                    target.close()
                target = None
                continue
            finally:
                command.in_round = False
            delay = 1.0
            for problem in summary.problems:
                command.warn(f"{shown_path(problem.path)}: {problem.reason}")
            command.problems += len(summary.problems)
            if summary.stopped and command.signal is not None:
                print_summary(command, summary, args.store, shown, args.dry_run, time.monotonic() - started)
                return command.stopped_code()
            if args.watch is None or summary.sent_anything() or summary.problems:
                print_summary(command, summary, args.store, shown, args.dry_run, time.monotonic() - started)
            if args.watch is None or command.stop.wait(args.watch):
                break
    finally:
        if target is not None:
            target.close()
    return 1 if command.problems else 0


if __name__ == "__main__":
    sys.exit(main())

"""kivrel-sync STORE --to TRACKING_URI [--jobs N] [--watch SECONDS] [--dry-run]

Exit codes: 0 everything synced; 1 synced, but items of the store were
passed over (each named in a warning); 2 nothing could be synced (the store
or the target is missing, unreachable or refuses)."""

import argparse
import fcntl
import hashlib
import logging
import os
import signal
import sys
import threading
import time
from pathlib import Path

PROG = "kivrel-sync"


def error_exit(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Copy a kivrel_cpp tracking store into an MLflow tracking server or database, "
                    "incrementally and exactly once. Runs again send only what is new.",
        epilog="Exit codes: 0 all synced; 1 some items were passed over (see the warnings); 2 nothing synced.")
    parser.add_argument("store", type=Path, help="the store's root directory (mlruns)")
    parser.add_argument("--to", required=True, metavar="TRACKING_URI",
                        help="http://host:port, postgresql://user@host/db, mysql://..., sqlite:///path")
    parser.add_argument("--jobs", type=int, default=4, metavar="N", help="runs synced at once (default 4)")
    parser.add_argument("--watch", type=float, metavar="SECONDS",
                        help="sync again every SECONDS until SIGINT or SIGTERM")
    parser.add_argument("--dry-run", action="store_true", help="say what would be sent; send nothing")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.watch is not None and args.watch <= 0:
        parser.error("--watch must be a positive number of seconds")
    return args


def quiet_libraries() -> None:
    # MLflow and alembic report at INFO what is ours to report.
    for name in ("mlflow", "alembic"):
        logging.getLogger(name).setLevel(logging.ERROR)


def hold_sync_lock(store: Path, uri: str):
    """One sync of a store into a target at a time (two would both make the
    runs that neither found). The lock file lives in the user's state folder,
    never in the store, where MLflow would take a folder for an experiment.
    Returns the open lock file, or None when another sync holds it."""
    state = Path(os.environ.get("XDG_STATE_HOME") or Path.home() / ".local" / "state") / PROG
    state.mkdir(parents=True, exist_ok=True)
    key = hashlib.sha256(f"{store.resolve()}\0{uri}".encode()).hexdigest()[:32]
    lock = open(state / f"{key}.lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.close()
        return None
    return lock


def shown_path(path: str) -> str:
    """A path as the user can read it: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def print_summary(summary, store: Path, shown: str, dry_run: bool, elapsed: float) -> None:
    verb = "would send" if dry_run else "sent"
    lines = [
        f"{PROG}: {store} -> {shown}{' (dry run)' if dry_run else ''}, {elapsed:.1f} s",
        f"  experiments: {summary.experiments:,} ({summary.experiments_created:,} "
        f"{'to create' if dry_run else 'created'})",
        f"  runs: {summary.runs_created:,} {'to create' if dry_run else 'created'}, "
        f"{summary.runs_updated:,} {'to update' if dry_run else 'updated'}, {summary.runs_unchanged:,} unchanged",
        f"  {verb}: {summary.samples:,} samples, {summary.params:,} params, {summary.tags:,} tags "
        f"in {summary.writes:,} write requests",
    ]
    if summary.problems:
        reasons: dict[str, int] = {}
        for problem in summary.problems:
            kind = problem.reason.split(":")[0].split(" (")[0]
            reasons[kind] = reasons.get(kind, 0) + 1
        lines.append(f"  skipped: {len(summary.problems):,} items")
        lines += [f"    {count:,} x {reason}" for reason, count in sorted(reasons.items())]
    if summary.stopped:
        lines.append("  stopped before the end: the next sync goes on from here")
    print("\n".join(lines), flush=True)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    # Imported here: MLflow takes a second to import, and --help needs none of it.
    from kivrel_sync.engine import sync_once
    from kivrel_sync.store import StoreError
    from kivrel_sync.target import Target, TargetError, redact

    quiet_libraries()  # after MLflow's import, which sets its own levels

    if not args.store.is_dir():
        return error_exit(f"store not found: {args.store}" if not args.store.exists()
                          else f"store is not a directory: {args.store}")
    try:
        target = Target(args.to)
    except TargetError as error:
        return error_exit(str(error))
    lock = hold_sync_lock(args.store, target.uri)
    if lock is None:
        return error_exit(f"another {PROG} is syncing {args.store} into {redact(args.to)}")

    stop = threading.Event()

    def request_stop(signum, frame):
        stop.set()

    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)
    bar = sys.stderr.isatty()
    problems = 0
    with lock:
        while True:
            started = time.monotonic()
            try:
                summary = sync_once(args.store, target, args.jobs, args.dry_run, stop, bar)
            except (StoreError, TargetError) as error:
                return error_exit(str(error))
            for problem in summary.problems:
                print(f"{PROG}: warning: {shown_path(problem.path)}: {problem.reason}", file=sys.stderr)
            problems += len(summary.problems)
            if args.watch is None or summary.sent_anything() or summary.problems or summary.stopped:
                print_summary(summary, args.store, target.shown, args.dry_run, time.monotonic() - started)
            if args.watch is None or stop.wait(args.watch):
                break
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

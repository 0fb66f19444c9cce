"""Reading a tracking store in MLflow's file-store layout, as kivrel_cpp,
kivrel and MLflow write it: experiment folders named by UUID or by integer
with their tags, their runs (deleted ones too: a deletion is synced),
params, tags, metric files and artifacts, nested keys ("train/loss")
included. The store is only read, but for one thing: a RUNNING run whose
writer was on this host and is provably gone is ended KILLED in its own
meta.yaml too (LivenessRules.end_in_store), as kivrel.end_dead_runs ends it.

A reader that is kept from round to round (a watch) reads again only what
changed: a run whose folders and metric files have the sizes and times
the last round saw is taken as it was, without opening a file. A scan
taken while a file's time is within the file system's time resolution of
now proves nothing (a file rewritten in the same tick keeps its size and
time): such a run is "racy", read again next time, and never recorded as
synced whole until a scan finds it settled.

Every part that can't be read is a Problem naming it, never passed over in
silence. A store is outside input (kivrel_sync.store_files,
kivrel_sync.meta_yaml): no symbolic link in it is followed, listed or
opened, and no file of it can crash, exhaust or hang the reader."""

import contextlib
import errno
import hashlib
import os
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from kivrel_sync.run_inputs import RunInputs, read_run_inputs
from kivrel_sync.run_references import RunReferences, read_run_references
from kivrel_sync._native import (end_dead_run, read_rewinds, read_run_contents, read_runs_contents, read_value_folder,
                                 run_statuses, scan_run_folders)
from kivrel_sync.errors import StoreError
from kivrel_sync.meta_yaml import META_LIMIT, field_text, field_time, parse_meta, read_meta
from kivrel_sync.problems import Problem
from kivrel_sync.store_files import LINK_REFUSED, NOT_REGULAR, reason_of
from kivrel_sync.writers import Heartbeats, LivenessRules, writer_verdict

# Folders of an experiment that MLflow keeps beside its runs.
RESERVED_EXPERIMENT_FOLDERS = {"tags", "datasets", "traces", "models"}
# MLflow's numeric run statuses in a file store's meta.yaml, and those that
# are ends: the library's one table of them.
RUN_STATUS = {code: name for name, code, _ in run_statuses()}
ENDED = {name for name, _, ended in run_statuses() if ended}
RUN_FOLDERS = ("params", "tags", "metrics")


@dataclass(frozen=True)
class MetricFile:
    path: str
    size: int  # when the round began: a round sends each file only that far
    mtime_ns: int


@dataclass(frozen=True)
class ArtifactFile:
    path: str
    size: int
    mtime_ns: int


@dataclass
class StoreRun:
    run_id: str
    path: str
    name: str
    start_time: int | None
    end_time: int | None
    status: str
    user: str
    deleted: bool = False
    # The folder below which no link is followed when the run's files are
    # opened: the store's root, or the run's own folder when read alone.
    root: str = ""
    params: dict[str, str] = field(default_factory=dict)
    tags: dict[str, str] = field(default_factory=dict)
    metric_files: dict[str, MetricFile] = field(default_factory=dict)
    artifacts: dict[str, ArtifactFile] = field(default_factory=dict)  # by path below artifacts/
    problems: list[Problem] = field(default_factory=list)  # what of this run couldn't be read
    # The sizes and times its folders and files had when it was read.
    fingerprint: tuple = ()
    # A RUNNING run whose writer is dead: what the target shows of it,
    # KILLED at its last heartbeat.
    writer_gone_at: int | None = None
    # A RUNNING run whose writer lives but logs nothing: since when (ms), and
    # the rank that stopped, where each rank logs its own series.
    stalled_since: int | None = None
    stalled_rank: int | None = None
    # The run's rewinds (resumes from a checkpoint), in order: (attempt,
    # step, [(key, its step, bytes kept, whether they were the file's start)]).
    rewinds: list = field(default_factory=list)
    inputs: RunInputs = RunInputs()  # the datasets it used (kivrel.mlflow.log_input)
    references: RunReferences = RunReferences()  # the files it logged by reference

    @property
    def shown_status(self) -> str:
        return "KILLED" if self.status == "RUNNING" and self.writer_gone_at is not None else self.status

    @property
    def shown_end_time(self) -> int | None:
        return self.writer_gone_at if self.shown_status != self.status else self.end_time


@dataclass(frozen=True)
class RunFolder:
    """A run's folder as a listing shows it, before its files are read."""

    path: str
    run_id: str  # the folder's name
    fingerprint: tuple  # the sizes and times of its files and folders (scan_run)
    newest_ns: int = -1  # its files' latest modification time, where this look scanned them


@dataclass
class StoreExperiment:
    experiment_id: str
    path: str
    name: str
    creation_time: int | None
    tags: dict[str, str] = field(default_factory=dict)
    folders: list[RunFolder] = field(default_factory=list)


def text_of(name: str, what: str) -> str:
    """A file name as text; raises ValueError when it isn't UTF-8."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"{what} is not UTF-8: {name.encode('utf-8', 'surrogateescape')!r}") from error
    return name


_reason = reason_of

# Why a file or folder of a run was passed over, by the native reader's code.
_PASSED_OVER = {
    1: LINK_REFUSED,
    2: NOT_REGULAR,
    3: "is a file where a folder belongs; passed over",
    4: "can't be read: it vanished while it was read",
    5: "is a folder that lies below itself; passed over",
}


def _errno_reason(error: int) -> str:
    """The words of a warning about a file the native reader could not read."""
    return reason_of(OSError(error, os.strerror(error)))


def _told(passed_over: list[tuple[str, int, int]], folder: str, problems: list[Problem]) -> None:
    """The native reader's problems, (path below `folder`, why, errno), as Problems."""
    for relative, why, error in passed_over:
        problems.append(Problem(os.path.join(folder, relative), _PASSED_OVER.get(why) or _errno_reason(error)))


def _values(section: tuple[list, list], folder: str, below: str, kind: str, problems: list[Problem]) \
        -> dict[str, str]:
    """The value files of `folder`/`below` (a run's params/, tags/) as the
    native reader read them, by key; `kind` names them in a problem."""
    files, passed_over = section
    _told(passed_over, folder, problems)
    values: dict[str, str] = {}
    for key, data in files:
        path = os.path.join(folder, below, key)
        try:
            values[text_of(key, f"{kind} name")] = data.decode("utf-8")
        except UnicodeDecodeError:
            problems.append(Problem(path, f"{kind} value is not UTF-8"))
        except ValueError as error:
            problems.append(Problem(path, str(error)))
    return values


def _listed(section: tuple[list, list], folder: str, below: str, what: str, make, problems: list[Problem]) -> dict:
    """The regular files of a listed folder by their path below it (`what`
    names them in a problem), each made into make(path, size, mtime_ns)."""
    files, passed_over = section
    _told(passed_over, folder, problems)
    found: dict = {}
    for name, mode, size, mtime_ns in files:
        path = os.path.join(folder, below, name)
        try:
            name = text_of(name, what)
            if not stat.S_ISREG(mode):
                raise ValueError(NOT_REGULAR)
            found[name] = make(path, size, mtime_ns)
        except ValueError as error:
            problems.append(Problem(path, str(error)))
    return found


# Within this time of a scan, a file's time says nothing: ext3, HFS+,
# Lustre, some NFS servers and ext4 with 128-byte inodes keep times to the
# second, FAT to two seconds, and even fine-grained times advance by the
# kernel's tick. Some slack beyond FAT's two seconds covers a file server's
# clock a little behind ours.
RACY_NS = 3_000_000_000

# The scan waits on system calls, and a store on NFS answers each after a
# round trip: a few threads keep several in flight.
SCAN_THREADS = min(8, os.cpu_count() or 1)


def scan_runs(paths: list[str], liveness: LivenessRules = LivenessRules(), root: str | None = None,
              seen: "Heartbeats | None" = None) -> list[tuple[tuple | None, int]]:
    """The fingerprints of the runs in folders `paths`, from listings and
    stat() alone, no file opened (the C++ scan says which files count and
    how): the same files give the same fingerprint on any host that mounts
    the store, at any path. None without meta.yaml; ("unlisted",) where a
    folder can't be listed; ("racy", ...) where a file changed within
    RACY_NS of the scan.
    A run with a writer's liveness file (open, or left by a writer that
    died) has the judgement of that writer in its fingerprint too: the run
    looks changed when its writer dies, or comes back. Each with the latest
    of its files' modification times (ns; -1 for none). No link below `root`
    (by default, below each run's folder) is followed. `seen` keeps what
    this reader saw of each writer's heartbeat, from look to look."""
    found = []
    settled_before = time.time_ns() - RACY_NS  # taken before the first stat(): errs towards racy
    trusted = len(os.fsencode(root)) if root else 2**63
    seen = seen if seen is not None else Heartbeats()
    for path, scan in zip(paths, scan_run_folders([os.fsencode(p) for p in paths], SCAN_THREADS, trusted)):
        if scan is None or scan == "unlisted":
            found.append((None if scan is None else ("unlisted",), -1))
            continue
        stamps, has_writer, newest_ns = scan
        fingerprint = ("scanned" if newest_ns < settled_before else "racy",
                       hashlib.blake2b(stamps, digest_size=16).hexdigest())
        if has_writer:
            fingerprint += (seen.judge(path, liveness, trusted),)
        found.append((fingerprint, newest_ns))
    return found


def _folder_stamp(folder_fd: int, name: str) -> tuple | None:
    """What a run folder's own stat() says of it (None where it can't be
    had): a file put in it or taken out, meta.yaml replaced, changes it."""
    try:
        status = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
    except OSError:
        return None
    return status.st_ino, status.st_mtime_ns, status.st_ctime_ns, status.st_nlink


def is_settled(fingerprint: tuple) -> bool:
    """Whether the same fingerprint later proves the run unchanged: not
    for a run that could not be listed, nor for a racy one."""
    return bool(fingerprint) and fingerprint[0] == "scanned"


def scan_run(path: str, liveness: LivenessRules = LivenessRules(), root: str | None = None,
             seen: Heartbeats | None = None) -> tuple | None:
    return scan_runs([path], liveness, root, seen)[0][0]


# read_run's `contents` where they are still to be read.
UNREAD = object()


def read_run(path: str, fingerprint: tuple | None = None, root: str | None = None,
             contents=UNREAD) -> StoreRun | None:
    """The run in folder `path`, with its `fingerprint` (scanned now when not
    given); None for a folder without meta.yaml (a run whose making was cut
    short, which MLflow passes over too). No link below `root` (by default
    the run's own folder) is followed. `contents`: its files as
    read_runs_contents read them, where they were read ahead."""
    root = root or path
    if fingerprint is None:
        fingerprint = scan_run(path, root=root)
    meta_path = os.path.join(path, "meta.yaml")
    if contents is UNREAD:
        contents = read_run_contents(os.fsencode(path), len(os.fsencode(root)), META_LIMIT)
    if contents is None:
        return None
    meta_error, meta_not_regular, meta_data, params, tags, metrics, artifacts, others = contents
    if meta_error:
        return _unreadable(path, Problem(meta_path, _errno_reason(meta_error)))
    if meta_not_regular:
        return _unreadable(path, Problem(meta_path, NOT_REGULAR))
    try:
        meta = parse_meta(meta_data)
        name = os.path.basename(path)
        run_id = field_text(meta, "run_id") or name
        if run_id != name:
            raise ValueError(f"run_id {run_id[:100]!r} is not its folder's name")
        status = meta.get("status", 3)
        if isinstance(status, bool) or not isinstance(status, (int, str)):
            raise ValueError(f"meta.yaml's status is not a run status: {str(status)[:40]!r}")
        run = StoreRun(
            run_id=text_of(run_id, "run id"),
            path=path,
            name=field_text(meta, "run_name"),
            start_time=field_time(meta, "start_time"),
            end_time=field_time(meta, "end_time"),
            status=RUN_STATUS.get(status, str(status)) if isinstance(status, int) else status,
            user=field_text(meta, "user_id"),
            deleted=field_text(meta, "lifecycle_stage", "active") == "deleted",
            root=root,
        )
    except (ValueError, TypeError, KeyError) as error:
        return _unreadable(path, Problem(meta_path, str(error)))
    if not run.deleted:  # of a deleted run only its deletion is synced
        run.params = _values(params, path, "params", "param", run.problems)
        run.tags = _values(tags, path, "tags", "tag", run.problems)
        run.metric_files = _listed(metrics, path, "metrics", "metric name", MetricFile, run.problems)
        run.artifacts = _listed(artifacts, path, "artifacts", "artifact path", ArtifactFile, run.problems)
        run.rewinds = read_rewinds(os.fsencode(path))
        run.inputs = read_run_inputs(path, root, run.problems)
        run.references = read_run_references(path, root, run.problems)
        _other_folders(path, run, others)
    run.fingerprint = fingerprint
    verdict = writer_verdict(fingerprint)
    if run.status == "RUNNING" and verdict[0] == "dead":
        run.writer_gone_at = verdict[1]
    elif run.status == "RUNNING" and verdict[0] == "stalled":
        run.stalled_since, run.stalled_rank = verdict[1], verdict[2]
    return run


def _other_folders(path: str, run: StoreRun, others: list[tuple[str, list[str]]]) -> None:
    """Folders that frameworks fill beside a run's own (Lightning's
    checkpoints/): no part of the run MLflow knows, so not synced; said,
    unless their files are the run's artifacts already (under the same path
    below artifacts/, as the framework loggers' log_model puts them)."""
    for name, files in others:
        missing = [f for f in files if f"{name}/{os.path.basename(f)}" not in run.artifacts]
        if missing:
            run.problems.append(Problem(os.path.join(path, name), f"{len(missing):,} file(s) that are no artifacts of "
                                                                  "the run are not synced (log them with "
                                                                  "run.log_artifacts, or the framework logger's "
                                                                  "log_model)"))


def _unreadable(path: str, problem: Problem) -> StoreRun:
    """A run whose meta.yaml can't be read: only its problem is told."""
    run = StoreRun(os.path.basename(path), path, "", None, None, "", "", root=path)
    run.problems.append(problem)
    run.fingerprint = ("unreadable",)
    return run


# A second look at writers that look dead waits at most this long: one that
# beats less often is judged over the rounds of a watch, or later syncs.
LOOK_AGAIN_AT_MOST_MS = 15_000

# A run none of whose files changed for this long, and that has no writer,
# is quiet: a reader kept from round to round (a watch) scans the quiet runs
# a slice a round, each again within QUIET_LOOK_NS, rather than all of them
# every round. A finished sweep of 10,000 runs then costs a watch a few
# hundred stat() calls a second, not a core; a change to a run that ended
# long ago arrives within half a minute, not within a round.
QUIET_AFTER_NS = 300 * 10**9
QUIET_LOOK_NS = 30 * 10**9
# A quiet run that ended and that the sync holds whole is sealed: at its
# look, one stat() of its folder, not a scan of its files (some 50 stat()
# calls, each a round trip to the metadata server of a cluster file system).
# Opening it again (a requeued job, a resumed training) replaces its
# meta.yaml, which changes its folder. What writes into an ended run without
# opening it (MLflow's own client, in place) is found by a scan of its
# files every SEALED_SCAN_EVERY looks, about an hour.
SEALED_SCAN_EVERY = 120


class StoreReader:
    """Reads the store: its experiments and their run folders (listed and
    scanned, not read), then each run asked for. Kept from round to round, it
    reads again only the runs whose fingerprint changed, and scans the quiet
    ones a slice a round. `clock`: monotonic ns."""

    def __init__(self, root: str, liveness: LivenessRules = LivenessRules(), clock=time.monotonic_ns):
        self.root = root
        self.liveness = liveness
        self.heartbeats = Heartbeats()
        self._runs: dict[str, StoreRun] = {}
        self.reread = 0  # runs read afresh since the last read()
        self.scanned = 0  # run folders scanned by the last read()
        self._clock = clock
        # Quiet runs: folder -> (fingerprint, when scanned), longest unscanned first.
        self._quiet: dict[str, tuple[tuple, int]] = {}
        self._due: set[str] = set()
        self._last_read: int | None = None
        self._owed = 0  # quiet runs' scans owed, times QUIET_LOOK_NS
        # Sealed runs: folder -> (its folder's stamp, looks left before a scan);
        # and those to seal at their next scan, with the fingerprint synced whole.
        self._sealed: dict[str, tuple[tuple, int]] = {}
        self._to_seal: dict[str, tuple] = {}
        self.looked = 0  # sealed runs' folders stat()ed by the last read()
        self._counting = threading.Lock()

    def _as_read(self, folder: RunFolder) -> StoreRun | None:
        known = self._runs.get(folder.path)
        if known is not None and known.fingerprint == folder.fingerprint and is_settled(folder.fingerprint):
            return known
        return None

    def read_ahead(self, folders: list[RunFolder]) -> dict[str, object]:
        """The files of those of `folders` that run() would read again, read
        SCAN_THREADS folders at once with the GIL released, by folder path:
        what run() takes from `ahead`."""
        to_read = [folder for folder in folders if self._as_read(folder) is None]
        found = read_runs_contents([os.fsencode(folder.path) for folder in to_read], len(os.fsencode(self.root)),
                                   META_LIMIT, SCAN_THREADS)
        return dict(zip((folder.path for folder in to_read), found))

    def run(self, folder: RunFolder, ahead: dict[str, object] | None = None) -> StoreRun | None:
        """The run of `folder`, read unless it is as it was when last read;
        its files taken out of `ahead` where they were read ahead."""
        known = self._as_read(folder)
        if known is not None:
            return known
        with self._counting:  # runs are read several at once
            self.reread += 1
        run = read_run(folder.path, folder.fingerprint, self.root,
                       UNREAD if ahead is None else ahead.pop(folder.path, UNREAD))
        judged = self.heartbeats.files.get(folder.path)
        if run is not None and run.writer_gone_at is not None and self.liveness.end_in_store and judged is not None \
                and writer_verdict(folder.fingerprint)[2]:
            # A writer that is provably gone (by its pid): its run's own
            # meta.yaml is ended too, for whatever reads the store as it is
            # (while the writer file is the one judged: a new attempt that
            # opened the run keeps it). One dead by its heartbeat alone may
            # be cut off for a while: the store keeps its run RUNNING.
            try:
                if end_dead_run(os.fsencode(folder.path), judged, run.writer_gone_at, len(os.fsencode(self.root))):
                    run = read_run(folder.path, scan_run(folder.path, self.liveness, self.root, self.heartbeats),
                                   self.root) or run
            except (OSError, RuntimeError, ValueError) as error:
                run.problems.append(Problem(os.path.join(folder.path, "meta.yaml"), f"its writer is gone, and its "
                                                                                     f"end can't be recorded: {error}"))
        if run is not None and folder.path in self.heartbeats.problems:
            run.problems.append(self.heartbeats.problems[folder.path])
        if run is not None:
            self._runs[folder.path] = run
        return run

    def forget(self, path: str) -> None:
        """Drops the run read from `path`: one synced whole is not read again
        until its fingerprint changes, and a store of many runs is not kept
        in memory."""
        self._runs.pop(path, None)

    def synced_whole(self, path: str, fingerprint: tuple, ended: bool) -> None:
        """The run of `path` is in the target as it stood at `fingerprint`:
        forgotten, and, where it ended and is quiet, sealed at its next scan
        if that finds it so still."""
        self.forget(path)
        quiet = self._quiet.get(path)
        if ended and quiet is not None and quiet[0] == fingerprint and path not in self._sealed:
            self._to_seal[path] = fingerprint

    def runs(self, experiment: StoreExperiment) -> list[StoreRun]:
        """Every run of the experiment, read (as a one-shot sync of a new
        target needs them)."""
        return [run for folder in experiment.folders if (run := self.run(folder)) is not None]

    def read(self, problems: list[Problem]) -> list[StoreExperiment]:
        """Every active experiment with its run folders. Raises StoreError
        when the store itself is missing or can't be listed."""
        self.reread = self.scanned = self.looked = 0
        self._due = self._quiet_due()
        try:
            with os.scandir(self.root) as entries:
                listed = sorted(entries, key=lambda e: e.name)
        except FileNotFoundError as error:
            raise StoreError(f"store not found: {self.root}") from error
        except NotADirectoryError as error:
            raise StoreError(f"store is not a directory: {self.root}") from error
        except OSError as error:
            raise StoreError(f"store can't be read: {self.root}: {error.strerror}") from error
        experiments = []
        for entry in listed:
            # Files beside the experiments (the lock file, a temporary file a
            # crash left) are no experiments; ".trash" holds MLflow's deleted ones.
            if entry.name.startswith("."):
                continue
            try:
                if entry.is_symlink():  # it may lead out of the store
                    problems.append(Problem(entry.path, LINK_REFUSED))
                    continue
                if not entry.is_dir(follow_symlinks=False):
                    continue
                experiment = self._experiment(entry.path, problems)
            except OSError as error:
                if error.errno != errno.ENOENT:  # removed while it was read: gone
                    problems.append(Problem(entry.path, _reason(error)))
                continue
            if experiment is not None:
                experiments.append(experiment)
        self._look_again(experiments)
        listed_runs = {f.path for e in experiments for f in e.folders}
        self._runs = {path: run for path, run in self._runs.items() if path in listed_runs}
        self._quiet = {path: quiet for path, quiet in self._quiet.items() if path in listed_runs}
        self._sealed = {path: sealed for path, sealed in self._sealed.items() if path in self._quiet}
        self._to_seal = {path: fingerprint for path, fingerprint in self._to_seal.items() if path in self._quiet}
        self.heartbeats.forget_all_but(listed_runs)
        return experiments

    def _look_again(self, experiments: list[StoreExperiment]) -> None:
        """The writers that look dead by their file's time alone, looked at
        once more after a beat and more (a few seconds, for all at once):
        dead only if their heartbeat stayed as it was."""
        waits = [ms for ms in self.heartbeats.look_again.values() if ms <= LOOK_AGAIN_AT_MOST_MS]
        if not waits:
            return
        time.sleep(max(waits) / 1000)
        again = set(self.heartbeats.look_again)
        for experiment in experiments:
            for index, folder in enumerate(experiment.folders):
                if folder.path in again:
                    fingerprint = scan_run(folder.path, self.liveness, self.root, self.heartbeats)
                    if fingerprint is not None:
                        experiment.folders[index] = RunFolder(folder.path, folder.run_id, fingerprint)

    def _quiet_due(self) -> set[str]:
        """The quiet runs this read scans: the share of them that the time
        since the last read is of QUIET_LOOK_NS (its fraction carried over
        to the next read, so that rounds of any length spread the scans
        evenly), longest unscanned first, and every one unscanned that long."""
        now = self._clock()
        elapsed = QUIET_LOOK_NS if self._last_read is None else min(now - self._last_read, QUIET_LOOK_NS)
        self._last_read = now
        self._owed = self._owed + len(self._quiet) * elapsed if self._quiet else 0
        share, self._owed = divmod(self._owed, QUIET_LOOK_NS)
        due = set()
        for path, (_, scanned_at) in self._quiet.items():
            if len(due) >= share and now - scanned_at < QUIET_LOOK_NS:
                break
            due.add(path)
        return due

    def _fingerprints(self, folder_fd: int, names: list[str], paths: list[str]) -> list[tuple[tuple | None, int]]:
        """Each run folder's fingerprint (`names` in the experiment folder
        `folder_fd`, at `paths`): scanned, or as last scanned where the run is
        quiet and not due, or sealed and its folder as it was; the quiet ones
        noted. Each with its files' latest time where scanned now, else -1."""
        now = self._clock()
        due = [(name, path) for name, path in zip(names, paths) if path not in self._quiet or path in self._due]
        # Each a round trip on a cluster file system: several at once.
        stamped = [name for name, path in due if path in self._sealed or path in self._to_seal]
        with ThreadPoolExecutor(SCAN_THREADS) if len(stamped) > 64 else contextlib.nullcontext() as pool:
            looks = (pool.map if pool else map)(lambda name: _folder_stamp(folder_fd, name), stamped)
            stamp_of = dict(zip(stamped, looks))
        to_scan, stamps = [], {}
        for name, path in due:
            sealed = self._sealed.pop(path, None)
            stamp = stamp_of.get(name)
            if sealed is not None:
                self.looked += 1
                if stamp == sealed[0] and stamp is not None and sealed[1] > 0:
                    fingerprint = self._quiet.pop(path)[0]  # back at the end of the line
                    self._quiet[path] = (fingerprint, now)
                    self._sealed[path] = (stamp, sealed[1] - 1)
                    continue
                self._to_seal.setdefault(path, self._quiet[path][0])  # sealed again if its scan finds it so
            if stamp is not None:
                stamps[path] = stamp  # taken before the scan that finds the run as it was synced
            to_scan.append(path)
        self.scanned += len(to_scan)
        quiet_before = time.time_ns() - QUIET_AFTER_NS
        scanned = dict(zip(to_scan, scan_runs(to_scan, self.liveness, self.root, self.heartbeats)))
        found = []
        for path in paths:
            if path not in scanned:
                found.append((self._quiet[path][0], -1))
                continue
            fingerprint, newest_ns = scanned[path]
            self._quiet.pop(path, None)  # back at the end of the line, or out of it
            synced = self._to_seal.pop(path, None)
            if fingerprint is not None and is_settled(fingerprint) and len(fingerprint) == 2 \
                    and newest_ns < quiet_before:
                self._quiet[path] = (fingerprint, now)
                if synced == fingerprint and stamps.get(path) is not None:
                    self._sealed[path] = (stamps[path], SEALED_SCAN_EVERY)
            found.append((fingerprint, newest_ns))
        return found

    def _experiment(self, path: str, problems: list[Problem]) -> StoreExperiment | None:
        meta_path = os.path.join(path, "meta.yaml")
        try:
            os.lstat(meta_path)
        except FileNotFoundError:
            return None  # an experiment whose meta.yaml never appeared: MLflow passes over it too
        try:
            meta = read_meta(meta_path, self.root)
            if field_text(meta, "lifecycle_stage", "active") != "active":
                return None
            name = meta.get("name")
            if not isinstance(name, str):
                raise ValueError("meta.yaml has no name")
            experiment = StoreExperiment(text_of(os.path.basename(path), "experiment id"), path, name,
                                         field_time(meta, "creation_time"))
        except (ValueError, TypeError) as error:
            problems.append(Problem(meta_path, str(error)))
            return None
        tags = read_value_folder(os.fsencode(os.path.join(path, "tags")), len(os.fsencode(self.root)))
        experiment.tags = _values(tags, path, "tags", "experiment tag", problems)
        try:
            # Listed through a descriptor of the folder, which a sealed run's
            # stat() goes from: one lookup, of the run's own name.
            folder_fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as error:
            problems.append(Problem(path, _reason(error)))
            return experiment
        try:
            try:
                with os.scandir(folder_fd) as entries:
                    names = []
                    for entry in sorted(entries, key=lambda e: e.name):
                        if entry.name in RESERVED_EXPERIMENT_FOLDERS:
                            continue
                        if entry.is_symlink():  # it may lead out of the store
                            problems.append(Problem(os.path.join(path, entry.name), LINK_REFUSED))
                        elif entry.is_dir(follow_symlinks=False):
                            names.append(entry.name)
            except OSError as error:
                problems.append(Problem(path, _reason(error)))
                return experiment
            paths = [os.path.join(path, name) for name in names]
            for name, folder, (fingerprint, newest_ns) in zip(names, paths,
                                                              self._fingerprints(folder_fd, names, paths)):
                if fingerprint is not None:
                    experiment.folders.append(RunFolder(folder, name, fingerprint, newest_ns))
        finally:
            os.close(folder_fd)
        return experiment

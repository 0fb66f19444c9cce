"""The slow file system of the tests and benchmarks (tests/slowfs/slowfs.c):
a folder passed through FUSE, each metadata call answered after a delay, as
on a cluster file system where each is a round trip to a metadata server.
Built on first use with Debian's libfuse3-dev; mounted in the foreground
and unmounted at the end of the context, also when the test fails (and by
a watcher, should the process die inside it)."""

import contextlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

from peers import PeerError, cleaned_up_if_orphaned

SOURCE = Path(__file__).resolve().parent / "slowfs" / "slowfs.c"
BUILT = Path(__file__).resolve().parents[1] / "build" / "slowfs" / "slowfs"


def slowfs_binary() -> Path:
    """The rig, compiled when its source is newer than the binary."""
    if BUILT.exists() and BUILT.stat().st_mtime_ns >= SOURCE.stat().st_mtime_ns:
        return BUILT
    if not Path("/dev/fuse").exists():
        raise PeerError("/dev/fuse is missing: the slow file system needs FUSE")
    if shutil.which("cc") is None:
        raise PeerError(f"{BUILT} is missing or older than {SOURCE}, and no compiler is on PATH to build it "
                        "(scripts/run-tests builds it first)")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True)
    if flags.returncode != 0:
        raise PeerError("fuse3's headers are missing (Debian: apt-get install fuse3 libfuse3-dev pkg-config): "
                        + flags.stderr.strip())
    BUILT.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=BUILT.parent, delete=False) as partial:
        pass
    try:
        built = subprocess.run(["cc", "-O2", "-Wall", str(SOURCE), *flags.stdout.split(), "-o", partial.name],
                               capture_output=True, text=True)
        if built.returncode != 0:
            raise PeerError(f"the slow file system did not compile:\n{built.stderr}")
        os.replace(partial.name, BUILT)  # whole, for tests that build it at once
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(partial.name)
    return BUILT


def _counts(mountpoint: Path) -> dict[str, int]:
    text = (mountpoint / ".slowfs-counts").read_text()
    return {name: int(number) for name, number in (line.split() for line in text.splitlines())}


class SlowFileSystem:
    def __init__(self, mountpoint: Path):
        self.mountpoint = mountpoint

    def counts(self) -> dict[str, int]:
        """The metadata calls it served so far, by kind."""
        return _counts(self.mountpoint)

    def calls(self) -> int:
        return sum(self.counts().values())


def _unmount(mountpoint: Path) -> None:
    for command in (["fusermount3", "-u", str(mountpoint)], ["umount", "-l", str(mountpoint)]):
        if subprocess.run(command, capture_output=True).returncode == 0 or not os.path.ismount(mountpoint):
            return


@contextlib.contextmanager
def slow_file_system(backing: Path, mountpoint: Path, delay_us: int = 500, seconds: bool = False,
                     budget: float = 60) -> Iterator[SlowFileSystem]:
    """`backing` mounted at `mountpoint`, each metadata call delayed by
    `delay_us`; with `seconds`, file times kept to the whole second."""
    binary = slowfs_binary()
    backing.mkdir(parents=True, exist_ok=True)
    mountpoint.mkdir(parents=True, exist_ok=True)
    command = [str(binary), str(backing), str(mountpoint), "-f", "-o", "max_threads=32",
               f"--delay-us={delay_us}", *(["--seconds"] if seconds else [])]
    log = tempfile.TemporaryFile()
    with cleaned_up_if_orphaned(f"fusermount3 -u {shlex.quote(str(mountpoint))} || umount -l "
                                f"{shlex.quote(str(mountpoint))}"):
        process = subprocess.Popen(command, stdout=log, stderr=log, start_new_session=True)
        try:
            deadline = time.monotonic() + budget
            while not os.path.ismount(mountpoint):
                if process.poll() is not None:
                    log.seek(0)
                    raise PeerError(f"the slow file system did not mount at {mountpoint}: "
                                    f"{log.read().decode(errors='replace').strip()}")
                if time.monotonic() > deadline:
                    raise PeerError(f"the slow file system did not mount at {mountpoint} within {budget:g} s")
                time.sleep(0.02)
            yield SlowFileSystem(mountpoint)
        finally:
            _unmount(mountpoint)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()


if __name__ == "__main__":  # a mount by hand: python tests/slow_file_system.py BACKING MOUNTPOINT [DELAY_US]
    with slow_file_system(Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 500):
        print(f"mounted at {sys.argv[2]}; Ctrl-C unmounts", flush=True)
        with contextlib.suppress(KeyboardInterrupt):
            while True:
                time.sleep(3600)

"""The command's --on-stall and --on-dead: a shell command the user gives,
run once for each run that changes its state in the target, with the run's
id (the store's), folder, state and name in its environment as
KIVREL_RUN_ID, KIVREL_RUN_DIR, KIVREL_RUN_STATE and KIVREL_RUN_NAME. Those
come from the store, and go into the environment only, never into the
command's text. A command that fails, or runs past HOOK_SECONDS, is a
warning; the sync goes on."""

import os
import subprocess
import threading
from collections.abc import Callable

from kivrel_sync.apply import RunChange

HOOK_SECONDS = 60.0


def hook_runner(on_stall: str | None, on_dead: str | None) -> Callable[[RunChange], str | None] | None:
    """What the engine calls for each change (None where no command is given)."""
    if not on_stall and not on_dead:
        return None
    commands = {"stalled": ("--on-stall", on_stall), "dead": ("--on-dead", on_dead)}
    one_at_a_time = threading.Lock()

    def run(change: RunChange) -> str | None:
        flag, command = commands.get(change.state, ("", None))
        if not command:
            return None
        environment = {**os.environ, "KIVREL_RUN_ID": change.run_id, "KIVREL_RUN_DIR": change.run_dir,
                       "KIVREL_RUN_STATE": change.state, "KIVREL_RUN_NAME": change.name}
        with one_at_a_time:
            try:
                done = subprocess.run(command, shell=True, env=environment, stdin=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, timeout=HOOK_SECONDS)
            except subprocess.TimeoutExpired:
                return f"{flag} ran longer than {HOOK_SECONDS:g} s for this run, and was stopped"
            except OSError as error:
                return f"{flag} can't be run: {error.strerror or error}"
        if done.returncode != 0:
            said = done.stderr.decode("utf-8", "replace").strip().splitlines()
            return f"{flag} failed for this run (exit code {done.returncode})" + (f": {said[-1][:300]}" if said else "")
        return None

    return run

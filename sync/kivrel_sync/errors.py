"""What can go wrong in a sync, told apart by what the command does next.

Failures of the whole command or round are SyncErrors: their text is the one
line the user reads. An outage (TargetUnavailable, StoreError) ends a
one-shot sync, and a watch tries again later; a refusal that no retry mends
(BadUri, TargetRefused) ends the command, watching or not. ItemRefused and RunNotActive concern one item and never end a round;
Stopped is SIGINT or SIGTERM, the one way a sync is stopped."""


class SyncError(Exception):
    """Ends the round; str() is the line for the user. `hint` names the
    setting that would change the outcome ("timeout": how long to wait;
    "server": sync through a tracking server instead), which the caller
    words its own way (the command: as its flags). The error it translates
    is its __cause__."""

    def __init__(self, message: str, hint: str | None = None):
        super().__init__(message)
        self.hint = hint


class StoreError(SyncError):
    """The store as a whole can't be read."""


class TargetUnavailable(SyncError):
    """The target can't be reached, did not answer, or said it can't serve
    now (a temporary refusal such as 503): an outage."""


class TargetRefused(SyncError):
    """The target answers, and refuses us: a login or database it refuses,
    a schema this kivrel-sync doesn't write. No retry mends it."""


class BadUri(SyncError):
    """The URI names no target this command can sync into."""


class ItemRefused(Exception):
    """The target refused one item (a key, a value, a name); the rest goes on.
    `code` is the target's own name for the refusal, where it gives one."""

    def __init__(self, message: str, code: str | None = None):
        super().__init__(message)
        self.code = code


class ArtifactsNotServed(ItemRefused):
    """The target keeps its runs' artifacts where this sync can't put them
    (an artifact store its server does not serve); str() says where and
    what to do. Told once; the runs' other data goes on."""


class RunNotActive(Exception):
    """The target run was deleted meanwhile (by another sync that won a race
    for it, or by a user)."""


class Stopped(Exception):
    """SIGINT or SIGTERM asked the command to stop; the batch in flight was
    finished first."""

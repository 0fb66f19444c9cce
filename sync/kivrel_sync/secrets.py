"""Keeping passwords out of everything the command prints.

A password in the target's URI is taken out of it before any library sees
the URI: for a tracking server it goes to MLflow's own credential variables,
for PostgreSQL to libpq's PGPASSWORD, so no URL that a library prints or puts
in an error holds it. Every line the command prints is also scrubbed of it
(raw, %-decoded and %-encoded), and of the passwords in the environment, as a
second line of defence: a driver's message may quote its connection string."""

import os
import re
from dataclasses import dataclass, field
from urllib.parse import quote, unquote

# "<scheme>://<userinfo>@<host...>": the userinfo ends at the last "@" before
# the path, so that a password holding "@", "#" or "/" that the user did not
# %-escape is still found whole.
_AUTHORITY = re.compile(r"^(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*)://(?P<authority>[^/?]*@)?(?P<rest>.*)$", re.S)
PASSWORD_VARIABLES = ("MLFLOW_TRACKING_PASSWORD", "MLFLOW_TRACKING_TOKEN", "PGPASSWORD", "MYSQL_PWD")


@dataclass
class Credentials:
    """A URI without its password, and the user and password taken out."""

    uri: str
    user: str | None = None
    password: str | None = None


def split_credentials(uri: str) -> Credentials:
    match = _AUTHORITY.match(uri)
    if not match or not match["authority"]:
        return Credentials(uri)
    userinfo = match["authority"][:-1]
    rest = match["rest"]
    # A "@" that the user did not escape belongs to the password: the host is
    # what follows the last "@" before the path.
    if "@" in rest.split("/", 1)[0]:
        head, _, tail = rest.partition("/")
        extra, _, host = head.rpartition("@")
        userinfo, rest = f"{userinfo}@{extra}", host + ("/" + tail if tail or "/" in rest else "")
    user, colon, password = userinfo.partition(":")
    user = unquote(user)
    without = f"{match['scheme']}://{quote(user, safe='')}@{rest}" if user else f"{match['scheme']}://{rest}"
    return Credentials(without, user or None, unquote(password) if colon else None)


@dataclass
class Scrubber:
    """Removes every known secret from a text."""

    secrets: set[str] = field(default_factory=set)

    def add(self, secret: str | None) -> None:
        if not secret or len(secret) < 3:  # a one- or two-letter password would blank out ordinary words
            return
        for form in {secret, quote(secret, safe=""), quote(secret), unquote(secret)}:
            self.secrets.add(form)

    def __call__(self, text: str) -> str:
        for secret in sorted(self.secrets, key=len, reverse=True):
            text = text.replace(secret, "***")
        return text

    @classmethod
    def from_environment(cls) -> "Scrubber":
        scrubber = cls()
        for name in PASSWORD_VARIABLES:
            scrubber.add(os.environ.get(name))
        return scrubber


def shown_uri(credentials: Credentials) -> str:
    """The URI as it may be shown: its user, never its password."""
    if credentials.password is None:
        return credentials.uri
    scheme, _, rest = credentials.uri.partition("://")
    if credentials.user:
        host = rest.split("@", 1)[1] if "@" in rest else rest
        return f"{scheme}://{quote(credentials.user, safe='')}:***@{host}"
    return f"{scheme}://:***@{rest}"

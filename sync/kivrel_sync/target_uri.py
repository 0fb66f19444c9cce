"""The target's URI, taken apart once, by the rules of RFC 3986, into the one
value every other part of the command uses: which kind of target it names,
the URI a library is given (without the password where the library can take
it otherwise), the credentials, and the text that may be shown.

Nothing else in the command takes a URI apart. Nothing here imports MLflow:
a URI that can't work is told within milliseconds, before MLflow's import.

A password may hold any character once it is %-escaped. Written raw, "@",
"#", ":" and a "%" that starts no escape are still read right (the host
follows the last "@" of the authority), but "/" and "?" end the authority,
so a URI with those is refused rather than read with part of the password
taken for a host or a database; the message then shows nothing of what
stands between "://" and the last "@"."""

import re
from dataclasses import dataclass, field
from urllib.parse import parse_qsl, quote, unquote, urlencode, urlsplit

from kivrel_sync.errors import BadUri

SERVER_SCHEMES = {"http", "https"}
DATABASE_SCHEMES = {"postgresql", "mysql", "sqlite", "mssql"}
# Query keys whose values are secrets (libpq's password, tokens).
SECRET_QUERY_KEYS = {"password", "passwd", "pwd", "token", "access_token", "secret", "api_key", "apikey"}
_SCHEME = re.compile(r"^(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*)://(?P<rest>.*)$", re.S)
ESCAPE_HINT = "a '/', '?', '#' or '@' in a user name or password must be %-escaped (%2F, %3F, %23, %40)"


@dataclass(frozen=True)
class TargetUri:
    kind: str  # "server" or "database"
    scheme: str  # the base scheme: http, https, postgresql, mysql, sqlite, mssql
    driver: str | None  # "psycopg" in postgresql+psycopg://
    host: str  # host[:port], as given ("" for SQLite and sockets)
    path: str  # the path after the authority (a database name, a server's prefix, SQLite's file)
    query: tuple[tuple[str, str], ...]
    query_text: str = ""  # the query as given, sent to a server unchanged
    user: str | None = None
    password: str | None = None
    shown: str = ""  # what messages may show: the password as ***
    secrets: tuple[str, ...] = field(default=())

    @property
    def sqlite_path(self) -> str | None:
        """The SQLite database's file (None for an in-memory database)."""
        if self.scheme != "sqlite":
            return None
        path = unquote(self.path[1:]) if self.path.startswith("/") else unquote(self.path)
        return path if path and path != ":memory:" else None

    def database_url(self, extra_query: dict[str, str] | None = None, with_password: bool = False) -> str:
        """A database's URI for SQLAlchemy and MLflow: its driver named, the
        query merged with `extra_query` (the user's settings win), and the
        password only where no other way to give it exists."""
        scheme = self.scheme + (f"+{self.driver}" if self.driver else "")
        query = dict(extra_query or {})
        query.update(dict(self.query))
        if self.scheme == "sqlite":
            return f"sqlite://{self.path}" + (f"?{urlencode(query)}" if query else "")
        userinfo = ""
        if self.user is not None or (with_password and self.password is not None):
            userinfo = quote(self.user or "", safe="")
            if with_password and self.password is not None:
                userinfo += ":" + quote(self.password, safe="")
            userinfo += "@"
        return f"{scheme}://{userinfo}{self.host}{self.path}" + (f"?{urlencode(query)}" if query else "")


def masked(text: str) -> str:
    """A URI that could not be taken apart, as it may be shown: nothing
    between "://" and its last "@", and no secret query value."""
    match = _SCHEME.match(text)
    if match is None:
        return text
    rest = match["rest"]
    if "@" in rest:
        rest = "***@" + rest.rpartition("@")[2]
    return f"{match['scheme']}://{_masked_query(rest)}"


def _masked_query(text: str) -> str:
    base, question, query = text.partition("?")
    if not question:
        return text
    parts = [f"{key}=***" if key.lower() in SECRET_QUERY_KEYS else f"{key}={value}" if value else key
             for key, value in parse_qsl(query, keep_blank_values=True)]
    return f"{base}?{'&'.join(parts)}"


def parse_target_uri(text: str) -> TargetUri:
    """Raises BadUri, whose message never holds the password."""
    match = _SCHEME.match(text.strip())
    if match is None:
        if text.startswith("file:") or "://" not in text:
            raise BadUri(f"{masked(text)}: a file store can't be a sync target (use a tracking server or a database)")
        raise BadUri(f"{masked(text)}: not a tracking URI")
    full_scheme, rest = match["scheme"].lower(), match["rest"]
    scheme, _, driver = full_scheme.partition("+")
    if scheme == "postgres":
        scheme = "postgresql"
    if scheme == "file":
        raise BadUri(f"{masked(text)}: a file store can't be a sync target (use a tracking server or a database)")
    if scheme not in SERVER_SCHEMES and scheme not in DATABASE_SCHEMES:
        raise BadUri(f"{masked(text)}: not a tracking URI (use http://host:port, postgresql://..., mysql://... "
                     "or sqlite:///...)")
    if scheme == "sqlite":
        return _sqlite(text, rest, driver)
    return _with_authority(text, scheme, driver or None, rest)


def _sqlite(text: str, rest: str, driver: str) -> TargetUri:
    path, _, query = rest.partition("?")
    if path and not path.startswith("/"):
        raise BadUri(f"{masked(text)}: not a valid URI: a SQLite URI is sqlite:///relative/path or "
                     "sqlite:////absolute/path")
    query_items = tuple(parse_qsl(query, keep_blank_values=True))
    uri = TargetUri("database", "sqlite", driver or None, "", path, query_items, query)
    return _finish(uri, text)


def _with_authority(text: str, scheme: str, driver: str | None, rest: str) -> TargetUri:
    end = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
    authority, tail = rest[:end], rest[end:]
    userinfo, at, host = authority.rpartition("@")
    if "#" in host or "#" in tail:
        # A fragment means nothing to a target: a "#" there is part of a
        # password that a "/" or "?" cut short.
        raise BadUri(f"{masked(text)}: not a valid URI: it holds a '#' after its user name and password; "
                     f"{ESCAPE_HINT}")
    if not at and "@" in tail and (scheme in DATABASE_SCHEMES or ":" in rest[:rest.find("@")]):
        # "user:pass/word@host": the "/" ended the authority, and the host
        # that urlsplit would find is part of the password.
        raise BadUri(f"{masked(text)}: not a valid URI: {ESCAPE_HINT}")
    path, _, query = tail.partition("?")
    try:
        # urlsplit checks the host and port (an IPv6 address, a port that is
        # no number) and words it as users know it.
        parts = urlsplit(f"{scheme}://{host}")
        parts.port  # noqa: B018
    except ValueError as error:
        raise BadUri(f"{masked(text)}: not a valid URI: {error}") from error
    if scheme in SERVER_SCHEMES and not parts.hostname:
        raise BadUri(f"{masked(text)}: not a valid URI: it names no host")
    user = password = None
    if at:
        name, colon, secret = userinfo.partition(":")
        user = unquote(name)
        password = unquote(secret) if colon else None
    uri = TargetUri("server" if scheme in SERVER_SCHEMES else "database", scheme, driver, host, path,
                    tuple(parse_qsl(query, keep_blank_values=True)), query, user, password)
    return _finish(uri, text)


def _finish(uri: TargetUri, text: str) -> TargetUri:
    """Adds what may be shown and every secret the URI holds."""
    secrets = [uri.password] if uri.password else []
    secrets += [value for key, value in uri.query if key.lower() in SECRET_QUERY_KEYS and value]
    query = "&".join(f"{key}=***" if key.lower() in SECRET_QUERY_KEYS else f"{key}={value}" if value else key
                     for key, value in uri.query)
    scheme = uri.scheme + (f"+{uri.driver}" if uri.driver else "")
    userinfo = ""
    if uri.user is not None:
        userinfo = quote(uri.user, safe="") + (":***" if uri.password is not None else "") + "@"
    elif uri.password is not None:
        userinfo = ":***@"
    shown = f"{scheme}://{userinfo}{uri.host}{uri.path}" + (f"?{query}" if query else "")
    return TargetUri(uri.kind, uri.scheme, uri.driver, uri.host, uri.path, uri.query, uri.query_text, uri.user,
                     uri.password, shown, tuple(secrets))

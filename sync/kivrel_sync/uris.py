"""Target URIs: which kind of target a URI names, the driver it needs, and
the time limits it is given, all decided before MLflow sees it."""

import importlib.util
from urllib.parse import parse_qsl, urlencode, urlsplit

SQL_SCHEMES = {"postgresql", "mysql", "sqlite", "mssql"}
HTTP_SCHEMES = {"http", "https", "databricks"}


class UriError(Exception):
    """The URI names no target this command can sync into."""


def scheme_of(uri: str) -> tuple[str, str]:
    """(scheme, base scheme without the driver): ("postgresql+psycopg", "postgresql")."""
    scheme = uri.split("://", 1)[0].lower() if "://" in uri else ""
    return scheme, scheme.split("+", 1)[0]


def with_query(uri: str, defaults: dict[str, str]) -> str:
    """The URI with `defaults` added to its query, where the user set none.
    Joined as text: urlunsplit would fold sqlite:////abs into sqlite://abs."""
    base, _, query = uri.partition("?")
    present = {key for key, _ in parse_qsl(query, keep_blank_values=True)}
    added = {key: value for key, value in defaults.items() if key not in present}
    if not added:
        return uri
    return f"{base}?{query + '&' if query else ''}{urlencode(added)}"


def check_port(uri: str) -> None:
    """A port that isn't a number or a host that isn't an address is the
    user's typo: said plainly, before any library turns it into a traceback."""
    try:
        parts = urlsplit(uri)
        parts.port  # noqa: B018  (raises ValueError for "host:abc" or a bad IPv6 address)
    except ValueError as error:
        raise UriError(f"not a valid URI: {error}") from None


def resolve(uri: str, timeout: float) -> tuple[str, str]:
    """(URI for MLflow, kind: "http" or "sql"). postgresql:// as users type it
    names no driver, and which one SQLAlchemy then picks depends on its
    version: the installed one is named instead. A file store can't be a
    target: it keeps a sample sent twice as two lines, so no sync to it could
    be exactly once."""
    scheme, base = scheme_of(uri)
    if base == "postgres":
        uri, scheme, base = "postgresql" + uri[len(scheme):], "postgresql", "postgresql"
    if base in ("", "file"):
        raise UriError("a file store can't be a sync target (use a tracking server or a database)")
    if base not in HTTP_SCHEMES and base not in SQL_SCHEMES:
        raise UriError("not a tracking URI (use http://host:port, postgresql://..., mysql://... or sqlite:///...)")
    if base != "sqlite":
        check_port(uri)
    seconds = str(max(1, round(timeout)))
    if base in HTTP_SCHEMES:
        return uri, "http"
    if base == "postgresql":
        if scheme == "postgresql":
            driver = next((d for d in ("psycopg", "psycopg2") if importlib.util.find_spec(d)), None)
            if driver is None:
                raise UriError("postgresql:// needs a PostgreSQL driver: pip install 'psycopg[binary]'")
            uri = f"postgresql+{driver}" + uri[len(scheme):]
        # libpq's own limits: the connection, and data a dead peer leaves unacknowledged.
        return with_query(uri, {"connect_timeout": seconds, "tcp_user_timeout": str(int(seconds) * 1000),
                                "keepalives": "1", "keepalives_idle": "10", "keepalives_interval": "5",
                                "keepalives_count": "3"}), "sql"
    if base == "mysql":
        if scheme == "mysql" and not importlib.util.find_spec("MySQLdb"):
            if importlib.util.find_spec("pymysql"):
                uri = "mysql+pymysql" + uri[len(scheme):]
            else:
                raise UriError("mysql:// needs a MySQL driver: pip install mysqlclient (or PyMySQL, "
                               "then mysql+pymysql://...)")
        return with_query(uri, {"connect_timeout": seconds, "read_timeout": seconds, "write_timeout": seconds}), "sql"
    if base == "sqlite":
        return with_query(uri, {"timeout": seconds}), "sql"  # how long to wait for another writer's lock
    return uri, "sql"


def sqlite_path(uri: str) -> str | None:
    """The database file of a sqlite:/// URI (None for an in-memory one)."""
    path = urlsplit(uri).path
    if uri.startswith("sqlite:////"):
        return "/" + path.lstrip("/")
    if uri.startswith("sqlite:///"):
        return path.lstrip("/") or None
    return None

"""The target URI, taken apart once: hostile URIs as a table, in-process.
What is sent (user, password, host, path, query) and what is shown, and
for a URI that can't be taken apart a message that holds no part of the
password."""

import pytest

from kivrel_sync.errors import BadUri
from kivrel_sync.target_uri import parse_target_uri

# uri -> (kind, user, password, host, path, query as given, shown)
READ = {
    "http://:tok3n@host:5000/mlflow?owner=a@b":
        ("server", "", "tok3n", "host:5000", "/mlflow", "owner=a@b", "http://:***@host:5000/mlflow?owner=a@b"),
    "http://bob:pw1@host:5000/x/bob@y":
        ("server", "bob", "pw1", "host:5000", "/x/bob@y", "", "http://bob:***@host:5000/x/bob@y"),
    "https://alice@mlflow.example.com":
        ("server", "alice", None, "mlflow.example.com", "", "", "https://alice@mlflow.example.com"),
    "http://[::1]:5000": ("server", None, None, "[::1]:5000", "", "", "http://[::1]:5000"),
    "http://a%40b:p%2Fw%3Fd%23@[2001:db8::1]:80/p":
        ("server", "a@b", "p/w?d#", "[2001:db8::1]:80", "/p", "", "http://a%40b:***@[2001:db8::1]:80/p"),
    # Raw "@", "#", ":" and a "%" that starts no escape stay in the password: the host follows the last "@".
    "postgresql://kivrel:Sek#r3t@X%y:z@127.0.0.1:5432/db":
        ("database", "kivrel", "Sek#r3t@X%y:z", "127.0.0.1:5432", "/db", "", "postgresql://kivrel:***@127.0.0.1:5432/db"),
    "postgres://u:p@h/db?sslmode=require&password=s3cret":
        ("database", "u", "p", "h", "/db", "sslmode=require&password=s3cret",
         "postgresql://u:***@h/db?sslmode=require&password=***"),
    "postgresql+psycopg://ünï:çødé@host/dßb":
        ("database", "ünï", "çødé", "host", "/dßb", "", "postgresql+psycopg://%C3%BCn%C3%AF:***@host/dßb"),
    "postgresql:///socket_db": ("database", None, None, "", "/socket_db", "", "postgresql:///socket_db"),
    "sqlite:///relative/mlflow.db": ("database", None, None, "", "/relative/mlflow.db", "", "sqlite:///relative/mlflow.db"),
    "sqlite:////abs/a@b#c.db?timeout=3":
        ("database", None, None, "", "//abs/a@b#c.db", "timeout=3", "sqlite:////abs/a@b#c.db?timeout=3"),
}


@pytest.mark.parametrize("uri", READ)
def test_what_is_read_and_what_is_shown(uri: str):
    kind, user, password, host, path, query, shown = READ[uri]
    parsed = parse_target_uri(uri)
    assert (parsed.kind, parsed.user, parsed.password, parsed.host, parsed.path, parsed.query_text, parsed.shown) == \
        (kind, user, password, host, path, query, shown)
    if password:
        assert password in parsed.secrets


def test_what_the_libraries_are_given():
    database = parse_target_uri("postgresql://u%40x:p%2Fw@h:5/db?connect_timeout=9")
    assert database.database_url({"connect_timeout": "30", "keepalives": "1"}) == \
        "postgresql://u%40x@h:5/db?connect_timeout=9&keepalives=1"  # the user's settings win; no password
    assert database.database_url(with_password=True) == "postgresql://u%40x:p%2Fw@h:5/db?connect_timeout=9"
    assert parse_target_uri("sqlite:////abs/mlflow.db").sqlite_path == "/abs/mlflow.db"
    assert parse_target_uri("sqlite:///rel/mlflow.db").sqlite_path == "rel/mlflow.db"
    assert parse_target_uri("sqlite://").sqlite_path is None


# uri -> (what the message says, what it must never hold)
REFUSED = {
    "postgresql://slash:sl/ash#pw@127.0.0.1:55432/sdb": ("%-escaped", ["sl/ash", "ash#pw", "slash:sl"]),
    "http://alice:sl/ash@127.0.0.1:5000": ("%-escaped", ["sl/ash", "alice:sl"]),
    "http://alice:12/ash@127.0.0.1:5000": ("%-escaped", ["12/ash"]),
    "postgresql://user:p@ss#w/rd%2F:x@127.0.0.1/db": ("%-escaped", ["ss#w", "rd%2F", "p@ss"]),
    "postgresql://u:p?ss@h/db": ("%-escaped", ["p?ss"]),
    "http://127.0.0.1:notaport": ("Port could not be cast to integer value as 'notaport'", []),
    "postgresql://u@[::1:5432/db": ("Invalid IPv6 URL", []),
    "ftp://example/x": ("not a tracking URI", []),
    "./mlruns": ("a file store can't be a sync target", []),
    "file:///tmp/mlruns": ("a file store can't be a sync target", []),
    "http:///no-host": ("it names no host", []),
}


@pytest.mark.parametrize("uri", REFUSED)
def test_a_uri_that_can_not_work_is_refused_without_its_secrets(uri: str):
    said, secrets = REFUSED[uri]
    with pytest.raises(BadUri) as refused:
        parse_target_uri(uri)
    assert said in str(refused.value)
    for secret in secrets:
        assert secret not in str(refused.value)
    if "@" in uri:
        assert "***@" in str(refused.value)  # nothing between "://" and the last "@" is shown

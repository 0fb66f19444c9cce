"""Every form a credential can take in output is scrubbed, whatever its
length: raw, %-escaped, %-decoded, and the base64 of "user:password" that a
proxy's error page may reflect from the Authorization header."""

import base64
from urllib.parse import quote

import pytest

from kivrel_sync.redaction import Scrubber


@pytest.mark.parametrize(("user", "password"), [
    ("alice", "Sek#r3t@X%y:z"), ("bob", "p/w?d"), ("", "tok3n"), ("carol", "x"), ("dave", "pw"),
    ("érin", "mot de passe é"),
])
def test_every_form_of_the_password_is_scrubbed(user: str, password: str):
    scrub = Scrubber()
    scrub.add(password, user)
    basic = base64.b64encode(f"{user}:{password}".encode()).decode()
    leaks = [password, quote(password, safe=""), quote(password), f"Authorization: Basic {basic}",
             f"postgresql://{user}:{quote(password, safe='')}@host/db"]
    for leak in leaks:
        shown = scrub(f"error: the server said: {leak} (end)")
        assert password not in shown and basic not in shown and quote(password, safe="") not in shown, shown
        assert shown.startswith("error: the server said: ") and shown.endswith(" (end)")


def test_the_environment_passwords_are_scrubbed(monkeypatch: pytest.MonkeyPatch):
    monkeypatch.setenv("MLFLOW_TRACKING_USERNAME", "ops")
    monkeypatch.setenv("MLFLOW_TRACKING_PASSWORD", "hunter2")
    monkeypatch.setenv("PGPASSWORD", "pg-secret")
    scrub = Scrubber.from_environment()
    basic = base64.b64encode(b"ops:hunter2").decode()
    assert scrub(f"hunter2 pg-secret Basic {basic}") == "*** *** Basic ***"

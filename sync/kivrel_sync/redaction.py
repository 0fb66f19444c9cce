"""Keeping credentials out of everything the command prints.

The password leaves the URI before any library sees it where the library
can take it otherwise (a tracking server's requests carry it themselves,
libpq reads PGPASSWORD), so no URL a library prints holds it. Every line the
command prints is scrubbed as well, as a second line of defence: a driver's
message may quote its connection string, and a proxy's error page may
reflect the Authorization header. A credential is scrubbed in every form it
can take in output, whatever its length: raw, %-escaped and %-decoded, and
as the base64 of "user:password" that HTTP Basic authentication sends."""

import base64
import os
from dataclasses import dataclass, field
from urllib.parse import quote, unquote

PASSWORD_VARIABLES = ("MLFLOW_TRACKING_PASSWORD", "MLFLOW_TRACKING_TOKEN", "PGPASSWORD", "MYSQL_PWD")
USER_VARIABLES = {"MLFLOW_TRACKING_PASSWORD": "MLFLOW_TRACKING_USERNAME"}
MASK = "***"


def _basic(user: str, password: str) -> str:
    return base64.b64encode(f"{user}:{password}".encode()).decode()


@dataclass
class Scrubber:
    secrets: set[str] = field(default_factory=set)

    def add(self, secret: str | None, user: str | None = None) -> None:
        if not secret:
            return
        forms = {secret, quote(secret, safe=""), quote(secret), unquote(secret), _basic(user or "", secret)}
        if user:
            forms.add(_basic(quote(user, safe=""), secret))
        self.secrets.update(form for form in forms if form)

    def __call__(self, text: str) -> str:
        for secret in sorted(self.secrets, key=len, reverse=True):
            text = text.replace(secret, MASK)
        return text

    @classmethod
    def from_environment(cls) -> "Scrubber":
        scrubber = cls()
        for name in PASSWORD_VARIABLES:
            user_variable = USER_VARIABLES.get(name)
            scrubber.add(os.environ.get(name), os.environ.get(user_variable) if user_variable else None)
        return scrubber

"""The one HTTP transport to a tracking server: every request kivrel-sync
makes (API calls, artifact uploads, the parts of a multipart upload) goes
through send(), and every way one can fail is sorted by one map, so that
what the sync does next, and the words the user reads, never depend on
which kind of request failed:

- no answer within the time limit: TargetUnavailable, naming it;
- a connection that can't be made, or that drops: TargetUnavailable, in
  words ("Connection refused", "the server closed the connection without
  an answer"), never a library's repr; a repeatable request whose answer
  was lost (the connection dropped after it went out) is sent again after
  0.5, 1 and 2 s;
- a TLS certificate or handshake the client refuses, a redirect loop, a
  URL the library can't use: TargetRefused (no retry mends it);
- a body that can't be sent (the store's file changed or can't be read
  while it is read for the request): the body's own exception, unwrapped.

test_http.py holds the map against every exception requests has."""

import http.client
import re
import socket
import ssl
import threading
import time

import requests
import requests.exceptions as rx
from urllib3.exceptions import ProtocolError

from kivrel_sync.errors import TargetRefused, TargetUnavailable

QUICK_TRIES = 4

# Each exception requests raises from a request, by its own class: what it
# means for the sync ("outage": the target is gone or did not answer, a
# later round tries again; "refused": the target, or the way to it, refuses
# us; "lost": the answer to a request that went out was lost, which a
# repeatable request sends again), and the words that say so. Looked up by
# the class's MRO: a subclass that requests adds later falls to its parent's.
OUTCOMES: dict[type, tuple[str, str]] = {
    rx.ConnectTimeout: ("outage", "did not answer within {timeout:g} s"),
    rx.ReadTimeout: ("outage", "did not answer within {timeout:g} s"),
    rx.Timeout: ("outage", "did not answer within {timeout:g} s"),
    rx.SSLError: ("refused", "refused the TLS connection: {reason}"),
    rx.ProxyError: ("outage", "can't be reached through the proxy: {reason}"),
    rx.ConnectionError: ("outage", "can't be reached: {reason}"),
    rx.ChunkedEncodingError: ("lost", "cut its answer short: {reason}"),
    rx.ContentDecodingError: ("outage", "sent an answer that can't be decoded: {reason}"),
    rx.TooManyRedirects: ("refused", "redirects too many times (the URL may name no tracking server): {reason}"),
    rx.MissingSchema: ("refused", "has a URL that can't be used: {reason}"),
    rx.InvalidSchema: ("refused", "has a URL that can't be used: {reason}"),
    rx.InvalidURL: ("refused", "has a URL that can't be used: {reason}"),
    rx.URLRequired: ("refused", "has a URL that can't be used: {reason}"),
    rx.InvalidHeader: ("refused", "can't be sent the login given (an invalid header): {reason}"),
    rx.InvalidProxyURL: ("refused", "can't be reached: the proxy's URL can't be used: {reason}"),
    rx.RetryError: ("outage", "can't serve now: {reason}"),
    rx.StreamConsumedError: ("outage", "can't be sent the request again: {reason}"),
    rx.UnrewindableBodyError: ("outage", "can't be sent the request again: {reason}"),
    rx.JSONDecodeError: ("refused", "answered with no JSON (it may be no MLflow tracking server): {reason}"),
    rx.InvalidJSONError: ("refused", "can't be sent the request: {reason}"),
    rx.HTTPError: ("refused", "answered with an error: {reason}"),
    rx.RequestException: ("outage", "can't be reached: {reason}"),
}


_ERRNO_TEXT = re.compile(r"\[Errno -?\d+\] ([^'\")\]]+)")


def outcome_of(error: rx.RequestException) -> tuple[str, str]:
    for kind in type(error).__mro__:
        if kind in OUTCOMES:
            return OUTCOMES[kind]
    return OUTCOMES[rx.RequestException]


def reason_words(error: BaseException) -> str:
    """The cause inside a transport error, in words: the innermost system
    error's text, or what a dropped connection means, never a repr."""
    seen: set[int] = set()
    pending = [error]
    found = None
    while pending:
        current = pending.pop(0)
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        if isinstance(current, http.client.RemoteDisconnected):
            return "the server closed the connection without an answer"
        if isinstance(current, http.client.IncompleteRead):
            return "the server's answer was cut short"
        if isinstance(current, socket.gaierror):
            return f"its host name can't be resolved ({current.strerror})"
        if isinstance(current, ssl.SSLCertVerificationError):
            return current.verify_message or current.reason or "its certificate can't be verified"
        if isinstance(current, ssl.SSLError):
            return current.reason or "the TLS handshake failed"
        if isinstance(current, OSError) and current.strerror:
            found = found or current.strerror
        # urllib3 keeps the cause in its message too: "... [Errno 111] Connection refused".
        said = _ERRNO_TEXT.findall(str(current))
        if said:
            found = found or said[-1].strip()
        pending += [a for a in getattr(current, "args", ()) if isinstance(a, BaseException)]
        pending += [getattr(current, name, None) for name in ("reason", "_reason")
                    if isinstance(getattr(current, name, None), BaseException)]
        pending += [current.__cause__, current.__context__]
    if found:
        return found
    text = " ".join(str(a) for a in getattr(error, "args", ()) if isinstance(a, str)).strip()
    return text.splitlines()[0] if text else "the connection failed"


def error_of(response: requests.Response) -> tuple[str | None, str]:
    """(error code, the whole message) of an answer that is an error."""
    try:
        body = response.json()
        return body.get("error_code"), str(body.get("message", body.get("detail", ""))).strip()
    except (ValueError, AttributeError):
        return None, response.text.strip()[:4000] or response.reason or ""


class Transport:
    """requests' sessions (one per thread of the sync, each with its pooled
    connections), closed with the target."""

    def __init__(self, shown: str, timeout: float, headers: dict[str, str], auth, verify, cert):
        self.shown = shown
        self.timeout = timeout
        self._headers = headers
        self._auth = auth
        self._verify = verify
        self._cert = cert
        self._local = threading.local()
        self._sessions: list[requests.Session] = []
        self._lock = threading.Lock()

    @property
    def _session(self) -> requests.Session:
        if not hasattr(self._local, "session"):
            self._local.session = requests.Session()
            with self._lock:
                self._sessions.append(self._local.session)
        return self._local.session

    def failure(self, error: rx.RequestException):
        """The SyncError that `error` means."""
        kind, words = outcome_of(error)
        message = f"{self.shown} " + words.format(timeout=self.timeout, reason=reason_words(error))
        return TargetRefused(message) if kind == "refused" else \
            TargetUnavailable(message, hint="timeout" if isinstance(error, rx.Timeout) else None)

    def send(self, method: str, url: str, *, data=None, headers: dict[str, str] | None = None,
             repeatable: bool = True, login: bool = True) -> requests.Response:
        """The response to one request (of any status). A repeatable request
        whose answer was lost is sent again; every other failure raises the
        SyncError the map gives it. `login`: whether the server's login goes
        with it (not to a URL an artifact store handed out for a part)."""
        headers = dict(self._headers, **(headers or {})) if login else dict(headers or {})
        for attempt in range(QUICK_TRIES):
            try:
                return self._session.request(method, url, data=data, headers=headers,
                                             auth=self._auth if login else None,
                                             timeout=(self.timeout, self.timeout), verify=self._verify,
                                             cert=self._cert if login else None)
            except rx.RequestException as error:
                lost = outcome_of(error)[0] == "lost" or (
                    isinstance(error, rx.ConnectionError) and not isinstance(error, rx.Timeout)
                    and error.args and isinstance(error.args[0], ProtocolError))
                if lost and repeatable and attempt + 1 < QUICK_TRIES:
                    time.sleep(0.5 * 2**attempt)
                    continue
                raise self.failure(error) from error
        raise AssertionError("unreachable")

    def close(self) -> None:
        with self._lock:
            sessions, self._sessions = self._sessions, []
        for session in sessions:
            session.close()

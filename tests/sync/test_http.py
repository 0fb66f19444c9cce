"""The transport's one map from what requests raises to what the sync does
next: every exception class requests has is in it by name (one added in
a later release fails here first), and the words a user reads are the
cause's, never a library's repr."""

import http.client
import inspect
import socket

import pytest
import requests.exceptions as rx
from urllib3.exceptions import NameResolutionError, NewConnectionError, ProtocolError

from kivrel_sync.errors import TargetRefused, TargetUnavailable
from kivrel_sync.targets.http import OUTCOMES, Transport, outcome_of, reason_words


def test_every_exception_requests_raises_is_mapped():
    raised = {kind for _, kind in inspect.getmembers(rx, inspect.isclass)
              if issubclass(kind, rx.RequestException)}
    assert raised - set(OUTCOMES) == set()
    assert {kind for kind, _ in OUTCOMES.values()} <= {"outage", "refused", "lost"}


def connection_error(cause: BaseException) -> rx.ConnectionError:
    return rx.ConnectionError(ProtocolError("Connection aborted.", cause))


@pytest.mark.parametrize("error, words, kind", [
    (connection_error(http.client.RemoteDisconnected("Remote end closed connection without response")),
     "can't be reached: the server closed the connection without an answer", TargetUnavailable),
    (connection_error(ConnectionResetError(104, "Connection reset by peer")),
     "can't be reached: Connection reset by peer", TargetUnavailable),
    (rx.ConnectionError(NewConnectionError(None, "Failed to establish a new connection: [Errno 111] Connection refused")),
     "can't be reached: Connection refused", TargetUnavailable),
    (rx.ConnectionError(NameResolutionError("nowhere.invalid", None, socket.gaierror(-2, "Name or service not known"))),
     "can't be reached: its host name can't be resolved (Name or service not known)", TargetUnavailable),
    (rx.ReadTimeout("HTTPConnectionPool(host='x', port=1): Read timed out."), "did not answer within 30 s",
     TargetUnavailable),
    (rx.SSLError("certificate verify failed"), "refused the TLS connection: certificate verify failed", TargetRefused),
    (rx.TooManyRedirects("Exceeded 30 redirects."), "redirects too many times", TargetRefused),
    (rx.ChunkedEncodingError(ProtocolError("Connection broken", http.client.IncompleteRead(b"x", 10))),
     "cut its answer short: the server's answer was cut short", TargetUnavailable),
])
def test_a_failure_is_told_in_the_words_of_its_cause(error: Exception, words: str, kind: type):
    transport = Transport("http://mlflow:5000", 30.0, {}, None, True, None)
    failure = transport.failure(error)
    assert isinstance(failure, kind) and str(failure).startswith("http://mlflow:5000 ")
    assert words in str(failure), str(failure)
    assert "Error(" not in str(failure) and "('" not in str(failure)


def test_outcomes_follow_a_subclass_to_its_parent():
    class Later(rx.ConnectTimeout):  # as a later requests might add
        pass

    assert outcome_of(Later()) == OUTCOMES[rx.ConnectTimeout]
    assert reason_words(rx.ConnectionError()) == "the connection failed"

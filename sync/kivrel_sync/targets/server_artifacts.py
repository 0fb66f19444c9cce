"""A run's artifacts into a tracking server, through its artifact proxy
(mlflow-artifacts): in parts where its artifact store takes them (MLflow's
multipart upload), else in one streamed request; never the whole file in
memory. Whether the server serves artifacts at all is asked once, by a
listing of a run's artifact root (a 404 there, or 503 "disabled", is
--no-serve-artifacts); after that a refusal of one file is that file's
alone, and the others are sent.

MLflow's server keeps some names under another name or refuses them: it
decodes a percent sign followed by two hex digits a second time ("%41.txt"
arrives as "A.txt", "a%2Fb" as "a/b"), drops tabs and carriage returns,
answers a line feed with 404 and "#" with "Invalid path". Such a file is
told and not sent, rather than reported as sent under a name it never
had."""

import json
import re
import threading
from urllib.parse import quote

from kivrel_sync.errors import ArtifactsNotServed, ItemRefused, TargetUnavailable
from kivrel_sync.targets.artifact_files import HashingReader, copy_into, local_root, proxy_path, sha256_of_source, url_of
from kivrel_sync.targets.base import ArtifactSource
from kivrel_sync.targets.http import error_of

ARTIFACTS_API = "/api/2.0/mlflow-artifacts"
# Files above this go in parts where the server's artifact store takes them.
MULTIPART_ABOVE = 256 << 20
PART_SIZE = 128 << 20
TEMPORARY = {429, 502, 503, 504}
DISABLED_WORDS = "--no-serve-artifacts"

_ESCAPE = re.compile(r"%[0-9A-Fa-f]{2}")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def name_refusal(relative: str) -> str | None:
    """Why a tracking server can't keep an artifact under this path, or None."""
    escape = _ESCAPE.search(relative)
    if escape:
        return (f"its name holds {escape[0]!r}, which a tracking server decodes once more and keeps under another "
                "name: not sent")
    control = _CONTROL.search(relative)
    if control:
        return (f"its name holds a control character ({control[0]!r}), which a tracking server drops or refuses: "
                "not sent")
    if "#" in relative:
        return "its name holds '#', which a tracking server refuses in an artifact's path: not sent"
    return None


class ServerArtifacts:
    def __init__(self, server):
        self._server = server
        self._served: dict[str, bool] = {}  # by the server's artifact root (the experiment's part of it)
        self._lock = threading.Lock()

    def upload(self, artifact_uri: str, relative: str, source: ArtifactSource) -> str:
        server = self._server
        root = proxy_path(artifact_uri)
        if root is None and local_root(artifact_uri) is not None:
            # A server whose artifact root is a path (--default-artifact-root
            # /shared/mlflow) has its clients write there themselves, as
            # MLflow's client does: a folder they all mount.
            return copy_into(artifact_uri, relative, source)
        if root is None:
            raise ArtifactsNotServed(f"{server.shown} keeps its runs' artifacts at {artifact_uri.split('/')[0]}//..., "
                                     "which it does not serve: start it with --serve-artifacts (MLflow's default) "
                                     "to take them")
        self._probe(root)
        refusal = name_refusal(relative)
        if refusal:
            raise ItemRefused(refusal)
        what = f"the artifact {relative!r}"
        try:
            if source.size > MULTIPART_ABOVE:
                sent = self._upload_in_parts(root, relative, source)
                if sent is not None:
                    return sent
            body = HashingReader(source)
            self._send("PUT", url_of(server.base, root, relative), what, body,
                       {"Content-Type": "application/octet-stream"})
            return body.digest.hexdigest()
        except TargetUnavailable as error:
            # A server that drops the connection over one file (a folder of
            # that name in its store) still answers the next request: then
            # the file is the one refused, not the server gone.
            server.still_answers()
            raise ItemRefused(f"the target did not take {what}: {error}") from error

    def _probe(self, root: str) -> None:
        """Raises ArtifactsNotServed where the server serves no artifacts."""
        folder = root.split("/", 1)[0]
        with self._lock:
            served = self._served.get(folder)
        if served is None:
            server = self._server
            url = server.url(f"{ARTIFACTS_API}/artifacts") + ("&" if server.query else "?") + f"path={quote(root)}"
            response = server.transport.send("GET", url)
            served = True
            if response.status_code == 404 or (response.status_code == 503 and DISABLED_WORDS in response.text):
                served = False
            elif response.status_code >= 300:
                self._failure(response, "the listing of the run's artifacts")
            with self._lock:
                self._served[folder] = served
        if not served:
            raise ArtifactsNotServed(f"{self._server.shown} serves no artifacts (its mlflow-artifacts endpoint "
                                     "answers 404, or says it is disabled): start it with --serve-artifacts to "
                                     "take them")

    def _send(self, method: str, url: str, what: str, body, headers: dict[str, str], unsupported_ok: bool = False):
        """One request with a body (streamed where it is a file), its answer
        sorted; None for a 501 when `unsupported_ok`."""
        server = self._server
        response = server.transport.send(method, url + (f"?{server.query}" if server.query else ""), data=body,
                                         headers=headers)
        if response.status_code < 300:
            return response
        if unsupported_ok and response.status_code == 501:
            return None
        self._failure(response, what)

    def _failure(self, response, what: str):
        server = self._server
        code, full = error_of(response)
        message = full.splitlines()[0][:300] if full else ""
        if response.status_code in TEMPORARY:
            raise TargetUnavailable(f"{server.shown} can't serve now: HTTP {response.status_code} {message}")
        server.refuse_login(response, message)
        raise ItemRefused(f"the target refused {what}: {code or response.status_code}: {message}", code=code)

    def _upload_in_parts(self, root: str, relative: str, source: ArtifactSource) -> str | None:
        """MLflow's multipart upload (an S3, GCS or Azure artifact store, which
        hands out a URL per part); None where the store has none (501)."""
        server = self._server
        folder, _, name = f"{root}/{relative}".rpartition("/")
        parts = -(-source.size // PART_SIZE)
        api = f"{server.base}{ARTIFACTS_API}/mpu"
        what = f"the artifact {relative!r}"
        json_headers = {"Content-Type": "application/json"}
        response = self._send("POST", f"{api}/create/{quote(folder)}", what,
                              json.dumps({"path": name, "num_parts": parts}), json_headers, unsupported_ok=True)
        if response is None:
            return None
        created = response.json()
        upload_id, done = created["upload_id"], []
        try:
            for credential in sorted(created.get("credentials", []), key=lambda c: int(c["part_number"])):
                number = int(credential["part_number"])
                start = (number - 1) * PART_SIZE
                part = HashingReader(source, start, min(PART_SIZE, source.size - start))
                # The part goes to the URL the artifact store handed out: our
                # server's login is no business of it.
                answer = server.transport.send("PUT", credential["url"], data=part,
                                               headers=credential.get("headers") or {}, login=False)
                if answer.status_code >= 300:
                    raise ItemRefused(f"the artifact store refused part {number} of {relative!r}: "
                                      f"HTTP {answer.status_code}")
                done.append({"part_number": number, "etag": answer.headers.get("ETag", ""), "url": credential["url"]})
            self._send("POST", f"{api}/complete/{quote(folder)}", what,
                       json.dumps({"path": name, "upload_id": upload_id, "parts": done}), json_headers)
        except BaseException:
            try:
                self._send("POST", f"{api}/abort/{quote(folder)}", what,
                           json.dumps({"path": name, "upload_id": upload_id}), json_headers)
            except Exception:  # noqa: BLE001 - the failure that ended the upload is the one to tell
                pass
            raise
        return sha256_of_source(source)  # what the parts held, read again: the file as it stands

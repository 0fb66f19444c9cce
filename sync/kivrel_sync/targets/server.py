"""An MLflow tracking server, through its REST API (/api/2.0/mlflow), which
every server from MLflow 2.0 on speaks: the same endpoints and bodies
MLflow's own client sends, made here so that what is sent does not depend on
the version of MLflow installed beside kivrel-sync, and so that every answer
is sorted as the sync needs it. What reaching the server can do is sorted by
the one transport (targets.http); what an answer says, here:

- 502/503/504/429 and TEMPORARILY_UNAVAILABLE (after a few quick tries):
  TargetUnavailable, an outage;
- 401/403: TargetRefused, the login;
- an endpoint the server doesn't have: TargetRefused, naming the version needed;
- a refusal of one item (400, or a 500 while the server still answers
  the next request): ItemRefused.

A write whose answer is lost (the connection dropped after the server did
the work) is sent again: every write is one that may be repeated. Artifacts
go through targets.server_artifacts."""

import json
import math
import os
import re
import time
from collections.abc import Sequence

import requests

from kivrel_sync.errors import ItemRefused, RunNotActive, TargetRefused, TargetUnavailable
from kivrel_sync.progress import SOURCE_RUN_TAG
from kivrel_sync.target_uri import TargetUri
from kivrel_sync.run_inputs import DatasetInput
from kivrel_sync.targets.base import ArtifactSource, Limits, NewRun, Sample, TargetExperiment, TargetRun, Traits
from kivrel_sync.targets.http import QUICK_TRIES, Transport, error_of
from kivrel_sync.targets.server_artifacts import ServerArtifacts

API = "/api/2.0/mlflow/"
PAGE = 1000
# A server answers a write that lost a race on its database (another sync's
# write of the same row) with BAD_REQUEST or an internal error whose only
# sign is the database's words: a moment later the same write goes through.
LOST_RACE_WORDS = re.compile(r"UniqueViolation|duplicate key value|UNIQUE constraint failed|Duplicate entry"
                             r"|deadlock detected|Deadlock found|could not serialize access|database is locked")
# MLflow refuses a write into a deleted run with INVALID_PARAMETER_VALUE,
# like any bad value: these words alone tell it.
NOT_ACTIVE_WORDS = "must be in the 'active' state"
TEMPORARY = {429, 502, 503, 504}
# Source run ids that a search filter holds as they are; any other is found
# by listing the experiment's synced runs.
PLAIN_ID = re.compile(r"[A-Za-z0-9_.\-]+")


def json_double(value: float) -> float | str:
    """A double as protobuf's JSON has it: NaN and the infinities as words."""
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")


def _pairs(items: Sequence[tuple[str, str]]) -> list[dict[str, str]]:
    return [{"key": key, "value": value} for key, value in items]


def _run_of(data: dict) -> TargetRun:
    info, body = data.get("info", {}), data.get("data", {})
    return TargetRun(
        run_id=info.get("run_id") or info.get("run_uuid"),
        stage=info.get("lifecycle_stage", "active"),
        status=info.get("status"),
        start_time=int(info["start_time"]) if info.get("start_time") is not None else None,
        end_time=int(info["end_time"]) if info.get("end_time") is not None else None,
        params={p["key"]: p.get("value", "") for p in body.get("params", [])},
        tags={t["key"]: t.get("value", "") for t in body.get("tags", [])},
        artifact_uri=info.get("artifact_uri"),
    )


class ServerTarget:
    # MLflow's log-batch limits; its API names a run without a name at random;
    # runs/create makes one run, and runs/update sets the status after the batch.
    traits = Traits(Limits(samples=1000, params=100, tags=100, entities=1000), keeps_empty_run_names=False,
                    has_summaries=False, runs_per_request=1, finishes_apart=True)

    def __init__(self, uri: TargetUri, timeout: float):
        self.shown = uri.shown
        self.timeout = timeout
        self.base = f"{uri.scheme}://{uri.host}{uri.path.rstrip('/')}"
        self.query = uri.query_text
        headers = {"User-Agent": "kivrel-sync"}
        auth = None
        user = uri.user if uri.password is not None else os.environ.get("MLFLOW_TRACKING_USERNAME")
        password = uri.password if uri.password is not None else os.environ.get("MLFLOW_TRACKING_PASSWORD")
        token = os.environ.get("MLFLOW_TRACKING_TOKEN")
        if password is not None and user:
            auth = (user, password)
        elif password:  # "http://:token@host": the password alone is a bearer token
            token = password
        if token and auth is None:
            headers["Authorization"] = f"Bearer {token}"
        verify: bool | str = True
        if os.environ.get("MLFLOW_TRACKING_INSECURE_TLS", "").lower() == "true":
            verify = False
        elif os.environ.get("MLFLOW_TRACKING_SERVER_CERT_PATH"):
            verify = os.environ["MLFLOW_TRACKING_SERVER_CERT_PATH"]
        cert = os.environ.get("MLFLOW_TRACKING_CLIENT_CERT_PATH") or None
        self.transport = Transport(self.shown, timeout, headers, auth, verify, cert)
        self.artifacts = ServerArtifacts(self)
        self._check()

    # --- requests -----------------------------------------------------------

    def url(self, path: str) -> str:
        return f"{self.base}{path}" + (f"?{self.query}" if self.query else "")

    def _check(self) -> None:
        """Once, before anything else: the server answers, and takes our login."""
        self._call("POST", "experiments/search", "the experiment listing", {"max_results": 1}, read=True)

    def _call(self, method: str, endpoint: str, what: str, body: dict | None = None, read: bool = False) -> dict:
        data = None if body is None else json.dumps(body)
        headers = {"Content-Type": "application/json"} if data is not None else {}
        for attempt in range(QUICK_TRIES):
            last = attempt + 1 == QUICK_TRIES
            response = self.transport.send(method, self.url(f"{API}{endpoint}"), data=data, headers=headers)
            if response.status_code == 200:
                try:
                    return response.json() if response.content else {}
                except ValueError as error:
                    raise TargetRefused(f"{self.shown} is not an MLflow tracking server: {endpoint} answered "
                                        "with no JSON") from error
            code, full = error_of(response)
            message = full.splitlines()[0][:300] if full else ""
            if response.status_code in TEMPORARY or code == "TEMPORARILY_UNAVAILABLE":
                if not last:
                    time.sleep(0.5 * 2**attempt)
                    continue
                raise TargetUnavailable(f"{self.shown} can't serve now: HTTP {response.status_code} {message}")
            self.refuse_login(response, message)
            if response.status_code in (404, 405) and code in (None, "ENDPOINT_NOT_FOUND"):
                raise TargetRefused(f"{self.shown} has no {API}{endpoint} endpoint (HTTP {response.status_code}): "
                                    "kivrel-sync needs an MLflow tracking server 2.0 or later")
            if NOT_ACTIVE_WORDS in full:
                raise RunNotActive(message)
            if not last and LOST_RACE_WORDS.search(full):
                time.sleep(0.1 * 2**attempt)  # lost a race with another sync's write of the same row
                continue
            if read:
                raise TargetRefused(f"{self.shown} refused {what}: {code or response.status_code}: {message}")
            if response.status_code >= 500:
                self.still_answers()
            raise ItemRefused(f"the target refused {what}: {code or response.status_code}: {message}", code=code)
        raise AssertionError("unreachable")

    def refuse_login(self, response: requests.Response, message: str) -> None:
        """Raises TargetRefused where the answer refuses our login."""
        code = error_of(response)[0]
        if response.status_code in (401, 403) or code in ("UNAUTHENTICATED", "PERMISSION_DENIED"):
            raise TargetRefused(f"{self.shown} refused the login: HTTP {response.status_code} {message}")

    def still_answers(self) -> None:
        """After a server error: whether it was the item's (the server still
        answers) or the server's (an outage)."""
        self._call("POST", "experiments/search", "the experiment listing", {"max_results": 1}, read=True)

    # --- experiments --------------------------------------------------------

    def experiments(self) -> list[TargetExperiment]:
        found, token = [], None
        while True:
            body = {"max_results": PAGE, "view_type": "ALL", **({"page_token": token} if token else {})}
            page = self._call("POST", "experiments/search", "the experiment listing", body, read=True)
            for e in page.get("experiments", []):
                found.append(TargetExperiment(e["experiment_id"], e["name"], e.get("lifecycle_stage", "active"),
                                              {t["key"]: t.get("value", "") for t in e.get("tags", [])}))
            token = page.get("next_page_token")
            if not token:
                return found

    def create_experiment(self, name: str, tags: dict[str, str]) -> tuple[str, bool]:
        try:
            made = self._call("POST", "experiments/create", f"the experiment {name!r}",
                              {"name": name, "tags": _pairs(list(tags.items()))})
            return made["experiment_id"], True
        except ItemRefused as refusal:
            if refusal.code != "RESOURCE_ALREADY_EXISTS":
                raise
        # Made by another sync a moment ago, or by an attempt whose answer was lost.
        for experiment in self.experiments():
            if experiment.name == name:
                return experiment.experiment_id, False
        raise ItemRefused(f"the target says the experiment {name!r} exists, but does not list it")

    def set_experiment_tags(self, experiment_id: str, tags: dict[str, str]) -> None:
        for key, value in tags.items():
            self._call("POST", "experiments/set-experiment-tag", f"the experiment tag {key!r}",
                       {"experiment_id": experiment_id, "key": key, "value": value})

    # --- runs ---------------------------------------------------------------

    def synced_runs(self, experiment_id: str, source_run_ids: Sequence[str] | None = None,
                    summary: bool = False, started_within: tuple[int, int] | None = None) -> list[TargetRun]:
        # A few runs are asked for by their source id; runs just made, by the
        # span of their start times (a search takes no list of tag values,
        # and the experiment's whole listing for every batch of new runs
        # would cost a sweep's sync minutes); others with the listing.
        if started_within is not None and source_run_ids is not None:
            wanted = set(source_run_ids)
            first, last = started_within
            return [run for run in self._search(experiment_id, f"attributes.start_time >= {int(first)} "
                                                               f"AND attributes.start_time <= {int(last)}")
                    if run.source_run_id in wanted]
        if source_run_ids is not None and len(source_run_ids) <= 20 and all(PLAIN_ID.fullmatch(i)
                                                                            for i in source_run_ids):
            found = []
            for source_run_id in source_run_ids:
                found += self._search(experiment_id, f"tags.`{SOURCE_RUN_TAG}` = '{source_run_id}'")
            return found
        found = self._search(experiment_id, f"tags.`{SOURCE_RUN_TAG}` LIKE '%'")
        if source_run_ids is not None:
            wanted = set(source_run_ids)
            found = [run for run in found if run.source_run_id in wanted]
        return found

    def _search(self, experiment_id: str, condition: str) -> list[TargetRun]:
        found, token = [], None
        while True:
            body = {"experiment_ids": [experiment_id], "filter": condition, "run_view_type": "ALL",
                    "max_results": PAGE, **({"page_token": token} if token else {})}
            page = self._call("POST", "runs/search", "the run search", body, read=True)
            found += [_run_of(run) for run in page.get("runs", [])]
            token = page.get("next_page_token")
            if not token:
                return found

    def create_runs(self, experiment_id: str, new: list[NewRun]) -> tuple[list[TargetRun], int]:
        made = []
        for run in new:
            tags = {SOURCE_RUN_TAG: run.source_run_id, **({"mlflow.user": run.user} if run.user else {})}
            body = {"experiment_id": experiment_id, "tags": _pairs(list(tags.items())),
                    **({"start_time": run.start_time} if run.start_time is not None else {}),
                    **({"run_name": run.name} if run.name else {}), **({"user_id": run.user} if run.user else {})}
            made.append(_run_of(self._call("POST", "runs/create", f"the run {run.source_run_id}", body)["run"]))
        return made, len(new)

    def write(self, run_id: str, what: str, *, params: Sequence[tuple[str, str]] = (),
              tags: Sequence[tuple[str, str]] = (), samples: Sequence[Sample] = (),
              finish: tuple[str, int | None] | None = None) -> int:
        requests_made = 0
        # The status goes first: the batch carries the tags that record how
        # far the run is synced (its store state among them), and a sync cut
        # between the two requests must leave that record behind, not ahead:
        # a run recorded whole but left RUNNING would never be looked at again.
        if finish is not None:
            status, end_time = finish
            self._call("POST", "runs/update", what, {"run_id": run_id, "status": status,
                                                      **({"end_time": end_time} if end_time is not None else {})})
            requests_made += 1
        if params or tags or samples:
            # The body MLflow's client sends, made by json.dumps: protobuf's
            # pure-Python JSON writer costs more per sample than the whole
            # rest of a sync.
            self._call("POST", "runs/log-batch", what, {
                "run_id": run_id,
                "metrics": [{"key": key, "value": json_double(value), "timestamp": timestamp, "step": step}
                            for key, value, timestamp, step in samples],
                "params": _pairs(params), "tags": _pairs(tags)})
            requests_made += 1
        return requests_made

    def log_inputs(self, run_id: str, inputs: Sequence[DatasetInput]) -> int:
        datasets = [{"dataset": {"name": item.name, "digest": item.digest, "source_type": item.source_type,
                                 "source": item.source,
                                 **({"schema": item.schema} if item.schema is not None else {}),
                                 **({"profile": item.profile} if item.profile is not None else {})},
                     "tags": _pairs(item.tags)} for item in inputs]
        self._call("POST", "runs/log-inputs", "the run's datasets", {"run_id": run_id, "datasets": datasets})
        return 1

    # --- artifacts ----------------------------------------------------------

    def upload_artifact(self, artifact_uri: str, relative: str, source: ArtifactSource) -> str:
        return self.artifacts.upload(artifact_uri, relative, source)

    def delete_run(self, run_id: str, tags: dict[str, str]) -> None:
        for key, value in tags.items():
            self._call("POST", "runs/set-tag", f"the run {run_id}", {"run_id": run_id, "key": key, "value": value})
        self._call("POST", "runs/delete", f"the run {run_id}", {"run_id": run_id})

    def rewind(self, run_id: str, cuts: Sequence[tuple[int, Sequence[str]]], tags: Sequence[tuple[str, str]]) -> int:
        # The API deletes no value: the rewinds are recorded, the values stay.
        from kivrel_sync.batch import write_tags

        return write_tags(self, run_id, f"the run {run_id}", list(tags), self.traits.limits)

    def delete_tags(self, run_id: str, keys: Sequence[str]) -> int:
        for key in keys:
            try:
                self._call("POST", "runs/delete-tag", f"the run {run_id}", {"run_id": run_id, "key": key})
            except ItemRefused as refusal:
                if refusal.code != "RESOURCE_DOES_NOT_EXIST":  # gone already: what was asked
                    raise
        return len(keys)

    def restore_run(self, run_id: str, untag: str) -> TargetRun:
        self._call("POST", "runs/restore", f"the run {run_id}", {"run_id": run_id})
        self._call("POST", "runs/delete-tag", f"the run {run_id}", {"run_id": run_id, "key": untag})
        return TargetRun(run_id, "active")

    def close(self) -> None:
        self.transport.close()


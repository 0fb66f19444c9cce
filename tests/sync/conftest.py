"""The sync tests' real peers: PostgreSQL and `mlflow server` on it, one of
each for the whole session (each test keeps to experiments of its own)."""

import pytest

from peers import PeerError, mlflow_server as start_mlflow_server, postgres_cluster


@pytest.fixture(scope="session")
def postgres():
    try:
        with postgres_cluster() as cluster:
            yield cluster
    except PeerError as error:
        pytest.fail(str(error))


@pytest.fixture(scope="session")
def mlflow_server(postgres, tmp_path_factory: pytest.TempPathFactory):
    """`mlflow server` on a database of its own in the cluster; its base URL."""
    try:
        with start_mlflow_server(postgres.create_database("served"), tmp_path_factory.mktemp("server")) as base:
            yield base
    except PeerError as error:
        pytest.fail(str(error))

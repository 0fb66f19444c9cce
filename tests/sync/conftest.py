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
        with start_mlflow_server(postgres.create_database("served"), tmp_path_factory.mktemp("server"), workers=2) as base:
            yield base
    except PeerError as error:
        pytest.fail(str(error))


@pytest.fixture(scope="session")
def sqlite_template(tmp_path_factory: pytest.TempPathFactory):
    """A SQLite database with MLflow's schema, made once (MLflow's migrations
    take seconds) by kivrel-sync's own opener."""
    from kivrel_sync.target_uri import parse_target_uri
    from kivrel_sync.targets.opening import open_target

    path = tmp_path_factory.mktemp("template") / "mlflow.db"
    open_target(parse_target_uri(f"sqlite:///{path}"), 30, 2, False, str(path.parent)).close()
    return path


@pytest.fixture
def sqlite_target(sqlite_template, tmp_path):
    """new(path=None) -> the URI of a copy of the template: a database that
    kivrel-sync would otherwise make, for the tests whose subject is not its
    making (that has tests of its own)."""
    import shutil

    def new(path=None) -> str:
        path = path or tmp_path / "mlflow.db"
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(sqlite_template, path)
        return f"sqlite:///{path}"

    return new

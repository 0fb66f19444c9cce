"""kivrel-sync: copies a kivrel_cpp tracking store into an MLflow tracking
server or database, incrementally and exactly once."""

from importlib.metadata import PackageNotFoundError, version

try:  # it ships in kivrel_cpp's distribution, under that distribution's version
    __version__ = version("kivrel_cpp")
except PackageNotFoundError:  # pragma: no cover (run from a source tree)
    __version__ = "unknown"

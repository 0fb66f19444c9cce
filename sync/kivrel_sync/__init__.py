"""kivrel-sync: copies a kivrel_cpp tracking store into an MLflow tracking
server or database, incrementally and exactly once."""


def __getattr__(name: str):
    # Looked up when asked for, not on import: the command takes over SIGINT
    # and SIGTERM first thing, and importlib.metadata would come before that.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:  # it ships in kivrel_cpp's distribution, under that distribution's version
        return version("kivrel_cpp")
    except PackageNotFoundError:  # pragma: no cover (run from a source tree)
        return "unknown"

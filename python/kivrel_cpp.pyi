# Type stub for the kivrel_cpp extension module.
import typing

# Texts reach the native side as bytes: str as UTF-8, bytes and bytearray as they are.
_Text: typing.TypeAlias = str | bytes | bytearray

class LocalLogger:
    def __init__(self, logging_dir: _Text, experiment_name: _Text, run_name: _Text, source: _Text) -> None: ...
    def log_param(self, key: _Text, value: _Text) -> None: ...
    # step must be a whole number in 32 bits: floats are refused, so it is
    # typed by __index__ rather than __int__.
    def log_metric(
        self, key: _Text, value: typing.SupportsFloat | typing.SupportsIndex, step: typing.SupportsIndex
    ) -> None: ...
    def add_tag(self, key: _Text, value: _Text) -> None: ...

def get_experiments(arg0: _Text, /) -> dict[str, str]: ...

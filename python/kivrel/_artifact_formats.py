"""The bytes of a mapping or a figure as an artifact file holds them, chosen
by the file's extension, as MLflow's log_dict and log_figure choose them.
The figure libraries are imported only for a figure of theirs."""

import io
import json
import os
import sys
from collections.abc import Mapping
from typing import Any


def dict_bytes(mapping: Mapping[str, Any], artifact_file: str) -> bytes:
    """YAML for .yaml and .yml (indent 2, block style), JSON otherwise
    (indent 2, what JSON can't hold as str())."""
    if os.path.splitext(artifact_file)[1] in (".yml", ".yaml"):
        try:
            import yaml
        except ImportError as error:
            raise ImportError(f"log_dict into {artifact_file!r} writes YAML, which needs PyYAML: "
                              "pip install pyyaml (or name a .json file)") from error
        return yaml.dump(mapping, indent=2, default_flow_style=False).encode()
    return json.dumps(mapping, indent=2, default=str).encode()


def figure_bytes(figure: Any, artifact_file: str, save_kwargs: dict[str, Any] | None = None) -> bytes:
    """A matplotlib figure in the format its extension names (savefig's
    formats); a plotly figure as HTML (plotly.js from its CDN) or as an
    image (.png .jpeg .webp .svg .pdf, which needs plotly's kaleido).
    `save_kwargs` go to savefig, to_html or to_image, as MLflow passes them."""
    save_kwargs = dict(save_kwargs or {})
    extension = os.path.splitext(artifact_file)[1]
    if "matplotlib" in sys.modules:
        import matplotlib.figure

        if isinstance(figure, matplotlib.figure.Figure):
            buffer = io.BytesIO()
            figure.savefig(buffer, **{"format": extension.lstrip(".") or None, **save_kwargs})
            return buffer.getvalue()
    if "plotly" in sys.modules:
        import plotly.graph_objects

        if isinstance(figure, plotly.graph_objects.Figure):
            if extension == ".html":
                return figure.to_html(**{"include_plotlyjs": "cdn", "full_html": True, **save_kwargs}).encode()
            if extension in (".png", ".jpeg", ".webp", ".svg", ".pdf"):
                return figure.to_image(**{"format": extension[1:], **save_kwargs})
            raise TypeError(f"a plotly figure is logged as .html, .png, .jpeg, .webp, .svg or .pdf, "
                            f"not {extension or 'a file without an extension'} ({artifact_file!r})")
    raise TypeError(f"log_figure takes a matplotlib or a plotly figure, not {type(figure).__name__}")

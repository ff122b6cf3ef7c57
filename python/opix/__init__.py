"""Companion of opix_cpp: the combiner from Python in one call.

- :func:`combine`: the members' class-1 probabilities (an array, or a pandas
  DataFrame with one column per model) and trust in, the combined
  probabilities (or labels) and, on request, the conflict counters out.
- :class:`Settings`: the combiner's settings, shared by all of the above.
- :func:`combine_frame`: the same over a pandas DataFrame of flows, the unit
  that ``opix.dask.combine`` and ``opix.spark.combine`` run per partition on
  tables partitioned by flow (needs pandas).
- :class:`Stream`: a stream of micro-batches through one combiner that keeps
  every flow, exact across any cut, checkpointed and restored as bytes.
- :func:`trace` and :func:`collect_traces`: the per-model traces of a
  debugging batch, with the C-level printout silenced (:func:`quiet_stdout`).
- :func:`plot_trust_dynamics` (``opix.plot``, needs matplotlib): a picture of
  those traces.
- :class:`OpixClassifier` (``opix.estimator``, needs scikit-learn): a
  scikit-learn classifier over already-trained binary classifiers.

Everything here is built on the public surface of the extension module
``opix_cpp``. ``opix.__version__`` is the version of the installed
distribution, which ships the module and this package together.
"""

from __future__ import annotations

from importlib.metadata import version as _distribution_version
from typing import TYPE_CHECKING, Any

from ._combine import ModelCounters, combine
from ._frame import combine_frame
from ._settings import Settings
from ._stdout import quiet_stdout
from ._stream import Stream
from ._traces import TrustTraces, collect_traces, trace

if TYPE_CHECKING:
    from .estimator import OpixClassifier
    from .plot import plot_trust_dynamics

__all__ = [
    "ModelCounters",
    "OpixClassifier",
    "Settings",
    "Stream",
    "TrustTraces",
    "collect_traces",
    "combine",
    "combine_frame",
    "plot_trust_dynamics",
    "quiet_stdout",
    "trace",
]

__version__ = _distribution_version("opix_cpp")

# The names whose modules need an optional dependency are imported on first use.
_LAZY = {"OpixClassifier": "estimator", "plot_trust_dynamics": "plot"}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))

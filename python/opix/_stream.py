"""A stream of batches that never forgets a flow: :class:`Stream`."""

from __future__ import annotations

import math
import numbers
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, cast, overload

import _opix_stream
import numpy as np
from numpy.typing import ArrayLike, NDArray

import opix_cpp

from ._combine import (
    ModelCounters,
    Place,
    Probabilities,
    Trust,
    _expected_models,
    _float_rows,
    _flow_array,
    _is_frame,
    _labels_array,
    _names,
    _set_trust,
    check_probabilities,
    checked_trust,
    repeated_column,
    row_place,
    sample_place,
)
from ._settings import Settings, SettingsKeywords, settings_from

if TYPE_CHECKING:
    from typing_extensions import Unpack

__all__ = ["Stream"]

Bonuses = Sequence[tuple[float, float]]


def _trust_opinions(trust: Trust, names: list[str], prior_weight: int) -> list[tuple[float, float, float]]:
    """Each model's trust as (b, d, u), set as :func:`opix.combine` sets it."""
    models = [opix_cpp.BSL_SM_cpp() for _ in names]
    _set_trust(models, checked_trust(trust, names), prior_weight)
    return [(model.trust.b, model.trust.d, model.trust.u) for model in models]


def _checked_bonuses(bonuses: Bonuses | None, names: list[str]) -> list[tuple[float, float]]:
    if bonuses is None:
        return [(0.0, 0.0)] * len(names)
    pairs = list(bonuses)
    if len(pairs) != len(names):
        raise ValueError(f"bonuses has {len(pairs)} entries but there are {len(names)} models")
    result = []
    for name, pair in zip(names, pairs):
        if isinstance(pair, (str, bytes)) or not isinstance(pair, Sequence) or len(pair) != 2:
            raise TypeError(f"the bonuses of model {name!r} must be a pair (class_0, class_1), got {pair!r}")
        for value in pair:
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(float(value)):
                raise ValueError(f"the bonuses of model {name!r} must be finite numbers, got {pair!r}")
        result.append((float(pair[0]), float(pair[1])))
    return result


# A dtype object, not the scalar type: comparing with a type converts it each time.
_FLOAT32 = np.dtype(np.float32)


def _as_given(array: Any, dtype: np.dtype[Any], ndim: int) -> bool:
    """Whether ``array`` is a NumPy array of ``dtype`` and ``ndim``, which needs no converting."""
    return type(array) is np.ndarray and array.dtype == dtype and array.ndim == ndim


class Stream:
    """One combiner over a stream of micro-batches, exact across any cut.

    ``combine`` evaluates one micro-batch after the other, each sample in
    order; cut the stream wherever you like (empty pieces too), the
    probabilities, labels and summed counters are those of one
    :func:`opix.combine` over the whole stream, bit for bit. With ``flows``
    every flow's state is kept from one call to the next until it is
    forgotten or evicted. The whole state leaves as :meth:`checkpoint` bytes
    (:meth:`restore` takes them back, on any machine), or flow by flow
    (:meth:`flow_states`, :meth:`put_flow_states`) for an engine's state store.

    ``trust``, ``names``, ``settings`` and the overrides are those of
    :func:`opix.combine`; ``bonuses`` gives each model its class bonuses
    (class_0, class_1) as ``BSL_SM_cpp.set_bonuses`` takes them. All of it is
    fixed for the stream's life and travels in its checkpoint.
    """

    def __init__(
        self,
        trust: Trust,
        names: Sequence[str] | None = None,
        flows: bool = True,
        settings: Settings | None = None,
        *,
        bonuses: Bonuses | None = None,
        **overrides: Unpack[SettingsKeywords],
    ) -> None:
        if not isinstance(flows, bool):
            raise TypeError(f"flows must be True or False, got {flows!r}")
        chosen = settings_from(settings, dict(overrides))
        expected, _ = _expected_models(names, trust)
        if expected is None:
            raise TypeError("trust must be a sequence with one MCC value or opix_cpp.Opinion per model")
        model_names = _names(names, expected)
        core = _opix_stream.StreamCore(
            model_names,
            _trust_opinions(trust, model_names, chosen.prior_weight),
            _checked_bonuses(bonuses, model_names),
            float(chosen.conflict_threshold),
            float(chosen.m),
            float(chosen.r),
            float(chosen.trust_restore_speed),
            chosen.mode,
            flows,
        )
        self._adopt(core)

    def _adopt(self, core: _opix_stream.StreamCore) -> None:
        self._core = core
        self._flows: bool = core.flows
        self._names: list[str] = list(core.names)
        self._subjects = [f"model {name!r}" for name in self._names]

    @property
    def names(self) -> list[str]:
        """The models' names, in the order of the probabilities' rows."""
        return list(self._names)

    @overload
    def combine(self, probabilities: Probabilities, flow_ids: ArrayLike | None = ..., *,
                true_labels: ArrayLike | None = ..., labels: Literal[False] = ...) -> NDArray[np.float32]: ...

    @overload
    def combine(self, probabilities: Probabilities, flow_ids: ArrayLike | None = ..., *,
                true_labels: ArrayLike | None = ..., labels: Literal[True]) -> NDArray[np.uint8]: ...

    def combine(
        self,
        probabilities: Probabilities,
        flow_ids: ArrayLike | None = None,
        *,
        true_labels: ArrayLike | None = None,
        labels: bool = False,
    ) -> NDArray[Any]:
        """Evaluate one micro-batch: float32 probabilities, or uint8 labels with ``labels``.

        ``probabilities`` as :func:`opix.combine` takes them: one row per model
        in the stream's order, or a DataFrame whose columns are the stream's
        model names. ``flow_ids`` (one per sample) is needed with flows and
        refused without. Every value is checked before anything changes."""
        if self._flows is (flow_ids is None):
            if flow_ids is None:
                raise ValueError("this stream has flows: combine needs flow_ids, one per sample")
            raise ValueError("this stream has no flows (flows=False): combine takes no flow_ids")
        # Arrays the combiner takes as they are (float32 rows, int64 ids, bool labels) go in one call, which
        # checks them before anything changes; only a refusal goes through the companion's checks, for their
        # message. Anything else the call leaves alone (None): the companion checks and converts it first.
        try:
            output = self._core.combine(probabilities, flow_ids, true_labels, labels)
        except ValueError:
            self._checked(probabilities, flow_ids, true_labels)
            raise
        if output is None:
            matrix, ids, truth = (None if array is None else np.require(array, requirements=["C", "A"])
                                  for array in self._checked(probabilities, flow_ids, true_labels))
            output = self._core.combine(matrix, ids, truth, labels)
            assert output is not None  # contiguous aligned arrays of the right dtypes are always taken
        return output

    def _checked(self, probabilities: Probabilities, flow_ids: ArrayLike | None,
                 true_labels: ArrayLike | None) -> tuple[NDArray[np.float32], Any, Any]:
        """The batch checked by the companion's rules (one models x samples float32 matrix), or its refusal."""
        place: Place = sample_place
        if _is_frame(probabilities):
            # The models' columns by name, in the stream's order; other columns may stand beside them.
            frame = cast(Any, probabilities)
            labels = Counter(str(label) for label in frame.columns)
            missing = [name for name in self._names if name not in labels]
            if missing:
                raise ValueError(f"the data frame has no column for the models {missing}; "
                                 f"the stream's models are {self._names}")
            for name in self._names:
                if labels[name] > 1:
                    raise repeated_column("model", name, labels[name])
            by_label = {str(label): label for label in frame.columns}
            probabilities = frame[[by_label[name] for name in self._names]]
            index = getattr(frame, "index", None)
            if index is not None:
                place = row_place(index)
        rows, _ = _float_rows(probabilities, self._names, len(self._names), "from the stream")
        if len(rows) != len(self._names):
            raise ValueError(f"probabilities holds {len(rows)} rows but the stream has {len(self._names)} models")
        samples = len(rows[0])
        check_probabilities(rows, self._subjects, place)
        ids = None if flow_ids is None else _flow_array(flow_ids, samples, place=place)
        truth = None if true_labels is None else _labels_array(true_labels, samples, place=place)
        matrix = probabilities if _as_given(probabilities, _FLOAT32, 2) else np.stack(rows)
        return cast("NDArray[np.float32]", matrix), ids, truth

    def _counters(self, values: list[tuple[int, int, int, int]]) -> dict[str, ModelCounters]:
        return {name: ModelCounters(*counts) for name, counts in zip(self._names, values)}

    def counters(self) -> dict[str, ModelCounters]:
        """Each model's conflict counters summed since the stream began (kept in the checkpoint)."""
        return self._counters(self._core.counters())

    def last_counters(self) -> dict[str, ModelCounters]:
        """Each model's conflict counters of the last ``combine`` call."""
        return self._counters(self._core.last_counters())

    @property
    def flows(self) -> list[int]:
        """The ids of the kept flows, ascending (none without flows)."""
        return list(self._core.flow_ids()) if self._flows else []

    def _ids(self, ids: Iterable[Any] | ArrayLike, what: str) -> NDArray[np.int64]:
        values = ids if hasattr(ids, "__array__") else list(ids)  # type: ignore[arg-type]
        return _flow_array(values, len(values), subject=what)  # type: ignore[arg-type]

    def forget(self, ids: Iterable[Any] | ArrayLike) -> None:
        """Forget these flows (ids or keys as ``combine`` takes them); one that comes again starts afresh."""
        self._require_flows("forget")
        self._core.forget(self._ids(ids, "ids"))

    def evict(self, keep: int) -> None:
        """Forget the least recently used flows until at most ``keep`` are left."""
        self._require_flows("evict")
        if isinstance(keep, bool) or not isinstance(keep, numbers.Integral) or keep < 0:
            raise ValueError(f"keep must be an int of at least 0, got {keep!r}")
        self._core.evict(int(keep))

    def checkpoint(self) -> bytes:
        """The whole state as portable bytes (docs/stream_format.md), for :meth:`restore`."""
        return self._core.checkpoint()

    @classmethod
    def restore(cls, data: bytes) -> Stream:
        """The stream a checkpoint was made from, to go on where it stood.

        Refuses (ValueError, naming the flow and the field) another format
        version, a bad CRC-32, a short buffer and any value that no stream
        could have left."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"a checkpoint is bytes, got {type(data).__name__}")
        stream = cls.__new__(cls)
        stream._adopt(_opix_stream.StreamCore.restore(bytes(data)))
        return stream

    def flow_states(self, ids: Iterable[Any] | ArrayLike | None = None) -> dict[int, bytes]:
        """Each flow's state alone as bytes, keyed by flow id: every kept flow, or those of ``ids``."""
        self._require_flows("export")
        chosen = self._core.flow_ids() if ids is None else [int(i) for i in self._ids(ids, "ids")]
        kept = set(self._core.flow_ids()) if ids is not None else None
        states = {}
        for flow in chosen:
            if kept is not None and flow not in kept:
                raise KeyError(f"flow {flow} is not kept by this stream")
            states[flow] = self._core.flow_state(flow)
        return states

    def put_flow_states(self, mapping: Mapping[int, bytes]) -> None:
        """Take flows' states (from :meth:`flow_states` of a stream of the same configuration), all checked first."""
        self._require_flows("take")
        if not isinstance(mapping, Mapping):
            raise TypeError(f"put_flow_states takes a mapping from flow id to bytes, got {type(mapping).__name__}")
        items = list(mapping.items())
        ids = self._ids([key for key, _ in items], "flow ids")
        for key, value in items:
            if not isinstance(value, (bytes, bytearray, memoryview)):
                raise TypeError(f"the state of flow {key!r} must be bytes, got {type(value).__name__}")
        self._core.put_flow_states([(int(flow), bytes(value)) for (_, value), flow in zip(items, ids)])

    def _require_flows(self, operation: str) -> None:
        if not self._flows:
            raise ValueError(f"this stream has no flows (flows=False): there is nothing to {operation}")

    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickled, and copied, as its checkpoint: the copy is a stream of its own."""
        return (Stream.restore, (self.checkpoint(),))

    def __repr__(self) -> str:
        kept = f"{self._core.flow_count()} kept flows" if self._flows else "no flows"
        return f"<opix.Stream of {len(self._names)} models ({', '.join(self._names)}), {kept}>"

"""The per-model traces of a debugging batch, collected without its printout."""

from __future__ import annotations

import contextlib
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

import opix_cpp

from ._combine import Probabilities, Trust, _build
from ._stdout import output_lock, quiet_stdout

__all__ = ["TrustTraces", "collect_traces", "trace"]


@dataclass(frozen=True)
class TrustTraces:
    """What a combiner recorded about each model, sample by sample, in one debugging batch.

    Every per-model array has one row per model, in registration order, and
    one column per sample.
    """

    names: tuple[str, ...]
    """The models' names, in the order of the rows."""
    probabilities: NDArray[np.float32]
    """The batch's class-1 probabilities."""
    penalties: NDArray[np.float32]
    """The penalty applied to each model's trust (count-based penalty minus class bonus)."""
    weights: NDArray[np.float32]
    """Each model's effective weight in the final opinion."""
    uncertainty: NDArray[np.float32]
    """The uncertainty of each model's discounted opinion."""
    final_uncertainty: NDArray[np.float32]
    """The uncertainty of the final opinion."""
    distance_to_average: NDArray[np.float32]
    """How far each model's conflict lay from the average conflict."""
    previous_prediction_weight: Optional[NDArray[np.float32]]
    """In the "prior" mode, the weight of the previous prediction (the base
    rate), which is the final uncertainty; None in the "trust" mode, where
    that weight is part of the most trusted model's."""

    @property
    def n_samples(self) -> int:
        return int(self.probabilities.shape[0])


def _rows(lists: list[list[float]], count: int, samples: int, trace_name: str) -> NDArray[np.float32]:
    if len(lists) < count or any(len(values) != samples for values in lists[:count]):
        raise RuntimeError(f"the combiner's {trace_name} trace does not match the batch; was it changed meanwhile?")
    return np.asarray(lists[:count], dtype=np.float32).reshape(count, samples)


def collect_traces(
    combiner: opix_cpp.OPIX_cpp,
    n_samples: int,
    *,
    names: Sequence[str] | None = None,
    quiet: bool = True,
) -> TrustTraces:
    """Run one debugging batch of ``n_samples`` samples on ``combiner`` and return its traces.

    The combiner evaluates the batch as ``predict_proba`` does, with
    ``enable_debugging`` switched on for the call and set back afterwards.
    With ``quiet`` (the default) its printout, written by C stdio to file
    descriptor 1, goes to the null device (see :func:`quiet_stdout`).

    ``names`` labels the models in registration order (the combiner itself
    does not tell that order); ``model_0``, ``model_1``, ... by default.
    Like any batch, this one moves the combiner's state on (conflict counts,
    penalties, previous prediction) and resets its counters.

    Safe from several threads: debugging batches run one at a time in the
    process (and never while :func:`quiet_stdout` silences another thread),
    each reads its own traces, and ``enable_debugging`` is put back also when
    the batch raises. A batch that another thread runs on the same combiner
    by calling its methods directly is not held back.
    """
    if isinstance(n_samples, bool) or not isinstance(n_samples, (int, np.integer)) or n_samples < 0:
        raise ValueError(f"n_samples must be a non-negative int, got {n_samples!r}")
    probabilities = np.empty(int(n_samples), dtype=np.float32)
    with output_lock:
        was_debugging = combiner.enable_debugging
        combiner.enable_debugging = True
        try:
            with quiet_stdout() if quiet else contextlib.nullcontext():
                combiner.predict_proba(probabilities)
            # Read before the lock goes: the next batch starts the traces anew.
            uncertainty = combiner.slm_uncertainty
            weights = combiner.slm_weights
            penalties = combiner.slm_penalties
            distance_to_average = combiner.slm_dist_to_avg
        finally:
            combiner.enable_debugging = was_debugging

    count = len(uncertainty) - 1  # the last list is the final opinion's
    labels = tuple(names) if names is not None else tuple(f"model_{index}" for index in range(count))
    if len(labels) != count:
        raise ValueError(f"names has {len(labels)} entries but the combiner has {count} models")
    samples = int(n_samples)
    prior_weight = None
    if len(weights) == count + 1:
        prior_weight = np.asarray(weights[count], dtype=np.float32)
    return TrustTraces(
        names=labels,
        probabilities=probabilities,
        penalties=_rows(penalties, count, samples, "slm_penalties"),
        weights=_rows(weights, count, samples, "slm_weights"),
        uncertainty=_rows(uncertainty, count, samples, "slm_uncertainty"),
        final_uncertainty=_rows(uncertainty[count:], 1, samples, "slm_uncertainty")[0],
        distance_to_average=_rows(distance_to_average, count, samples, "slm_dist_to_avg"),
        previous_prediction_weight=prior_weight,
    )


def trace(
    probabilities: Probabilities,
    trust: Trust,
    *,
    names: Sequence[str] | None = None,
    flow_ids: ArrayLike | None = None,
    true_labels: ArrayLike | None = None,
    conflict_threshold: float = 0.15,
    m: float = 0.5,
    r: float = 5.0,
    trust_restore_speed: float = 0.5,
    base_rate_choice: int = 0,
    prior_weight: int = 2,
) -> TrustTraces:
    """The traces of the batch that :func:`combine` evaluates for the same arguments.

    Takes the arguments of :func:`combine` (without its output choices),
    evaluates the batch in debugging mode with the printout silenced, and
    returns the traces together with the probabilities, which are the very
    values :func:`combine` returns for these arguments. Like
    :func:`collect_traces`, safe from several threads and with file
    descriptor 1 closed.
    """
    combiner, models, samples = _build(
        probabilities,
        trust,
        names=names,
        flow_ids=flow_ids,
        true_labels=true_labels,
        conflict_threshold=conflict_threshold,
        m=m,
        r=r,
        trust_restore_speed=trust_restore_speed,
        base_rate_choice=base_rate_choice,
        prior_weight=prior_weight,
    )
    return collect_traces(combiner, samples, names=[model.name for model in models])

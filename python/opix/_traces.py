"""The per-model traces of a debugging batch, collected without its printout."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import opix_cpp

from ._combine import ModelCounters, Probabilities, Trust, _build, _flow_array, _shown, counters_of
from ._settings import Settings, SettingsKeywords, settings_from
from ._stdout import output_lock, quiet_stdout

if TYPE_CHECKING:
    from typing_extensions import Unpack

Progress = bool | None | Callable[[int, int], object]
"""How :func:`trace` reports its progress: None (on standard error, for long
traces when it is a terminal), True (always on standard error), False
(never), or a function called with (samples done, samples to do) after
every chunk."""

CHUNK = 1 << 16  # samples per debugging batch of a long trace: its lists stay small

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
    previous_prediction_weight: NDArray[np.float32] | None
    """In the "prior" mode, the weight of the previous prediction (the base
    rate), which is the final uncertainty; None in the "trust" mode, where
    that weight is part of the most trusted model's."""
    start: int = 0
    """The index of the first traced sample in the batch: column j is sample start + j."""
    counters: dict[str, ModelCounters] | None = field(default=None, compare=False)
    """Each model's conflict counters over the evaluated samples (see :func:`trace`); None from
    :func:`collect_traces`."""
    flow_ids: NDArray[np.int64] | None = field(default=None, compare=False)
    """The flow id of every column (the int64 a flow key becomes) in a batch with flows; None without."""
    flow: Any = field(default=None, compare=False)
    """The flow these traces follow (see :meth:`of_flow`); None when they follow every sample."""
    columns: NDArray[np.intp] | None = field(default=None, compare=False)
    """The batch index of every column when they are not consecutive (one flow's); None otherwise."""

    @property
    def n_samples(self) -> int:
        """The number of traced samples (columns)."""
        return int(self.probabilities.shape[0])

    @property
    def samples(self) -> NDArray[np.intp]:
        """The batch index of every column: ``start``, ``start + 1``, ... (one flow's own, when following one)."""
        if self.columns is not None:
            return self.columns
        return np.arange(self.start, self.start + self.n_samples)

    def __repr__(self) -> str:
        """A summary: the arrays are the traces' attributes."""
        names = self.names if len(self.names) <= 6 else (*self.names[:5], "...")
        samples = self.samples
        span = f" ({samples[0]:,} to {samples[-1]:,})" if len(samples) else ""
        mode = "trust" if self.previous_prediction_weight is None else "prior"
        flows = "" if self.flow_ids is None else (
            f", flow {_shown(self.flow)}" if self.flow is not None else f", {len(np.unique(self.flow_ids)):,} flows")
        return (f"<TrustTraces: {len(self.names)} models ({', '.join(map(str, names))}), "
                f"{self.n_samples:,} samples{span}, {mode!r} mode{flows}>")

    def window(self, start: int, stop: int) -> TrustTraces:
        """The traces of the samples ``start`` to ``stop - 1`` (batch indices, within these traces);
        views, unless they follow one flow."""
        first, last = self.start, self.start + self.n_samples
        if self.columns is not None:
            first, last = (int(self.columns[0]), int(self.columns[-1]) + 1) if self.n_samples else (first, first)
        if not (isinstance(start, (int, np.integer)) and isinstance(stop, (int, np.integer))):
            raise TypeError(f"a window is two ints (start, stop), got ({start!r}, {stop!r})")
        if not first <= start <= stop <= last:
            raise ValueError(f"window ({start}, {stop}) is not within the traced samples [{first}, {last})")
        if self.columns is None:
            return self._columns(slice(int(start) - first, int(stop) - first), int(start), None)
        inside = np.flatnonzero((self.columns >= start) & (self.columns < stop))
        return self._columns(inside, int(start), self.columns[inside])

    def of_flow(self, flow: Any) -> TrustTraces:
        """The traces of one flow's samples, ``flow`` its id or key as given to :func:`trace` in ``flow_ids``."""
        if self.flow_ids is None:
            raise ValueError("these traces have no flows: trace a batch with flow_ids to follow one of them")
        (wanted,) = _flow_array([flow], 1, subject="flow")
        inside = np.flatnonzero(self.flow_ids == wanted)
        if not inside.size:
            raise ValueError(f"flow {_shown(flow)} has no sample among the traced ones")
        numbers = self.samples[inside]
        traces = self._columns(inside, int(numbers[0]), numbers)
        return replace(traces, flow=flow)

    def _columns(self, columns: Any, start: int, numbers: NDArray[np.intp] | None) -> TrustTraces:
        """The traces of some columns (a slice: views), the first of them sample ``start``."""
        weight = self.previous_prediction_weight
        return TrustTraces(
            names=self.names,
            probabilities=self.probabilities[columns],
            penalties=self.penalties[:, columns],
            weights=self.weights[:, columns],
            uncertainty=self.uncertainty[:, columns],
            final_uncertainty=self.final_uncertainty[columns],
            distance_to_average=self.distance_to_average[:, columns],
            previous_prediction_weight=None if weight is None else weight[columns],
            start=start,
            counters=None,
            flow_ids=None if self.flow_ids is None else self.flow_ids[columns],
            flow=self.flow,
            columns=numbers,
        )


class _Recorder:
    """The float32 arrays of a trace, filled one debugging batch at a time."""

    def __init__(self, count: int, samples: int, prior_mode: bool) -> None:
        self.count = count
        self.samples = samples
        self.probabilities = np.empty(samples, dtype=np.float32)
        self.penalties = np.empty((count, samples), dtype=np.float32)
        self.weights = np.empty((count + 1 if prior_mode else count, samples), dtype=np.float32)
        self.uncertainty = np.empty((count + 1, samples), dtype=np.float32)
        self.distance_to_average = np.empty((count, samples), dtype=np.float32)

    def read(self, combiner: opix_cpp.OPIX_cpp, offset: int, length: int, skip: int = 0) -> None:
        """Copies the combiner's traces of its last batch, from its sample
        ``skip`` on, into columns ``offset`` to ``offset + length``.

        Each trace is read and turned into float32 before the next: the module
        hands a trace over as lists of Python floats, 32 bytes a value, so only
        one trace of one batch is ever held that way."""
        for name, target in (
            ("slm_penalties", self.penalties),
            ("slm_weights", self.weights),
            ("slm_uncertainty", self.uncertainty),
            ("slm_dist_to_avg", self.distance_to_average),
        ):
            lists = getattr(combiner, name)
            if len(lists) != len(target) or any(len(values) != skip + length for values in lists):
                raise RuntimeError(f"the combiner's {name} trace does not match the batch; was it changed meanwhile?")
            for row, values in enumerate(lists):
                target[row, offset : offset + length] = values[skip:] if skip else values
            del lists

    def traces(self, names: tuple[str, ...], start: int, counters: dict[str, ModelCounters] | None,
               flow_ids: NDArray[np.int64] | None = None) -> TrustTraces:
        count = self.count
        return TrustTraces(
            names=names,
            probabilities=self.probabilities,
            penalties=self.penalties,
            weights=self.weights[:count],
            uncertainty=self.uncertainty[:count],
            final_uncertainty=self.uncertainty[count],
            distance_to_average=self.distance_to_average,
            previous_prediction_weight=self.weights[count] if len(self.weights) > count else None,
            start=start,
            counters=counters,
            flow_ids=flow_ids,
        )


def _debugging_batch(combiner: opix_cpp.OPIX_cpp, output: NDArray[np.float32], quiet: bool) -> None:
    """One batch with ``enable_debugging`` on, put back afterwards; the caller holds ``output_lock``."""
    was_debugging = combiner.enable_debugging
    combiner.enable_debugging = True
    try:
        with quiet_stdout() if quiet else contextlib.nullcontext():
            combiner.predict_proba(output)
    finally:
        combiner.enable_debugging = was_debugging


def _model_count(combiner: opix_cpp.OPIX_cpp) -> int:
    return len(combiner.slm_uncertainty) - 1  # the last list is the final opinion's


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
    samples = int(n_samples)
    probabilities = np.empty(samples, dtype=np.float32)
    with output_lock:
        _debugging_batch(combiner, probabilities, quiet)
        # Read before the lock goes: the next batch starts the traces anew.
        count = _model_count(combiner)
        labels = tuple(names) if names is not None else tuple(f"model_{index}" for index in range(count))
        if len(labels) != count:
            raise ValueError(f"names has {len(labels)} entries but the combiner has {count} models")
        recorder = _Recorder(count, samples, len(combiner.slm_weights) == count + 1)
        recorder.probabilities = probabilities
        recorder.read(combiner, 0, samples)
    return recorder.traces(labels, 0, None)


def _window(window: tuple[int, int] | None, samples: int) -> tuple[int, int]:
    if window is None:
        return 0, samples
    try:
        start, stop = window
    except (TypeError, ValueError):
        raise TypeError(f"window must be a pair (start, stop) of sample indices, got {window!r}") from None
    for value in (start, stop):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"window must be a pair (start, stop) of ints, got {window!r}")
    if not 0 <= start <= stop <= samples:
        raise ValueError(f"window ({start}, {stop}) must satisfy 0 <= start <= stop <= {samples}, "
                         "the number of samples")
    return int(start), int(stop)


def _reporter(progress: Progress, total: int, chunk: int) -> Callable[[int, int], object] | None:
    if callable(progress):
        return progress
    if progress is False or (progress is None and (total <= 2 * chunk or not _stderr_is_terminal())):
        return None

    def report(done: int, total: int) -> None:
        end = "\n" if done >= total else ""
        print(f"\r[opix.trace] {done:,} / {total:,} samples traced ({100 * done // max(total, 1)}%)", end=end,
              file=sys.stderr, flush=True)

    return report


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def trace(
    probabilities: Probabilities,
    trust: Trust,
    *,
    names: Sequence[str] | None = None,
    flow_ids: ArrayLike | None = None,
    true_labels: ArrayLike | None = None,
    window: tuple[int, int] | None = None,
    flow: Any = None,
    chunk_size: int = CHUNK,
    progress: Progress = None,
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> TrustTraces:
    """The traces of the batch that :func:`combine` evaluates for the same arguments.

    Takes the arguments of :func:`combine` (without its output choices),
    evaluates the batch in debugging mode with the printout silenced, and
    returns the traces together with the probabilities, which are the very
    values :func:`combine` returns for these arguments. Like
    :func:`collect_traces`, safe from several threads and with file
    descriptor 1 closed.

    ``window=(start, stop)`` traces only the samples ``start`` to ``stop - 1``
    (the result's ``start`` says where its columns begin); the samples after
    ``stop`` are not evaluated. ``counters`` holds each model's conflict
    counters over the traced samples.

    - Without ``flow_ids`` the samples before ``start`` are evaluated as one
      plain batch, without debugging (which costs most of a trace's time), and
      the window in debugging batches of ``chunk_size`` samples. The
      combiner's state carries over from batch to batch, so the traces and
      probabilities are exactly those of one batch over every sample (the
      same slice of a full trace), and the counters of the chunks add up.
      Between chunks each chunk's traces become float32 arrays at once, which
      keeps the memory a long trace adds to about 100 bytes a sample for
      5 models, and ``progress`` is reported.
    - With ``flow_ids`` the state of every flow but the last is dropped at
      the start of a batch, so no batch may start anywhere but at sample 0:
      the samples 0 to ``stop - 1`` are evaluated as one debugging batch,
      which takes as long as tracing all of them, and the window is cut from
      its traces (read trace by trace to keep the memory down); ``counters``
      then count over samples 0 to ``stop - 1``.

    ``flow=ID`` (with ``flow_ids``) keeps the traces of that flow's samples
    only, the id or key as given in ``flow_ids``: the batch is evaluated as
    above, and the result's ``samples`` are the flow's own sample numbers
    (see :meth:`TrustTraces.of_flow`, which does the same for traces at hand).
    """
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, (int, np.integer)) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive int, got {chunk_size!r}")
    chosen = settings_from(settings, dict(overrides))
    batch = _build(probabilities, trust, chosen, names=names, flow_ids=flow_ids, true_labels=true_labels)
    combiner, models = batch.combiner, batch.models
    start, stop = _window(window, batch.samples)
    if flow is not None:
        if batch.flow_ids is None:
            raise ValueError("flow= follows one flow of flow_ids: pass the batch's flow_ids too")
        (wanted,) = _flow_array([flow], 1, subject="flow")
        if not np.any(batch.flow_ids[start:stop] == wanted):
            raise ValueError(f"flow {_shown(flow)} has no sample among samples {start} to {stop - 1}")
    labels = tuple(model.name for model in models)
    count = len(models)
    report = _reporter(progress, stop - start, int(chunk_size))
    recorder = _Recorder(count, stop - start, chosen.mode == 0)

    if batch.flow_ids is not None:
        # One batch from sample 0: a second batch would restart every flow but the last.
        evaluated = np.empty(stop, dtype=np.float32)
        with output_lock:
            _debugging_batch(combiner, evaluated, quiet=True)
            recorder.read(combiner, 0, stop - start, skip=start)
        recorder.probabilities[:] = evaluated[start:]
        if report:
            report(stop - start, stop - start)
        traces = recorder.traces(labels, start, counters_of(models), batch.flow_ids[start:stop])
        return traces if flow is None else traces.of_flow(flow)

    if start:
        # The state that the window starts from, without the printout's cost.
        combiner.predict_proba(np.empty(start, dtype=np.float32))
    totals = np.zeros((count, 4), dtype=np.int64)
    with output_lock:
        for first in range(start, stop, int(chunk_size)):
            last = min(stop, first + int(chunk_size))
            # Each batch reads its arrays from entry 0: point them at the chunk (views, not copies).
            for model, row in zip(models, batch.rows):
                model.prediction_cache = row[first:last]
            if batch.true_labels is not None:
                combiner.true_labels = batch.true_labels[first:last]
            _debugging_batch(combiner, recorder.probabilities[first - start : last - start], quiet=True)
            recorder.read(combiner, first - start, last - first)
            totals += np.array(list(counters_of(models).values()), dtype=np.int64).reshape(count, 4)
            if report:
                report(last - start, stop - start)
    counters = {name: ModelCounters(*(int(value) for value in row)) for name, row in zip(labels, totals)}
    return recorder.traces(labels, start, counters)

"""One pandas table of flows in, one result per row out: the unit that a
distributed engine runs on each part of a table partitioned by flow.

With flows, a fresh combiner evaluates every flow from the same fresh state
at the flow's first sample, and a sample depends only on the samples of its
own flow before it; the conflict counters are sums over the samples. So any
split of the rows that keeps every flow whole, each flow's rows in their
order, gives bit for bit the results of one batch over the whole table, and
the parts' counters add up to its counters. Without flows the samples form
one chain, which cannot be split.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

from ._combine import (
    MISSING,
    CheckedTrust,
    ModelCounters,
    Place,
    _flow_array,
    _labels_array,
    _names,
    _shareable,
    assemble,
    check_probabilities,
    checked_trust,
    counters_of,
    flow_ids_of_keys,
    refusal,
    repeated_column,
    row_place,
    run,
)
from ._settings import Settings, SettingsKeywords, settings_from

if TYPE_CHECKING:
    import pandas as pd
    from typing_extensions import Unpack

__all__ = ["combine_frame"]

NO_FLOWS = (
    "flow is None: without flows the samples are one sequential chain, each depending on all before it, "
    "so the table cannot be split; name the column of flow ids, or use opix.combine on one machine"
)


def _columns(labels: Any) -> list[Hashable]:
    """The labels of ``order``, by pandas' rule for a key: a list (or an Index, array, Series) holds
    several labels; anything else, a tuple too (a label of MultiIndex columns), is one label."""
    if labels is None:
        return []
    if isinstance(labels, (str, bytes, tuple)) or not isinstance(labels, Iterable):
        return [labels]
    return list(labels)


def require_columns(
    available: Iterable[Hashable], models: Any, flow: Any, order: Any, true_label: Any
) -> tuple[list[Hashable], list[Hashable]]:
    """Refuse a missing flow, or a column that the table does not have or has twice; return the
    model columns and the order columns as lists."""
    if flow is None:
        raise ValueError(NO_FLOWS)
    if isinstance(models, (str, bytes)) or not isinstance(models, Iterable):
        raise TypeError(f"models must be a sequence of column names, one per model; got {models!r}")
    models = list(models)
    if len(models) == 0:
        raise ValueError("models must name at least one column")
    order_columns = _columns(order)
    counts = Counter(available)
    # true_label is always one label, whatever its type.
    for what, labels in (("model", models), ("flow", [flow]), ("order", order_columns),
                         ("true_label", [] if true_label is None else [true_label])):
        for label in labels:
            if label not in counts:
                raise ValueError(f"{what} column {label!r} is not in the table; its columns are "
                                 f"{sorted(map(str, counts))}")
            if counts[label] > 1:
                raise repeated_column(what, label, counts[label])
    return models, order_columns


def _missing(series: pd.Series, subject: str, place: Place) -> None:
    where = np.flatnonzero(series.isna().to_numpy())
    if where.size:
        position = int(where[0])
        raise refusal(subject, series.iloc[position], place(position), MISSING)


def _numpy_dtype(dtype: Any) -> np.dtype[Any]:
    """The NumPy dtype a column's values convert to: a nullable or Arrow dtype's ``numpy_dtype``, else the dtype."""
    numpy_dtype: np.dtype[Any] = getattr(dtype, "numpy_dtype", dtype)
    return numpy_dtype


def _flow_column(flows: pd.Series, subject: str, place: Place) -> np.ndarray:
    """The int64 flow ids of a column without missing values: integers as they are, keys (text,
    bytes, tuples, a categorical's values) by the mapping of :func:`opix.combine`."""
    import pandas as pd

    dtype = flows.dtype
    if pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        return _flow_array(flows.to_numpy(dtype=_numpy_dtype(dtype)), len(flows), subject, place)
    if isinstance(dtype, pd.CategoricalDtype):
        # A flow is the category's value, not its code (the codes differ from table to table).
        keys = np.asarray(dtype.categories, dtype=object)
        # pandas-stubs types Series[int].to_numpy(dtype) as integer[Any], whatever the dtype asked for.
        codes = flows.cat.codes.to_numpy(np.intp)
        return flow_ids_of_keys(keys, codes, subject, place)  # type: ignore[arg-type]
    if pd.api.types.is_string_dtype(dtype) or pd.api.types.is_object_dtype(dtype):
        if pd.api.types.infer_dtype(flows, skipna=False) in ("string", "bytes"):
            # All of one type, so pandas' own factorizing, many times faster, finds the same flows.
            codes, uniques = pd.factorize(flows)
            return flow_ids_of_keys(np.asarray(uniques, dtype=object), codes.astype(np.intp), subject, place)
        return _flow_array(flows.to_numpy(dtype=object), len(flows), subject, place)
    raise TypeError(f"{subject} must hold integer flow ids or flow keys (strings, bytes, tuples, a categorical "
                    f"of those), got dtype {dtype}")


def checked_arrays(
    df: pd.DataFrame, models: Sequence[Hashable], flow: Hashable, true_label: Hashable | None, place: Place,
) -> tuple[list[np.ndarray], np.ndarray, np.ndarray | None]:
    """The models' probabilities as float32, the flow ids as int64 and the
    true labels as bool, in the frame's row order, or the first bad value
    refused with its column and row (``place`` names a row by its position)."""
    import pandas as pd

    flows = df[flow]
    subject = f"flow column {flow!r}"
    _missing(flows, subject, place)
    ids = _flow_column(flows, subject, place)

    rows = []
    for label in models:
        column = df[label]
        if not pd.api.types.is_float_dtype(column.dtype):
            raise TypeError(f"model column {label!r} must hold floating-point class-1 probabilities, "
                            f"got dtype {column.dtype}")
        # A missing value (pd.NA in a nullable or Arrow column) becomes NaN, which the check refuses.
        rows.append(_shareable(column.to_numpy(dtype=np.float32, na_value=np.nan), np.float32))
    check_probabilities(rows, [f"model column {label!r}" for label in models], place)

    truth = None
    if true_label is not None:
        labels = df[true_label]
        subject = f"true_label column {true_label!r}"
        _missing(labels, subject, place)
        if not (pd.api.types.is_bool_dtype(labels.dtype) or pd.api.types.is_integer_dtype(labels.dtype)):
            raise TypeError(f"{subject} must hold bool or 0/1, got dtype {labels.dtype}")
        values = labels.to_numpy(dtype=_numpy_dtype(labels.dtype))
        truth = _labels_array(values, len(df), subject, place)
    return rows, ids, truth


def evaluation_order(df: pd.DataFrame, order: Any, place: Place) -> np.ndarray | None:
    """The row positions in the order of evaluation: sorted by the ``order``
    column(s) as pandas sorts them (a categorical by the order of its
    categories, not by their text), ties in the frame's order; None keeps the
    frame's order."""
    import pandas as pd

    columns = _columns(order)
    if not columns:
        return None
    for label in columns:
        _missing(df[label], f"order column {label!r}", place)
    keys = [df[label] for label in columns]
    if all(isinstance(key.dtype, np.dtype) and key.dtype.kind in "biufmM" for key in keys):
        return np.lexsort([key.to_numpy() for key in reversed(keys)])  # a stable sort, the last key first
    # The columns' own arrays keep their dtypes; the labels become positions (sorting needs unique ones).
    frame = pd.DataFrame({index: key.array for index, key in enumerate(keys)})
    return frame.sort_values(list(frame.columns), kind="stable").index.to_numpy()


def checked_buckets(buckets: Any) -> int | None:
    """An engine's ``buckets``: None (as many as the table has partitions) or a positive int."""
    if buckets is not None and (isinstance(buckets, bool) or not isinstance(buckets, int) or buckets < 1):
        raise ValueError(f"buckets must be a positive int, got {buckets!r}")
    return buckets


@dataclass(frozen=True)
class Plan:
    """How the batches of one table are evaluated, checked once when made
    (:meth:`of`): :func:`combine_frame` makes one for its frame, and the
    engines one for the whole table, which they hand to their workers (it
    pickles) for every part of it."""

    models: tuple[Hashable, ...]
    """The model columns."""
    flow: Hashable
    """The column of flow ids or keys."""
    order: tuple[Hashable, ...]
    """The columns that order the rows (none: the table's order)."""
    true_label: Hashable | None
    """The column of true labels, if any."""
    names: tuple[str, ...]
    """The models' names in the counters."""
    trust: CheckedTrust
    """The models' trust, as plain numbers."""
    settings: Settings
    """The combiner's settings."""
    labels: bool
    """Labels (uint8) rather than probabilities (float32)."""

    @classmethod
    def of(cls, columns: Iterable[Hashable], models: Any, trust: Any, *, flow: Any, order: Any, true_label: Any,
           names: Sequence[str] | None, labels: bool, settings: Settings | None,
           overrides: dict[str, Any]) -> Plan:
        """The plan for a table of these ``columns``, every argument checked."""
        models, order_columns = require_columns(columns, models, flow, order, true_label)
        model_names = _names([str(label) for label in models] if names is None else names, len(models))
        return cls(tuple(models), flow, tuple(order_columns), true_label, tuple(model_names),
                   checked_trust(trust, model_names), settings_from(settings, overrides), bool(labels))

    @property
    def result_name(self) -> str:
        return "label" if self.labels else "probability"

    @property
    def result_dtype(self) -> type[np.generic]:
        return np.uint8 if self.labels else np.float32

    def batch(self, df: pd.DataFrame, place: Place) -> tuple[np.ndarray, dict[str, ModelCounters], np.ndarray]:
        """One frame of whole flows as one batch in evaluation order, its values
        checked once (a bad one named by ``place``): the results in its row
        order, the counters, and the int64 flow ids of its rows."""
        positions = evaluation_order(df, list(self.order), place)
        rows, ids, truth = checked_arrays(df, self.models, self.flow, self.true_label, place)
        return (*self.evaluate(rows, ids, truth, positions), ids)

    def evaluate(
        self, rows: list[np.ndarray], ids: np.ndarray, truth: np.ndarray | None, positions: np.ndarray | None,
    ) -> tuple[np.ndarray, dict[str, ModelCounters]]:
        """Checked arrays in a frame's row order, evaluated as one batch in the
        order of ``positions``: the results in the frame's row order, and the counters."""
        if positions is not None:
            rows = [values[positions] for values in rows]
            ids = ids[positions]
            truth = None if truth is None else truth[positions]
        batch = assemble(rows, list(self.names), self.trust, self.settings, ids, truth)
        output = run(batch, self.labels)
        if positions is not None:
            output[positions] = output.copy()
        return output, counters_of(batch.models)


@overload
def combine_frame(
    df: pd.DataFrame,
    models: Sequence[Hashable],
    trust: Any,
    *,
    flow: Hashable,
    order: Hashable | Sequence[Hashable] | None = ...,
    true_label: Hashable | None = ...,
    names: Sequence[str] | None = ...,
    labels: bool = ...,
    return_counters: Literal[False] = ...,
    settings: Settings | None = ...,
    **overrides: Unpack[SettingsKeywords],
) -> pd.Series: ...


@overload
def combine_frame(
    df: pd.DataFrame,
    models: Sequence[Hashable],
    trust: Any,
    *,
    flow: Hashable,
    order: Hashable | Sequence[Hashable] | None = ...,
    true_label: Hashable | None = ...,
    names: Sequence[str] | None = ...,
    labels: bool = ...,
    return_counters: Literal[True],
    settings: Settings | None = ...,
    **overrides: Unpack[SettingsKeywords],
) -> tuple[pd.Series, dict[str, ModelCounters]]: ...


def combine_frame(
    df: pd.DataFrame,
    models: Sequence[Hashable],
    trust: Any,
    *,
    flow: Hashable,
    order: Hashable | Sequence[Hashable] | None = None,
    true_label: Hashable | None = None,
    names: Sequence[str] | None = None,
    labels: bool = False,
    return_counters: bool = False,
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> pd.Series | tuple[pd.Series, dict[str, ModelCounters]]:
    """Combine the models' probabilities held in the columns of a pandas DataFrame.

    One fresh combiner evaluates the rows as one batch with flows, in the
    order of the ``order`` column(s) (ties, and no ``order``, in the frame's
    order), exactly as :func:`opix.combine` does with the same arrays.

    Parameters
    ----------
    df
        One row per sample.
    models
        The columns of the models' class-1 probabilities, one per model, of
        a floating dtype with values in [0, 1].
    trust
        One MCC value or ``opix_cpp.Opinion`` per model, as for :func:`opix.combine`.
    flow
        The column of flow ids: integers, or keys (text, bytes, tuples, a
        categorical of those) as :func:`opix.combine` takes them. Required:
        without flows a table is one sequential chain, which
        :func:`opix.combine` evaluates.
    order
        A column, or a list of columns, that orders the rows, sorted as pandas
        sorts them (a categorical by the order of its categories). A tuple is
        one label (of MultiIndex columns), as in ``df[...]``.
    true_label
        A column of true labels (bool or 0/1), to fill the true-positive and
        true-negative counters.
    names
        The models' names in the counters; by default the column names.
    labels, return_counters, settings, **overrides
        As for :func:`opix.combine`: an :class:`opix.Settings`, and any of its
        fields as keywords (``conflict_threshold``, ``m``, ``r``,
        ``trust_restore_speed``, ``base_rate_choice``, ``prior_weight``).

    Returns
    -------
    A Series aligned with ``df.index``, float32 named "probability" (or uint8
    named "label"), and with ``return_counters=True`` also the dict from model
    name to its counters.
    """
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"df must be a pandas DataFrame, got {type(df).__name__}")
    plan = Plan.of(df.columns, models, trust, flow=flow, order=order, true_label=true_label, names=names,
                   labels=labels, settings=settings, overrides=dict(overrides))
    output, counters, _ = plan.batch(df, row_place(df.index))
    series = pd.Series(output, index=df.index, name=plan.result_name, copy=False)
    return (series, counters) if return_counters else series

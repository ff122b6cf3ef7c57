"""The combiner on a Dask DataFrame partitioned by flow (needs the extra ``opix_cpp[dask]``).

The rows go to buckets by a hash of their flow id, so every flow lands whole
in one bucket; each bucket is sorted into evaluation order and evaluated on a
worker as one batch, as :func:`opix.combine_frame` evaluates a frame, and the
results go back to the partitions they came from (see ``_dask_placed``). A table whose partitions already hold whole
flows skips both shuffles: each partition is one batch where it lies, and the
partitions' sets of flow ids are checked to be disjoint before any result is
let out. Nothing is collected on the client.
"""

from __future__ import annotations

import contextlib
from collections.abc import Hashable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._combine import ModelCounters, _shareable, _shown, row_place, sample_place
from ._frame import Plan, checked_arrays, checked_buckets, evaluation_order
from ._settings import Settings, SettingsKeywords

if TYPE_CHECKING:
    import dask.dataframe as dd
    from typing_extensions import Unpack

__all__ = ["combine"]

# The columns of the table on its way through the shuffles. Plain names
# whatever the user's column labels (Dask's p2p shuffle takes str only).
PARTITION, POSITION, FLOW, KEY, TRUTH, VALUE = "partition", "position", "flow", "key", "true_label", "value"
# A row's place in the table, its partition and its position in that
# partition, as one int64 key: partition << SHIFT | position.
SEQUENCE, SHIFT = "sequence", 40
# A batch's outcome, one row of objects: its results, its counters and (in place) its flow ids.
RESULTS, COUNTERS, FLOWS = "results", "counters", "flows"


def _engine() -> None:
    try:
        import dask.dataframe  # noqa: F401
    except ImportError as error:
        raise ImportError(
            "opix.dask needs Dask with its DataFrame: pip install 'opix_cpp[dask]' "
            f"(import failed: {error})"
        ) from error


def _model(index: int) -> str:
    return f"model_{index}"


def _order(index: int) -> str:
    return f"order_{index}"


def _number(partition_info: dict[str, Any] | None) -> int:
    return partition_info["number"] if partition_info else 0


@contextlib.contextmanager
def _in_partition(number: int) -> Iterator[None]:
    """A bad value refused with the partition it is in (the row is named by its index label)."""
    try:
        yield
    except ValueError as error:
        raise ValueError(f"partition {number}: {error}") from None


def _outcome(**objects: Any) -> Any:
    """One row of objects, a batch's outcome: a frame that Dask's collections can hold as it is."""
    import pandas as pd

    cells = {}
    for name, value in objects.items():
        cells[name] = np.empty(1, dtype=object)
        cells[name][0] = value  # not np.array([value]), which would unpack a frame
    return pd.DataFrame(cells)


def _outcome_meta(*names: str) -> Any:
    import pandas as pd

    return pd.DataFrame({name: pd.Series([], dtype=object) for name in names})


def _cell(outcome: Any, name: str, check: Any = None) -> Any:
    """One item of a batch's outcome (held, when given a check, until the check has passed)."""
    return outcome[name].iloc[0]


def _tag(part: Any, plan: Plan, partition_info: dict[str, Any] | None = None) -> Any:
    """The columns the evaluation needs, under plain names, with the row's
    partition and position; bad values are refused here, where the row still
    has its own index label."""
    import pandas as pd

    number = _number(partition_info)
    with _in_partition(number):
        place = row_place(part.index)
        rows, ids, truth = checked_arrays(part, plan.models, plan.flow, plan.true_label, place)
        evaluation_order(part, list(plan.order), place)  # refuses missing order values
    columns: dict[str, Any] = {_model(index): values for index, values in enumerate(rows)}
    columns[FLOW] = ids
    for index, label in enumerate(plan.order):
        columns[_order(index)] = part[label].array  # its own dtype, which decides how it sorts
    if truth is not None:
        columns[TRUTH] = truth
    columns[SEQUENCE] = np.arange(len(part), dtype=np.int64) + (number << SHIFT)
    return pd.DataFrame(columns, index=part.index)


def _combine_bucket(bucket: Any, plan: Plan) -> Any:
    """One bucket of whole flows as one batch: its results, each with its row's partition and
    position, and its counters. Its values were checked where they were tagged."""
    import pandas as pd

    # Ties of the order columns keep the rows' order in the input table.
    positions = evaluation_order(bucket, [*map(_order, range(len(plan.order))), SEQUENCE], sample_place)
    rows = [_shareable(bucket[_model(index)].to_numpy(), np.float32) for index in range(len(plan.models))]
    truth = None if plan.true_label is None else _shareable(bucket[TRUTH].to_numpy(), np.bool_)
    output, counters = plan.evaluate(rows, _shareable(bucket[FLOW].to_numpy(), np.int64), truth, positions)
    sequence = bucket[SEQUENCE].to_numpy()
    frame = pd.DataFrame({PARTITION: sequence >> SHIFT, POSITION: sequence & ((1 << SHIFT) - 1),
                          VALUE: output})
    return _outcome(**{RESULTS: frame, COUNTERS: _counter_rows(counters)})


def _counter_rows(counters: dict[str, ModelCounters]) -> Any:
    """Counters one row per model, indexed by name."""
    import pandas as pd

    return pd.DataFrame([tuple(values) for values in counters.values()] or None,
                        index=pd.Index(list(counters), name="model"),
                        columns=list(ModelCounters._fields), dtype=np.int64)


def _add_rows(frame: Any) -> Any:
    """The batches' counters, summed model by model, the models in their order."""
    return frame.groupby(level=0, sort=False).sum()


def _combine_in_place(part: Any, plan: Plan, partition_info: dict[str, Any] | None = None) -> Any:
    """A partition that holds whole flows, as one batch where it lies: its
    results on its own index, its counters, and its flow ids with its number."""
    import pandas as pd

    number = _number(partition_info)
    with _in_partition(number):
        output, counters, ids = plan.batch(part, row_place(part.index))
    result = pd.Series(output, index=part.index, name=plan.result_name, copy=False)
    # Each flow once, with its key, which names it should it have rows in another partition too.
    unique, first = np.unique(ids, return_index=True)
    flows = pd.DataFrame({FLOW: unique, KEY: part[plan.flow].to_numpy(dtype=object)[first],
                          PARTITION: np.full(len(unique), number, np.int64)})
    return _outcome(**{RESULTS: result, COUNTERS: _counter_rows(counters), FLOWS: flows})


def _disjoint(sets: Any) -> Any:
    """The flow ids of several partitions, refused if a flow has rows in two of them."""
    ids = sets[FLOW].to_numpy()
    twice = sets[FLOW].duplicated(keep=False).to_numpy()
    if twice.any():
        shared = ids[twice][0]
        first, second = sorted(sets[PARTITION].to_numpy()[ids == shared])[:2]
        key = sets[KEY].to_numpy()[ids == shared][0]
        raise ValueError(
            f"flow {_shown(key)} has rows in partitions {first} and {second}: shuffle=False needs the rows of every "
            "flow in one partition; partition the table by flow, or leave shuffle on"
        )
    return sets


def _all_disjoint(sets: Any) -> Any:
    """The last step of the check: nothing but its outcome goes further."""
    return _disjoint(sets).iloc[:0]


def _after(value: Any, check: Any) -> Any:
    """``value``, held until ``check`` has passed."""
    return value


def combine(
    ddf: dd.DataFrame,
    models: Sequence[Hashable],
    trust: Any,
    *,
    flow: Hashable,
    order: Hashable | Sequence[Hashable] | None = None,
    true_label: Hashable | None = None,
    names: Sequence[str] | None = None,
    labels: bool = False,
    return_counters: bool = False,
    buckets: int | None = None,
    shuffle: bool = True,
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> dd.Series | tuple[dd.Series, dd.DataFrame]:
    """:func:`opix.combine_frame` over a Dask DataFrame, flow by flow.

    The rows of each flow are evaluated in the order of the ``order`` column(s)
    (ties, and no ``order``, in the table's order: partition by partition,
    row by row), so the result is bit for bit that of :func:`opix.combine`
    over the whole table in that order.

    ``buckets`` is the number of buckets the flows are hashed into (by
    default the table's partition count); each bucket is one batch on one
    worker. With ``shuffle=False`` the rows stay where they are and each
    partition is one batch: for a table whose partitions already hold whole
    flows (read from files written by flow, say). That is checked on the
    workers: the computation fails, before any result partition is let out,
    naming a flow whose rows are in two partitions. The other arguments are
    those of :func:`opix.combine_frame`; columns, dtypes, trust, names and
    settings are checked now, the values when the partitions are computed.

    Returns a lazy Series with the table's partitions and index, float32
    "probability" (or uint8 "label"); with ``return_counters=True`` also a
    lazy DataFrame of the whole table's counters, one row per model (indexed
    by name, the columns of :class:`opix.ModelCounters`). Compute the two
    together (``dask.compute(series, counters)``) to evaluate the table once.
    """
    _engine()
    import dask.dataframe as dd
    import pandas as pd

    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a dask.dataframe.DataFrame, got {type(ddf).__name__}")
    plan = Plan.of(ddf.columns, models, trust, flow=flow, order=order, true_label=true_label, names=names,
                   labels=labels, settings=settings, overrides=dict(overrides))
    buckets = checked_buckets(buckets)
    if not isinstance(shuffle, bool):
        raise TypeError(f"shuffle must be True or False, got {shuffle!r}")
    if not shuffle and buckets is not None:
        raise ValueError("buckets are those of the shuffle: with shuffle=False each partition is one batch")
    for label in plan.order:
        dtype = ddf._meta[label].dtype
        if isinstance(dtype, pd.CategoricalDtype) and not ddf[label].cat.known:
            raise ValueError(
                f"order column {label!r} is a categorical whose categories Dask does not know (each partition "
                "may have its own), so the order of its values is not defined across the table; set them first "
                f"(ddf[{label!r}] = ddf[{label!r}].cat.set_categories([...]), or .cat.as_known())"
            )
    # Refuse now, on the empty frame that describes the table, the dtypes every partition would refuse.
    plan.batch(ddf._meta, row_place(ddf._meta.index))

    # The columns read, and nothing else. Kept lazy, as part of the caller's own expression: Dask
    # settles the partitions (fusing small ones, say) when it optimizes the computation as a whole,
    # and every step below follows the partitions it settles on.
    true_labels = [] if plan.true_label is None else [plan.true_label]
    table = ddf[list(dict.fromkeys([*plan.models, plan.flow, *plan.order, *true_labels]))]
    series_meta = pd.Series(np.empty(0, plan.result_dtype), index=ddf._meta.index, name=plan.result_name)
    series, counters = (_shuffled(table, plan, buckets, series_meta) if shuffle
                        else _in_place(table, plan, series_meta))
    return (series, counters) if return_counters else series


def _summed(outcomes: dd.DataFrame) -> dd.DataFrame:
    """The counters of the whole table, from the batches' outcomes."""
    meta = _counter_rows({})
    frames = outcomes.map_partitions(_cell, COUNTERS, meta=meta)
    sums: dd.DataFrame = frames.reduction(_add_rows, aggregate=_add_rows, meta=meta)
    return sums


def _shuffled(table: dd.DataFrame, plan: Plan, buckets: int | None,
              series_meta: Any) -> tuple[dd.Series, dd.DataFrame]:
    """The results on the table's partitions, and the counters."""
    import pandas as pd
    from dask.dataframe.dask_expr._collection import new_collection

    from ._dask_placed import Placed

    tagged = table.map_partitions(_tag, plan, meta=_tag(table._meta, plan))
    shuffled = tagged.reset_index(drop=True).shuffle(on=FLOW, npartitions=buckets or tagged.npartitions)
    # Each bucket's outcome holds its results and its counters, which the
    # collections made of it take apart, so that computing all of them
    # evaluates it once.
    outcomes = shuffled.map_partitions(_combine_bucket, plan, meta=_outcome_meta(RESULTS, COUNTERS))
    results_meta = pd.DataFrame({PARTITION: np.empty(0, np.int64), POSITION: np.empty(0, np.int64),
                                 VALUE: np.empty(0, series_meta.dtype)})
    results = outcomes.map_partitions(_cell, RESULTS, meta=results_meta)
    return new_collection(Placed(results.expr, tagged.expr, series_meta)), _summed(outcomes)


def _in_place(table: dd.DataFrame, plan: Plan, series_meta: Any) -> tuple[dd.Series, dd.DataFrame]:
    """The same without moving a row: each partition one batch."""
    import dask.dataframe as dd
    import pandas as pd

    outcomes = table.map_partitions(_combine_in_place, plan, meta=_outcome_meta(RESULTS, COUNTERS, FLOWS))
    # The partitions' flow ids meet in a tree on the workers; the results and
    # the counters wait for the outcome.
    sets_meta = pd.DataFrame({FLOW: np.empty(0, np.int64), KEY: np.empty(0, object), PARTITION: np.empty(0, np.int64)})
    sets = outcomes.map_partitions(_cell, FLOWS, meta=sets_meta)
    check = sets.reduction(_disjoint, combine=_disjoint, aggregate=_all_disjoint, meta=sets_meta)
    counters = _summed(outcomes)
    return (dd.map_partitions(_cell, outcomes, RESULTS, check, meta=series_meta, align_dataframes=False),
            dd.map_partitions(_after, counters, check, meta=counters._meta, align_dataframes=False))

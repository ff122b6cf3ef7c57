"""The combiner on a Spark DataFrame partitioned by flow (needs the extra ``opix_cpp[spark]``).

``groupBy(bucket).applyInPandas``: the rows go to buckets by a hash of their
flow id, so every flow lands whole in one bucket, and each bucket is one call
of :func:`opix.combine_frame` in a Python worker, which sorts the bucket's rows
into evaluation order first. Spark keeps no row order of its own, so the
order of evaluation comes from a column.

:func:`stream` does the same on a Structured Streaming DataFrame with
``groupBy(bucket).applyInPandasWithState``: each bucket keeps an
:class:`opix.Stream` in the query's state store, so every flow carries on
from one micro-batch to the next.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from numpy.typing import NDArray

import opix_cpp

from ._combine import CheckedTrust, ModelCounters, Place, _shown, label_of
from ._frame import Plan, _missing, checked_arrays, checked_buckets
from ._settings import Settings, SettingsKeywords
from ._stream import Stream

if TYPE_CHECKING:
    from pandas._typing import Dtype
    from pyspark.sql import DataFrame
    from typing_extensions import Unpack

__all__ = ["combine", "stream"]

BUCKET = "__opix_bucket__"


def _engine() -> Any:
    try:
        import pyarrow  # noqa: F401  (Spark's pandas functions exchange Arrow batches)
        import pyspark.sql
    except ImportError as error:
        raise ImportError(
            f"opix.spark needs PySpark and PyArrow: pip install 'opix_cpp[spark]' (import failed: {error})"
        ) from error
    return pyspark.sql


def _column(name: str) -> Any:
    """A column by its name as it stands: quoted, so that a dot is part of the name, not a struct field."""
    from pyspark.sql import functions

    return functions.col("`" + name.replace("`", "``") + "`")


def _empty_frame(schema: Any, columns: list[str]) -> Any:
    """An empty pandas frame with the dtypes Spark hands to a pandas function."""
    import pandas as pd
    from pyspark.sql import types

    dtypes: dict[type[Any], Dtype] = {
        types.FloatType: np.float32, types.DoubleType: np.float64, types.LongType: np.int64,
        types.IntegerType: np.int32, types.ShortType: np.int16, types.ByteType: np.int8,
        types.BooleanType: np.bool_, types.StringType: pd.StringDtype(), types.TimestampType: "datetime64[ns]",
    }
    return pd.DataFrame({
        column: pd.Series(dtype=dtypes.get(type(schema[column].dataType), object)) for column in columns
    })


def _fields(value: Any) -> Any:
    """A struct's value as the tuple of its fields (those of nested structs too)."""
    return tuple(map(_fields, value.values())) if isinstance(value, dict) else value


def _keyed(bucket: Any, flow: Hashable) -> Any:
    """The rows with a struct flow key as the tuple of its fields: a struct comes over as a dict, and its
    key is the tuple of its fields, as a tuple would be the key of a pandas table (and tuples are what
    Spark makes structs of)."""
    if len(bucket) and isinstance(bucket[flow].iat[0], dict):
        return bucket.assign(**{str(flow): [_fields(value) for value in bucket[flow]]})
    return bucket


def _row_place(rows: Any, flow: Hashable, order: Hashable) -> Place:
    """Spark's rows have no index: a row is named by its flow and order, unique together."""
    return lambda position: (f"row ({flow}={_shown(rows[flow].iat[position])}, "
                             f"{order}={_shown(rows[order].iat[position])})")


def _evaluate(bucket: Any, plan: Plan, keys: list[str]) -> tuple[Any, dict[str, Any]]:
    """One bucket of whole flows as one batch: its key columns, probability and label, and its counters."""
    flow, (order,) = plan.flow, plan.order
    bucket = bucket.reset_index(drop=True)
    evaluated = _keyed(bucket, flow)
    # Spark hands a bucket's rows over in no fixed order: the order column alone must decide.
    tied = np.flatnonzero(evaluated.duplicated([flow, order]).to_numpy())
    if tied.size:
        where = evaluated.iloc[int(tied[0])]
        raise ValueError(f"order column {order!r} holds {_shown(where[order])} twice in flow {_shown(where[flow])}: "
                         "Spark keeps no row order, so the order must be unique within each flow")
    output, counters, _ = plan.batch(evaluated, _row_place(evaluated, flow, order))
    out = bucket[keys].copy()
    out["probability"] = output
    out["label"] = label_of(output).astype(np.int8)
    return out, counters


def _checked_plan(what: str, sdf: Any, models: Any, trust: Any, *, flow: Any, order: Any, keys: Sequence[str],
                  true_label: Any, names: Sequence[str] | None, settings: Settings | None,
                  overrides: dict[str, Any]) -> tuple[Plan, list[str]]:
    """The plan of a Spark table and its key columns (flow, order, then ``keys``), every argument checked."""
    sql = _engine()
    if not isinstance(sdf, sql.DataFrame):
        raise TypeError(f"{what} must be a pyspark.sql.DataFrame, got {type(sdf).__name__}")
    plan = Plan.of(sdf.columns, models, trust, flow=flow, order=order, true_label=true_label, names=names,
                   labels=False, settings=settings, overrides=overrides)
    if not plan.order:
        raise ValueError("order is None: Spark keeps no row order, so name the column that orders each flow's rows")
    if len(plan.order) != 1:
        raise TypeError(f"order must name one column, got {order!r}")
    key_columns = [str(column) for column in dict.fromkeys([plan.flow, *plan.order, *keys])]
    missing = [column for column in key_columns if column not in sdf.columns]
    if missing:
        raise ValueError(f"keys column {missing[0]!r} is not in the table; its columns are {sorted(sdf.columns)}")
    return plan, key_columns


def _bucket(column: str, count: int) -> Any:
    """The bucket of a row's flow: a hash of the flow column, so that every flow lands whole in one bucket."""
    from pyspark.sql import functions

    return functions.pmod(functions.xxhash64(column), functions.lit(count))


def combine(
    sdf: DataFrame,
    models: Sequence[str],
    trust: Any,
    *,
    flow: str,
    order: str,
    keys: Sequence[str] = (),
    true_label: str | None = None,
    names: Sequence[str] | None = None,
    buckets: int | None = None,
    return_counters: bool = False,
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> DataFrame | tuple[DataFrame, DataFrame]:
    """:func:`opix.combine_frame` over a Spark DataFrame, flow by flow.

    The rows of each flow are evaluated in the order of the ``order`` column,
    whose values must be unique within a flow (Spark keeps no row order to
    break ties with); the result is bit for bit that of :func:`opix.combine`
    over the whole table in that order.

    ``keys`` are further columns to carry into the result (the flow and order
    columns always are); ``buckets`` is the number of buckets the flows are
    hashed into, each one call of a pandas function (by default the table's
    partition count). The other arguments are those of
    :func:`opix.combine_frame`; columns, types, trust, names and settings are
    checked now, the values when Spark runs the buckets.

    Returns a lazy DataFrame with the key columns, the float32 "probability"
    and the 0/1 "label" (tinyint); with ``return_counters=True`` also a lazy
    DataFrame with one row per model, "model" and the four counters of the
    whole table. Each of the two evaluates the table when it is computed:
    cache the input to read it only once.
    """
    plan, key_columns = _checked_plan("sdf", sdf, models, trust, flow=flow, order=order, keys=keys,
                                      true_label=true_label, names=names, settings=settings,
                                      overrides=dict(overrides))
    from pyspark.sql import functions, types

    count = checked_buckets(buckets) or max(sdf.rdd.getNumPartitions(), 1)
    true_labels = [] if plan.true_label is None else [plan.true_label]
    needed = [str(column) for column in dict.fromkeys([*plan.models, *key_columns, *true_labels])]
    # Refuse now, on an empty frame of the same types, the types every bucket would refuse.
    _evaluate(_empty_frame(sdf.schema, needed), plan, key_columns)

    # The columns travel under plain names (PySpark's applyInPandas looks them up unquoted, so a
    # dot in a name would read as a struct field) and get their own back in the pandas function.
    plain = {f"column_{index}": column for index, column in enumerate(needed)}

    def evaluate(bucket: Any) -> tuple[Any, dict[str, Any]]:
        return _evaluate(bucket.rename(columns=plain), plan, key_columns)

    def rows(bucket: Any) -> Any:
        return evaluate(bucket)[0]

    schema = types.StructType([sdf.schema[column] for column in key_columns] + [
        types.StructField("probability", types.FloatType()), types.StructField("label", types.ByteType())])
    bucketed = sdf.select(*(_column(column).alias(alias) for alias, column in plain.items()))
    bucketed = bucketed.withColumn(BUCKET, _bucket(f"column_{needed.index(str(plan.flow))}", count))
    # Annotated: to mypy, the isinstance check against _engine()'s module leaves sdf an Any.
    result: DataFrame = bucketed.groupBy(BUCKET).applyInPandas(rows, schema=schema)
    if not return_counters:
        return result

    def counters(bucket: Any) -> Any:
        import pandas as pd

        totals = evaluate(bucket)[1]
        return pd.DataFrame([(name, *values) for name, values in totals.items()],
                            columns=["model", *ModelCounters._fields])

    counter_schema = types.StructType([types.StructField("model", types.StringType())] + [
        types.StructField(name, types.LongType()) for name in ModelCounters._fields])
    per_bucket = bucketed.groupBy(BUCKET).applyInPandas(counters, schema=counter_schema)
    # A row of zeros per model, so that every model has its row even when no bucket has a row.
    zeros = sdf.sparkSession.createDataFrame([(name, *(0 for _ in ModelCounters._fields)) for name in plan.names],
                                             schema=counter_schema)
    sums = per_bucket.unionByName(zeros).groupBy("model").agg(
        *(functions.sum(name).alias(name) for name in ModelCounters._fields))
    return result, sums


LATE = ("flag", "error", "evaluate")
ORDER_KEY = "__opix_order__"


@dataclass(frozen=True)
class _Bucket:
    """What a bucket keeps between micro-batches: the bucket count it was hashed with, its stream (in the
    state store as its checkpoint), and each flow's last evaluated order (the flows' int64 ids ascending,
    the order keys aligned with them; in the state store as little-endian bytes)."""

    buckets: int
    stream: Stream
    flows: NDArray[np.int64]
    last: NDArray[Any]

    @classmethod
    def held(cls, bucket: int, value: tuple[Any, ...], buckets: int, fresh: Stream, key_dtype: str) -> _Bucket:
        """The state a bucket kept, checked against the query: its bucket count, and through one of its
        flows the configuration of ``fresh``, a stream made as the query makes one (a flow's state carries
        a CRC of the configuration it was made with)."""
        kept, checkpoint, flows, last = value
        if kept != buckets:
            raise ValueError(
                f"bucket {bucket} of this query's state was hashed into buckets={kept}, and the query now has "
                f"buckets={buckets}: every flow's state stays in the bucket it was hashed into, so restart with "
                f"buckets={kept}, or start afresh with a new checkpoint location")
        try:
            stream = Stream.restore(bytes(checkpoint))
            fresh.put_flow_states(stream.flow_states(stream.flows[:1]))
        except ValueError as error:
            raise ValueError(f"bucket {bucket} of this query's state does not fit the query: {error}") from error
        return cls(kept, stream, np.frombuffer(flows, "<i8"), np.frombuffer(last, key_dtype))

    def value(self) -> tuple[int, bytes, bytes, bytes]:
        return self.buckets, self.stream.checkpoint(), self.flows.tobytes(), self.last.tobytes()


def _advance(rows: Any, held: _Bucket, plan: Plan, keys: list[str], late: str) -> tuple[Any, _Bucket]:
    """One micro-batch of one bucket: its rows sorted by order and evaluated in one call of the bucket's
    stream, those at or below their flow's last evaluated order dealt with as ``late`` says. Returns the
    key columns with probability, label and the late flag, and the bucket's new state."""
    import pandas as pd

    flow, (order,) = plan.flow, plan.order
    positions = np.argsort(rows[ORDER_KEY].to_numpy(), kind="stable")
    rows = rows.iloc[positions].reset_index(drop=True)
    evaluated = _keyed(rows, flow)
    place = _row_place(evaluated, flow, order)
    _missing(rows[ORDER_KEY], f"order column {order!r}", place)
    probabilities, ids, _ = checked_arrays(evaluated, plan.models, flow, None, place)
    key = rows[ORDER_KEY].to_numpy(held.last.dtype)

    # Late: at or below the last order evaluated in the flow, in an earlier micro-batch or (a tie) in this one.
    behind = np.zeros(len(ids), dtype=bool)
    if len(held.flows):
        where = np.minimum(np.searchsorted(held.flows, ids), len(held.flows) - 1)
        behind = (held.flows[where] == ids) & (key <= held.last[where])
    lates = behind | pd.DataFrame({"flow": ids, "order": key}).duplicated().to_numpy()
    if late == "error" and lates.any():
        position = int(np.flatnonzero(lates)[0])
        raise ValueError(f"{place(position)} came late: its flow was already evaluated at or past that {order}, "
                         "and a row cannot be evaluated before rows that came earlier; pass late='flag' to flag "
                         "such rows, or late='evaluate' to evaluate them where they arrive")
    chosen = ~lates if late == "flag" else np.ones(len(ids), dtype=bool)
    output = held.stream.combine(np.vstack(probabilities)[:, chosen], flow_ids=ids[chosen])

    values = np.zeros(len(rows), dtype=np.float32)
    values[chosen] = output
    out = rows[keys].copy()
    # Masked arrays: Spark gets a null, not a NaN, where a late row was not evaluated.
    out["probability"] = pd.arrays.FloatingArray(values, ~chosen)
    out["label"] = pd.arrays.IntegerArray(label_of(values).astype(np.int8), ~chosen)
    out["late"] = lates

    last = pd.concat([pd.Series(held.last, index=held.flows), pd.Series(key[chosen], index=ids[chosen])])
    last = last.groupby(level=0).max()
    return out, _Bucket(held.buckets, held.stream, last.index.to_numpy(np.int64).astype("<i8"),
                        last.to_numpy(held.last.dtype))


def _opinions(trust: CheckedTrust) -> list[opix_cpp.Opinion] | list[float]:
    """A plan's trust as a stream takes it: the plan holds plain numbers, which travel to the workers
    (an Opinion does not pickle), so its opinions are made again where the stream is."""
    opinions = [opix_cpp.Opinion(*value) for value in trust if isinstance(value, tuple)]
    return opinions or [float(value) for value in trust if not isinstance(value, tuple)]


def _order_key(dtype: Any, order: str) -> tuple[Any, str]:
    """The order column as the number a bucket sorts and compares by, and that number's dtype: integers as
    int64, floats as float64, a timestamp as its microseconds since the epoch (whatever the session's
    time zone, so that a restart in another zone compares the same)."""
    from pyspark.sql import functions, types

    column = _column(order)
    if isinstance(dtype, (types.ByteType, types.ShortType, types.IntegerType, types.LongType)):
        return column.cast("long"), "<i8"
    if isinstance(dtype, (types.FloatType, types.DoubleType)):
        return column.cast("double"), "<f8"
    if isinstance(dtype, types.TimestampType):
        return functions.unix_micros(column), "<i8"
    raise TypeError(f"order column {order!r} must hold integers, floats or timestamps, got {dtype.simpleString()}")


def stream(
    rows: DataFrame,
    names: Sequence[str],
    trust: Any,
    *,
    flow: str,
    order: str,
    keys: Sequence[str] = (),
    buckets: int = 64,
    late: Literal["flag", "error", "evaluate"] = "flag",
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> DataFrame:
    """The combiner over a Spark Structured Streaming DataFrame, every flow carried on from one
    micro-batch to the next as if the whole stream were one batch.

    ``names`` are the model columns. The flows are hashed into ``buckets``
    buckets as :func:`combine` hashes them; each micro-batch's rows of a
    bucket are sorted by the ``order`` column (integers, floats or
    timestamps) and evaluated in one call of the bucket's
    :class:`opix.Stream`, whose checkpoint, with each flow's last evaluated
    order, is the bucket's state in the query's state store
    (``applyInPandasWithState``, no timeout). The bucket count is kept in the
    state: a restart with another count is refused.

    A row whose order is at or below the last one evaluated in its flow (it
    came late, or twice) cannot be evaluated in its place. ``late="flag"``
    leaves it out, with a null probability and label; ``"error"`` fails the
    query; ``"evaluate"`` evaluates it where it arrived. Either way its
    ``late`` flag is set.

    Returns a streaming DataFrame of the flow, order and ``keys`` columns,
    "probability" (float), "label" (tinyint) and "late" (boolean), for the
    output mode "append". Columns, types, trust, settings, ``buckets`` and
    ``late`` are checked now, the values when the query runs.
    """
    plan, key_columns = _checked_plan("rows", rows, names, trust, flow=flow, order=order, keys=keys, true_label=None,
                                      names=None, settings=settings, overrides=dict(overrides))
    from pyspark.sql import types
    from pyspark.sql.streaming.state import GroupStateTimeout

    count = checked_buckets(buckets)
    if count is None:
        raise ValueError("buckets must be a positive int, got None: a stream's bucket count is fixed for its life")
    if late not in LATE:
        raise ValueError(f"late must be one of {', '.join(map(repr, LATE))}; got {late!r}")
    order_key, key_dtype = _order_key(rows.schema[order].dataType, order)
    needed = [str(column) for column in dict.fromkeys([*plan.models, *key_columns])]
    # Refuse now, on an empty frame of the same types, the types every bucket would refuse.
    _evaluate(_empty_frame(rows.schema, needed), plan, key_columns)

    # As in combine: the columns travel under plain names and get their own back in the pandas function.
    plain = {f"column_{index}": column for index, column in enumerate(needed)}

    def advance(key: tuple[Any, ...], chunks: Iterator[Any], state: Any) -> Iterator[Any]:
        import pandas as pd

        parts = list(chunks)
        if not parts:
            return
        fresh = Stream(_opinions(plan.trust), names=list(plan.names), flows=True, settings=plan.settings)
        if state.exists:
            held = _Bucket.held(int(key[0]), state.get, count, fresh, key_dtype)
        else:
            held = _Bucket(count, fresh, np.empty(0, "<i8"), np.empty(0, key_dtype))
        out, kept = _advance(pd.concat(parts, ignore_index=True).rename(columns=plain), held, plan, key_columns,
                             late)
        state.update(kept.value())
        yield out

    schema = types.StructType([rows.schema[column] for column in key_columns] + [
        types.StructField("probability", types.FloatType()), types.StructField("label", types.ByteType()),
        types.StructField("late", types.BooleanType(), nullable=False)])
    state_schema = types.StructType([
        types.StructField("buckets", types.IntegerType(), nullable=False),
        *(types.StructField(name, types.BinaryType(), nullable=False) for name in ("stream", "flows", "last"))])
    bucketed = rows.select(*(_column(column).alias(alias) for alias, column in plain.items()),
                           order_key.alias(ORDER_KEY))
    bucketed = bucketed.withColumn(BUCKET, _bucket(f"column_{needed.index(str(plan.flow))}", count))
    result: DataFrame = bucketed.groupBy(BUCKET).applyInPandasWithState(
        advance, schema, state_schema, "append", GroupStateTimeout.NoTimeout)
    return result

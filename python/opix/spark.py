"""The combiner on a Spark DataFrame partitioned by flow (needs the extra ``opix_cpp[spark]``).

``groupBy(bucket).applyInPandas``: the rows go to buckets by a hash of their
flow id, so every flow lands whole in one bucket, and each bucket is one call
of :func:`opix.combine_frame` in a Python worker, which sorts the bucket's rows
into evaluation order first. Spark keeps no row order of its own, so the
order of evaluation comes from a column.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ._combine import ModelCounters, _shown
from ._frame import Plan, checked_buckets
from ._settings import Settings, SettingsKeywords

if TYPE_CHECKING:
    from pandas._typing import Dtype
    from pyspark.sql import DataFrame
    from typing_extensions import Unpack

__all__ = ["combine"]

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


def _evaluate(bucket: Any, plan: Plan, keys: list[str]) -> tuple[Any, dict[str, Any]]:
    """One bucket of whole flows as one batch: its key columns, probability and label, and its counters."""
    flow, (order,) = plan.flow, plan.order
    bucket = bucket.reset_index(drop=True)
    evaluated = bucket
    if len(bucket) and isinstance(bucket[flow].iat[0], dict):
        # A struct comes over as a dict: its key is the tuple of its fields, as a tuple would be
        # the key of a pandas table (and tuples are what Spark makes structs of).
        evaluated = bucket.assign(**{str(flow): [_fields(value) for value in bucket[flow]]})
    # Spark hands a bucket's rows over in no fixed order: the order column alone must decide.
    tied = np.flatnonzero(evaluated.duplicated([flow, order]).to_numpy())
    if tied.size:
        where = evaluated.iloc[int(tied[0])]
        raise ValueError(f"order column {order!r} holds {_shown(where[order])} twice in flow {_shown(where[flow])}: "
                         "Spark keeps no row order, so the order must be unique within each flow")

    def place(position: int) -> str:
        # Spark's rows have no index: a row is named by its flow and order, unique together.
        return (f"row ({flow}={_shown(evaluated[flow].iat[position])}, "
                f"{order}={_shown(evaluated[order].iat[position])})")

    output, counters, _ = plan.batch(evaluated, place)
    out = bucket[keys].copy()
    out["probability"] = output
    out["label"] = (output >= 0.5).astype(np.int8)
    return out, counters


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
    sql = _engine()
    from pyspark.sql import functions, types

    if not isinstance(sdf, sql.DataFrame):
        raise TypeError(f"sdf must be a pyspark.sql.DataFrame, got {type(sdf).__name__}")
    plan = Plan.of(sdf.columns, models, trust, flow=flow, order=order, true_label=true_label, names=names,
                   labels=False, settings=settings, overrides=dict(overrides))
    if not plan.order:
        raise ValueError("order is None: Spark keeps no row order, so name the column that orders each flow's rows")
    if len(plan.order) != 1:
        raise TypeError(f"order must name one column, got {order!r}")
    count = checked_buckets(buckets) or max(sdf.rdd.getNumPartitions(), 1)
    key_columns = [str(column) for column in dict.fromkeys([plan.flow, *plan.order, *keys])]
    missing = [column for column in key_columns if column not in sdf.columns]
    if missing:
        raise ValueError(f"keys column {missing[0]!r} is not in the table; its columns are {sorted(sdf.columns)}")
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
    bucketed = bucketed.withColumn(BUCKET, functions.pmod(functions.xxhash64(f"column_{needed.index(str(plan.flow))}"),
                                                          functions.lit(count)))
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

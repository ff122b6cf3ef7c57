"""opix.spark.combine on a local Spark session with two cores: random tables
of interleaved flows in several partitions give bit for bit what opix.combine
gives over the whole table, and the same counters; its refusals."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("pyspark")

import opix  # noqa: E402
import opix.spark  # noqa: E402
from engines import bounded  # noqa: E402
from flow_tables import MODELS, TRUSTS, assert_bits_equal, counters_of, flow_table, whole_table  # noqa: E402


@pytest.mark.parametrize(
    "trust, mode, labelled, buckets",
    [("mcc", 0, False, None), ("dogmatic", 1, True, None), ("dogmatic", 0, True, 3), ("mcc", 1, True, 9)],
)
def test_equals_one_batch_over_the_whole_table(spark, trust, mode, labelled, buckets):
    table = flow_table(20_000, 500, seed=10 + mode + 2 * len(trust))
    truth = "label" if labelled else None
    sdf = spark.createDataFrame(table.reset_index()).repartition(5)
    result, counters = opix.spark.combine(sdf, MODELS, TRUSTS[trust](), flow="flow", order="time", keys=["row"],
                                          true_label=truth, buckets=buckets, return_counters=True,
                                          base_rate_choice=mode)
    got = bounded(spark, result.toPandas).set_index("row").reindex(table.index)
    counted = bounded(spark, counters.toPandas).set_index("model")
    expected, expected_counters = whole_table(table, TRUSTS[trust](), "time", truth, base_rate_choice=mode)
    assert list(got.columns) == ["flow", "time", "probability", "label"]
    np.testing.assert_array_equal(got["flow"], table["flow"])
    assert_bits_equal(got["probability"], expected)
    np.testing.assert_array_equal(got["label"], (expected >= 0.5).astype(np.int8))
    assert counters_of(counted) == expected_counters


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(flow=None), ValueError, "without flows the samples are one sequential chain"),
        (dict(order=None), ValueError, "Spark keeps no row order"),
        (dict(models=["forest", "tree"]), ValueError, "model column 'tree' is not in the table"),
        (dict(keys=["id"]), ValueError, "keys column 'id' is not in the table"),
        (dict(flow="time_f"), TypeError,
         "flow column 'time_f' must hold integer flow ids or flow keys .*, got dtype float64"),
        (dict(models=["forest", "svm", "bayes", "time"]), TypeError, "model column 'time' must hold floating-point"),
        (dict(buckets=True), ValueError, "buckets must be a positive int, got True"),
        (dict(rr=2.0), TypeError, "unknown setting 'rr'"),
    ],
    ids=["no-flow", "no-order", "missing-model-column", "missing-key-column", "float-flow-ids",
         "integer-probabilities", "no-buckets", "unknown-setting"],
)
def test_refused_before_anything_runs(spark, arguments, error, message):
    table = flow_table(100, 5, seed=6).assign(time_f=lambda t: t["time"].astype(float))
    arguments = dict(dict(models=MODELS, flow="flow", order="time"), **arguments)
    with pytest.raises(error, match=message):
        opix.spark.combine(spark.createDataFrame(table), trust=TRUSTS["mcc"](), **arguments)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda t: t.__setitem__("time", t["time"] // 4), "order column 'time' holds .* twice in flow"),
        (lambda t: t.loc.__setitem__((1070, "svm"), np.float32(1.5)), "model column 'svm' holds 1.5 at row"),
    ],
    ids=["order-tied-within-a-flow", "probability-above-1"],
)
def test_bad_values_refused_when_run(spark, change, message):
    from pyspark.errors import PythonException

    table = flow_table(400, 6, seed=8)
    change(table)
    result = opix.spark.combine(spark.createDataFrame(table), MODELS, TRUSTS["mcc"](), flow="flow", order="time")
    with pytest.raises(PythonException, match=message):
        bounded(spark, result.collect)

"""opix.spark.combine on a local Spark session with two cores: random tables
of interleaved flows in several partitions give bit for bit what opix.combine
gives over the whole table, and the same counters; its refusals."""

import os
import shutil
import sys
import threading

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pyspark = pytest.importorskip("pyspark")
if shutil.which("java") is None:  # the full test run installs it; a quick run may not have it
    pytest.skip("Spark needs Java, which is not installed", allow_module_level=True)

import opix  # noqa: E402
import opix.spark  # noqa: E402
from flow_tables import MODELS, TRUSTS, assert_bits_equal, counters_of, flow_table, whole_table  # noqa: E402

TIMEOUT = 300  # seconds for one Spark action, then its jobs are cancelled


@pytest.fixture(scope="module")
def spark(tmp_path_factory):
    from pyspark.sql import SparkSession

    # The Python workers run this interpreter, which has opix; Spark talks to itself on loopback only,
    # and keeps its scratch files in the test's temporary folder.
    saved = {name: os.environ.get(name) for name in ("PYSPARK_PYTHON", "SPARK_LOCAL_IP")}
    os.environ.update(PYSPARK_PYTHON=sys.executable, SPARK_LOCAL_IP="127.0.0.1")
    session = (SparkSession.builder.master("local[2]").appName("opix-tests")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.local.dir", str(tmp_path_factory.mktemp("spark")))
               .config("spark.sql.shuffle.partitions", "4").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    finally:
        session.stop()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def bounded(spark, action):
    """Runs a Spark action; past TIMEOUT its jobs are cancelled, so it raises instead of hanging."""
    timer = threading.Timer(TIMEOUT, spark.sparkContext.cancelAllJobs)
    timer.start()
    try:
        return action()
    finally:
        timer.cancel()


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
        (dict(flow="time_f"), TypeError, "flow column 'time_f' must hold integer flow ids, got dtype float64"),
        (dict(models=["forest", "time"]), TypeError, "model column 'time' must hold floating-point"),
    ],
    ids=["no-flow", "no-order", "missing-model-column", "missing-key-column", "float-flow-ids",
         "integer-probabilities"],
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

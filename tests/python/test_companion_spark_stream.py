"""opix.spark.stream on a local Spark session with two cores: a stream of Parquet files, stopped and
restarted or its driver killed mid-batch, gives bit for bit what opix.combine_frame gives over the whole
stream, each row once in the committed sink; late rows in each mode; a restart with another bucket count
and bad arguments are refused."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("pyspark")

import opix  # noqa: E402
import opix.spark  # noqa: E402
from engines import TIMEOUT, drop_file, stream_to_parquet  # noqa: E402
from flow_tables import MODELS, TRUSTS, assert_bits_equal, flow_table  # noqa: E402


def files_of(table, count):
    """The table cut by time into ``count`` files of consecutive times, as a stream would write them."""
    edges = np.linspace(0, len(table), count + 1).astype(int)
    ordered = table.sort_values("time")
    return [ordered.iloc[start:stop] for start, stop in zip(edges[:-1], edges[1:])]


def expected_late(files):
    """Which rows are late when the files are evaluated in this order, one per micro-batch: a row at or
    below the largest time its flow had in an earlier file."""
    seen, late = {}, []
    for frame in files:
        last = frame["flow"].map(seen)
        late.append(frame["time"].le(last).rename("late"))
        for flow, newest in frame.groupby("flow")["time"].max().items():
            seen[flow] = max(seen.get(flow, newest), newest)
    return pd.concat(late)


@pytest.fixture
def folders(tmp_path):
    return tmp_path / "in", tmp_path / "out", tmp_path / "checkpoint"


def sink_of(spark, sink):
    """The committed sink, read through its _spark_metadata log, on the input's row labels."""
    return spark.read.parquet(str(sink)).toPandas()


def run(spark, folders, table, trust=TRUSTS["mcc"], **arguments):
    source, sink, checkpoint = folders
    arguments = dict(dict(flow="flow", order="time", keys=["row"], buckets=8), **arguments)
    schema = spark.createDataFrame(table.iloc[:1]).schema
    stream_to_parquet(spark, source, sink, checkpoint, schema, MODELS, trust(), **arguments)


def test_restarted_stream_equals_one_batch_and_flags_files_out_of_order(spark, folders):
    table = flow_table(3_000, 300, seed=31).reset_index()
    files = files_of(table, 6)
    # Stopped after four files, of which the fifth came before the fourth; restarted with the fourth
    # (late in every flow the fifth has) and the sixth.
    for number, index in enumerate([0, 1, 2, 4]):
        drop_file(folders[0], number, files[index])
    run(spark, folders, table)
    for number, index in enumerate([3, 5], start=4):
        drop_file(folders[0], number, files[index])
    run(spark, folders, table)

    got = sink_of(spark, folders[1])
    assert not got["row"].duplicated().any()
    got = got.set_index("row").reindex(table["row"])
    late = expected_late([files[index] for index in [0, 1, 2, 4, 3, 5]]).set_axis(
        pd.concat([files[index]["row"] for index in [0, 1, 2, 4, 3, 5]])).reindex(table["row"])
    assert 0 < late.sum() < len(files[3])
    np.testing.assert_array_equal(got["late"], late)
    assert got.loc[late.to_numpy(), ["probability", "label"]].isna().all().all()
    on_time = table[~late.to_numpy()]
    want = opix.combine_frame(on_time, MODELS, TRUSTS["mcc"](), flow="flow", order="time")
    assert_bits_equal(got.loc[on_time["row"], "probability"].to_numpy(np.float32), want.to_numpy())
    np.testing.assert_array_equal(got.loc[on_time["row"], "label"], (want >= 0.5).astype(np.int8))
    np.testing.assert_array_equal(got["flow"], table["flow"])


@pytest.mark.parametrize("late", ["flag", "evaluate", "error"])
def test_late_rows(spark, folders, late):
    table = flow_table(600, 60, seed=32).reset_index()
    files = files_of(table, 3)
    arrival = [0, 2, 1]  # the last file is dropped before the middle one
    for number, index in enumerate(arrival):
        drop_file(folders[0], number, files[index])
    if late == "error":
        from pyspark.errors import StreamingQueryException

        with pytest.raises(StreamingQueryException, match=r"row \(flow=.*, time=.*\) came late: its flow was "
                                                          "already evaluated at or past that time"):
            run(spark, folders, table, late=late)
        return
    run(spark, folders, table, late=late)

    got = sink_of(spark, folders[1]).set_index("row").reindex(table["row"])
    arrived = pd.concat([files[index].assign(arrival=number) for number, index in enumerate(arrival)])
    flagged = expected_late([files[index] for index in arrival]).set_axis(arrived["row"]).reindex(table["row"])
    assert flagged.any()
    np.testing.assert_array_equal(got["late"], flagged)
    if late == "flag":
        evaluated = arrived[~flagged.reindex(arrived["row"]).to_numpy()]
        assert got.loc[flagged.to_numpy(), ["probability", "label"]].isna().all().all()
    else:  # each row where it arrived: by file, then by time
        evaluated = arrived
    want = opix.combine_frame(evaluated, MODELS, TRUSTS["mcc"](), flow="flow", order=["arrival", "time"])
    assert_bits_equal(got.loc[evaluated["row"], "probability"].to_numpy(np.float32), want.to_numpy())


@pytest.mark.parametrize(
    "as_order, as_flow",
    [
        (lambda time: pd.Timestamp("2026-12-31 23:00") + pd.to_timedelta(time, unit="s"), lambda flow: flow),
        (lambda time: time / 8.0 - 100.0, lambda flow: "flow-" + flow.astype(str)),
    ],
    ids=["timestamp-order", "float-order-text-flows"],
)
def test_orders_and_flow_keys(spark, folders, as_order, as_flow):
    # Restarted in a time zone eight hours behind: a timestamp still compares as the same instant.
    table = flow_table(600, 30, seed=39).reset_index()
    table = table.assign(when=as_order(table["time"]), key=as_flow(table["flow"]))
    first, second = files_of(table, 2)
    drop_file(folders[0], 0, first)
    zone = spark.conf.get("spark.sql.session.timeZone")
    try:
        spark.conf.set("spark.sql.session.timeZone", "UTC")
        run(spark, folders, table, flow="key", order="when")
        drop_file(folders[0], 1, second)
        spark.conf.set("spark.sql.session.timeZone", "America/Los_Angeles")
        run(spark, folders, table, flow="key", order="when")
    finally:
        spark.conf.set("spark.sql.session.timeZone", zone)

    got = sink_of(spark, folders[1]).set_index("row").reindex(table["row"])
    assert not got["late"].any()
    want = opix.combine_frame(table, MODELS, TRUSTS["mcc"](), flow="flow", order="time")
    assert_bits_equal(got["probability"].to_numpy(np.float32), want.to_numpy())


def test_a_row_twice_in_one_micro_batch_is_evaluated_once(spark, folders):
    table = flow_table(200, 10, seed=37).reset_index()
    twin = table["row"].iat[50]
    drop_file(folders[0], 0, pd.concat([table, table.iloc[[50]].assign(row=-1)]))  # the same sample again
    run(spark, folders, table)

    got = sink_of(spark, folders[1]).set_index("row")
    assert got.loc[[twin, -1], "late"].sum() == 1
    # Whichever of the two came first is evaluated: they hold the same sample.
    evaluated = got[~got["late"]].rename(index={-1: twin}).reindex(table["row"])
    want = opix.combine_frame(table, MODELS, TRUSTS["mcc"](), flow="flow", order="time")
    assert_bits_equal(evaluated["probability"].to_numpy(np.float32), want.to_numpy())


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(buckets=4), r"bucket \d+ of this query's state was hashed into buckets=8, and the query now has "
                          r"buckets=4"),
        (dict(trust=TRUSTS["dogmatic"]), r"bucket \d+ of this query's state does not fit the query: .*configuration"),
        (dict(m=0.4), r"bucket \d+ of this query's state does not fit the query: .*configuration"),
    ],
    ids=["bucket-count", "trust", "setting"],
)
def test_restart_that_does_not_fit_the_state_is_refused(spark, folders, change, message):
    from pyspark.errors import StreamingQueryException

    table = flow_table(400, 20, seed=33).reset_index()
    first, second = files_of(table, 2)
    drop_file(folders[0], 0, first)
    run(spark, folders, table)
    drop_file(folders[0], 1, second)
    with pytest.raises(StreamingQueryException, match=message):
        run(spark, folders, table, **change)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda t: t.loc.__setitem__((70, "svm"), np.float32(1.5)), r"model column 'svm' holds 1.5 at row \(flow="),
        (lambda t: t.__setitem__("time", t["time"].where(t.index != 70)), r"order column 'time' holds nan at row"),
    ],
    ids=["probability-above-1", "missing-order"],
)
def test_bad_values_fail_the_query(spark, folders, change, message):
    from pyspark.errors import StreamingQueryException

    table = flow_table(200, 10, seed=38).reset_index(drop=True)
    change(table)
    drop_file(folders[0], 0, table)
    with pytest.raises(StreamingQueryException, match=message):
        run(spark, folders, table, keys=[])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(late="drop"), ValueError, "late must be one of 'flag', 'error', 'evaluate'; got 'drop'"),
        (dict(buckets=0), ValueError, "buckets must be a positive int, got 0"),
        (dict(buckets=None), ValueError, "buckets must be a positive int, got None"),
        (dict(order="source"), TypeError, "order column 'source' must hold integers, floats or timestamps, got string"),
        (dict(order=None), ValueError, "Spark keeps no row order"),
        (dict(flow=None), ValueError, "without flows the samples are one sequential chain"),
        (dict(keys=["id"]), ValueError, "keys column 'id' is not in the table"),
        (dict(names=["forest", "svm", "bayes", "time"]), TypeError, "model column 'time' must hold floating-point"),
        (dict(trust=[0.9]), ValueError, "trust has 1 entries but there are 4 models"),
        (dict(prior_weight=-1), ValueError, r"prior_weight must lie in \[0, 2147483547\], got -1"),
        (dict(rows="rows"), TypeError, "rows must be a pyspark.sql.DataFrame, got str"),
    ],
    ids=["late-mode", "no-buckets", "buckets-none", "text-order", "no-order", "no-flow", "missing-key-column",
         "integer-probabilities", "trust-count", "bad-setting", "not-a-frame"],
)
def test_refused_before_the_query_starts(spark, tmp_path, arguments, error, message):
    table = flow_table(10, 4, seed=34).assign(source="sensor")
    rows = spark.readStream.schema(spark.createDataFrame(table).schema).parquet(str(tmp_path))
    arguments = dict(dict(rows=rows, names=MODELS, trust=TRUSTS["mcc"](), flow="flow", order="time"), **arguments)
    with pytest.raises(error, match=message):
        opix.spark.stream(**arguments)


DRIVER = pathlib.Path(__file__).with_name("spark_stream_driver.py")


def batches(log):
    """The batch ids a streaming checkpoint's log (offsets/ or commits/) holds."""
    return {int(path.name) for path in log.glob("[0-9]*")} if log.exists() else set()


def test_driver_killed_mid_batch_then_restarted(spark, folders, tmp_path):
    source, sink, checkpoint = folders
    table = flow_table(4_000, 200, seed=35).reset_index()
    for number, frame in enumerate(files_of(table, 12)):
        drop_file(source, number, frame)
    command = [sys.executable, str(DRIVER), str(source), str(sink), str(checkpoint), str(tmp_path / "scratch")]
    rng = np.random.default_rng()
    for _ in range(2):
        # Its own session, so that the kill takes the JVM and the Python workers with the driver.
        driver = subprocess.Popen(command, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started, deadline = len(batches(checkpoint / "commits")), time.monotonic() + TIMEOUT
        while True:
            assert driver.poll() is None, driver.stderr.read().decode()
            assert time.monotonic() < deadline
            # A batch under way (planned, not yet committed) after at least one committed in this run.
            committed = batches(checkpoint / "commits")
            if len(committed) > started and batches(checkpoint / "offsets") - committed:
                break
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.05))
        os.killpg(driver.pid, signal.SIGKILL)
        driver.wait()
        driver.stderr.close()
        assert batches(checkpoint / "offsets") - batches(checkpoint / "commits"), "the kill came between batches"
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    assert batches(checkpoint / "commits") == set(range(12))

    got = sink_of(spark, sink)
    assert not got["row"].duplicated().any()
    got = got.set_index("row").reindex(table["row"])
    assert not got["late"].any()
    want = opix.combine_frame(table, MODELS, TRUSTS["mcc"](), flow="flow", order="time")
    assert_bits_equal(got["probability"].to_numpy(np.float32), want.to_numpy())
    np.testing.assert_array_equal(got["label"], (want >= 0.5).astype(np.int8))

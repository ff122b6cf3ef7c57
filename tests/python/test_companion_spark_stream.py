"""opix.spark.stream on a local Spark session with two cores: a stream of Parquet files, stopped and
restarted, gives bit for bit what opix.combine_frame gives over the whole stream; late rows in each mode;
a restart with another bucket count and bad arguments are refused."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("pyspark")

import opix  # noqa: E402
import opix.spark  # noqa: E402
from engines import drop_file, stream_to_parquet  # noqa: E402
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
        for flow, time in frame.groupby("flow")["time"].max().items():
            seen[flow] = max(seen.get(flow, time), time)
    return pd.concat(late)


@pytest.fixture
def folders(tmp_path):
    return tmp_path / "in", tmp_path / "out", tmp_path / "checkpoint"


def sink_of(spark, sink):
    """The committed sink, read through its _spark_metadata log, on the input's row labels."""
    return spark.read.parquet(str(sink)).toPandas()


def run(spark, folders, table, **arguments):
    source, sink, checkpoint = folders
    arguments = dict(dict(flow="flow", order="time", keys=["row"], buckets=8), **arguments)
    schema = spark.createDataFrame(table.iloc[:1]).schema
    stream_to_parquet(spark, source, sink, checkpoint, schema, MODELS, TRUSTS["mcc"](), **arguments)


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

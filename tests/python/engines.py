"""The engines the adapters' tests run on: a local Dask cluster of two worker
processes and a local Spark session with two cores, each made once for the
tests of a module (the fixtures are registered by conftest.py), and the calls
that bound a computation on them in time."""

import os
import shutil
import sys
import threading

import pytest

TIMEOUT = 300  # seconds for one computation, then it fails (Dask) or its jobs are cancelled (Spark)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  timeout=TIMEOUT) as cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
        yield client


def compute(client, *collections):
    """The collections computed together, each shared part once, within a time bound."""
    return [future.result(timeout=TIMEOUT) for future in client.compute(list(collections))]


def dask_frame(parts):
    """A Dask DataFrame whose partitions are the given pandas frames, as they are."""
    import dask
    import dask.dataframe as dd

    return dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0])


@pytest.fixture(scope="module")
def spark(tmp_path_factory):
    pytest.importorskip("pyarrow")
    pytest.importorskip("pyspark")
    if shutil.which("java") is None:  # the full test run installs it; a quick run may not have it
        pytest.skip("Spark needs Java, which is not installed")
    saved = {name: os.environ.get(name) for name in ("PYSPARK_PYTHON", "SPARK_LOCAL_IP")}
    session = spark_session(tmp_path_factory.mktemp("spark"))
    try:
        yield session
    finally:
        session.stop()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def spark_session(scratch):
    """A local session with two cores: its Python workers run this interpreter, which has opix; Spark talks
    to itself on loopback only, and keeps its scratch files in ``scratch``."""
    from pyspark.sql import SparkSession

    os.environ.update(PYSPARK_PYTHON=sys.executable, SPARK_LOCAL_IP="127.0.0.1")
    session = (SparkSession.builder.master("local[2]").appName("opix-tests")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.local.dir", str(scratch))
               .config("spark.sql.shuffle.partitions", "4").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    return session


def bounded(spark, action):
    """Runs a Spark action; past TIMEOUT its jobs are cancelled, so it raises instead of hanging."""
    timer = threading.Timer(TIMEOUT, spark.sparkContext.cancelAllJobs)
    timer.start()
    try:
        return action()
    finally:
        timer.cancel()


def drop_file(folder, number, frame):
    """Writes a Parquet file where a file source does not look, gives it the modification time of its number
    (the file source takes files in that order, in milliseconds, and files written in one go may share
    one), then renames it into ``folder``: the source never sees a file half written. Timestamps are written in
    microseconds, Spark's own unit: PySpark 4.0 cannot read pandas' nanoseconds from Parquet."""
    staging = folder.parent / f"{folder.name}.staging"
    staging.mkdir(exist_ok=True)
    folder.mkdir(exist_ok=True)
    name = f"part-{number:05d}.parquet"
    frame.to_parquet(staging / name, index=False, coerce_timestamps="us")
    os.utime(staging / name, (1_700_000_000 + number, 1_700_000_000 + number))
    os.rename(staging / name, folder / name)


def stream_to_parquet(spark, source, sink, checkpoint, schema, models, trust, **arguments):
    """opix.spark.stream from the Parquet files in ``source``, one file per micro-batch, to a Parquet sink,
    until every file there is done (an available-now trigger); raises what failed the query."""
    import opix.spark

    rows = spark.readStream.schema(schema).option("maxFilesPerTrigger", 1).parquet(str(source))
    scored = opix.spark.stream(rows, models, trust, **arguments)
    query = (scored.writeStream.format("parquet").option("checkpointLocation", str(checkpoint))
             .trigger(availableNow=True).start(str(sink)))
    try:
        if not query.awaitTermination(TIMEOUT):
            raise TimeoutError(f"the query did not finish within {TIMEOUT} s")
    finally:
        query.stop()
    if query.exception() is not None:
        raise query.exception()

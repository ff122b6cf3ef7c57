#!/usr/bin/env python3
"""Rows per second of opix.spark.stream on Spark Structured Streaming ``local[2]``, buckets of flows.

Writes a synthetic stream (five models' class-1 probabilities, a flow id and a time per row, the flows
interleaved) as Parquet files, each dropped into a source folder by atomic rename, then runs one query
with an available-now trigger, one file per micro-batch, from the files to a Parquet sink, and prints:

- the rows per second of the whole query (from its start to its end, the micro-batches' planning,
  state store and commits included), and the median and best of its micro-batches as Spark reports
  them (``processedRowsPerSecond``);
- for scale, the rows per second of ``opix.combine_frame`` over the whole stream in this process;
- the load average at the start and at the end.

The committed sink is checked against ``opix.combine_frame`` over the whole stream, bit for bit.

Needs the extra spark (``pip install '.[spark]'``) and Java. Run:

    python3 bench/spark_stream.py [--rows N] [--flows F] [--files K] [--buckets B]

The defaults (2*10^5 rows in 2,000 flows, 20 files, 16 buckets) take a minute or so.
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import opix.spark

MODELS = ["forest", "svm", "bayes", "knn", "logistic"]
MCC = [0.92, 0.85, 0.60, 0.75, 0.88]


def stream_table(rows, flows, seed=0):
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({name: rng.random(rows) for name in MODELS})
    table["flow"] = rng.integers(0, flows, rows)
    table["time"] = np.arange(rows)
    return table


def drop_files(table, count, folder):
    """The stream cut by time into ``count`` files, each written beside ``folder``, given the modification
    time of its number (the file source takes files in that order) and renamed in."""
    staging = folder.with_name(folder.name + ".staging")
    staging.mkdir()
    folder.mkdir()
    for number, part in enumerate(np.array_split(np.arange(len(table)), count)):
        name = f"part-{number:05d}.parquet"
        table.iloc[part].to_parquet(staging / name, index=False)
        os.utime(staging / name, (1_700_000_000 + number, 1_700_000_000 + number))
        os.rename(staging / name, folder / name)


def session(scratch):
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master("local[2]").appName("opix-stream-bench")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.local.dir", str(scratch)).config("spark.sql.shuffle.partitions", "4").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--flows", type=int, default=2_000)
    parser.add_argument("--files", type=int, default=20, help="files, one micro-batch each")
    parser.add_argument("--buckets", type=int, default=16)
    args = parser.parse_args()

    start_load = os.getloadavg()[0]
    table = stream_table(args.rows, args.flows)
    started = time.perf_counter()
    want = opix.combine_frame(table, MODELS, MCC, flow="flow", order="time")
    one_process = args.rows / (time.perf_counter() - started)

    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        drop_files(table, args.files, root / "source")
        spark = session(root / "spark")
        try:
            rows = spark.readStream.schema(spark.read.parquet(str(root / "source")).schema) \
                .option("maxFilesPerTrigger", 1).parquet(str(root / "source"))
            scored = opix.spark.stream(rows, MODELS, MCC, flow="flow", order="time", buckets=args.buckets)
            started = time.perf_counter()
            query = (scored.writeStream.format("parquet").option("checkpointLocation", str(root / "checkpoint"))
                     .trigger(availableNow=True).start(str(root / "sink")))
            query.awaitTermination()
            took = time.perf_counter() - started
            if query.exception() is not None:
                raise query.exception()
            batches = [progress["processedRowsPerSecond"] for progress in query.recentProgress
                       if progress["numInputRows"]]
            got = spark.read.parquet(str(root / "sink")).toPandas().set_index("time").sort_index()
        finally:
            spark.stop()

    assert len(got) == args.rows and not got["late"].any()
    assert np.array_equal(got["probability"].to_numpy(np.float32).view(np.uint32),
                          want.to_numpy().view(np.uint32)), "the sink differs from one batch over the stream"
    print(f"{args.rows:,} rows in {args.flows:,} flows, {args.files} files (one micro-batch each), "
          f"{args.buckets} buckets, Spark local[2]; {os.cpu_count()} cores")
    print(f"  the whole query, start to end:         {args.rows / took:>12,.0f} rows/s")
    print(f"  its micro-batches, median and best:    {statistics.median(batches):>12,.0f} "
          f"and {max(batches):,.0f} rows/s (Spark's processedRowsPerSecond; {len(batches)} batches)")
    print(f"  opix.combine_frame in one process:     {one_process:>12,.0f} rows/s")
    print(f"the committed sink equals one batch over the stream, bit for bit; load average {start_load:.2f} at the "
          f"start, {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()

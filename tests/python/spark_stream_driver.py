"""A Spark driver of its own for the tests: opix.spark.stream from the Parquet files in a folder to a
Parquet sink, one file per micro-batch, until every file there is done, so that a test can kill the
driver mid-batch and start it again on the same checkpoint.

    python spark_stream_driver.py SOURCE SINK CHECKPOINT SCRATCH
"""

import pathlib
import sys

from engines import spark_session, stream_to_parquet
from flow_tables import MODELS, TRUSTS

source, sink, checkpoint, scratch = map(pathlib.Path, sys.argv[1:])
spark = spark_session(scratch)
schema = spark.read.parquet(str(source)).schema
stream_to_parquet(spark, source, sink, checkpoint, schema, MODELS, TRUSTS["mcc"](), flow="flow", order="time",
                  keys=["row"], buckets=8)
spark.stop()

"""Combine a table of flows on Dask and on Spark, and check it against one process.

Writes a synthetic table (five models' class-1 probabilities, a flow id and a
time per row, the flows interleaved) to Parquet, one file per bucket of flows
(each file holds whole flows, in time order), reads it back with each engine,
combines it partitioned by flow, and checks that every probability and the
summed conflict counters equal those of ``opix.combine`` over the whole table
in one process.

It first looks for each engine (Dask with its distributed scheduler, PySpark,
and Java for Spark), runs those it finds and says which it skipped and why.
Then it prints one table of rows per second, each the best of ``--rounds``,
and the ratio to one process:
- one process, ``opix.combine`` over the whole table in memory;
- Dask with 1 and with 2 worker processes (one thread each; the two clusters
  side by side, taking turns): the combine alone with the table already in the
  workers' memory (``persist``) and the results left there, without a shuffle
  (``shuffle=False``: the files hold whole flows) and with the shuffle by flow
  that any table can take; and from the Parquet files to the results on the
  client, without a shuffle;
- Spark ``local[2]``, from the Parquet files to Parquet files.

Needs the extras dask and/or spark (``pip install '.[dask,spark]'``) and Java
for Spark. Run:

    python3 examples/distributed_flows.py [--rows N] [--flows F] [--files K] [--rounds R] [--no-spark]

The defaults take a minute or two; ``--rows 10000000`` is the size of the
figures in docs/guide.md. Two workers can only be faster on a machine with two
idle cores: the load average is printed beside the figures.
"""

import argparse
import contextlib
import importlib
import importlib.util
import logging
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import opix

MODELS = [f"model_{index}" for index in range(5)]
MCC = [0.9, 0.8, 0.7, 0.55, 0.3]


def write_table(path: Path, rows: int, flows: int, files: int, seed: int, parquet: bool) -> pd.DataFrame:
    """Flows of random lengths, interleaved, in time order; the models see a
    common base probability with their own noise, one of them often flipped."""
    rng = np.random.default_rng(seed)
    base = rng.random(rows, dtype=np.float32)
    table = pd.DataFrame({
        name: np.clip(base + rng.uniform(-0.1, 0.1, rows).astype(np.float32), 0, 1) for name in MODELS
    })
    flipped = rng.random(rows) < 0.05
    table.loc[flipped, MODELS[-1]] = 1 - table.loc[flipped, MODELS[-1]]
    table["flow"] = rng.integers(1, 2**62, flows)[rng.integers(0, flows, rows)]
    table["time"] = np.arange(rows, dtype=np.int64)
    if not parquet:
        return table
    path.mkdir()
    # As a pipeline that keeps its tables by flow would write them: a file per
    # bucket of flows, each flow whole in one file, its rows in time order.
    bucket = table["flow"].to_numpy() % files
    for index in range(files):
        table[bucket == index].to_parquet(path / f"part-{index:03d}.parquet", index=False)
    return table


def one_process(table: pd.DataFrame, rounds: int) -> tuple[np.ndarray, dict, float]:
    """The reference results, and the best of `rounds` times of computing them."""
    probabilities = table[MODELS].to_numpy().T
    seconds = []
    for _ in range(rounds):
        start = time.perf_counter()
        proba, counters = opix.combine(probabilities, MCC, names=MODELS, flow_ids=table["flow"],
                                       return_counters=True)
        seconds.append(time.perf_counter() - start)
    return proba, counters, min(seconds)


def engines(no_spark: bool) -> tuple[list[str], list[str]]:
    """The engines that can run here, and why each of the others cannot."""
    def missing(*modules: str) -> list[str]:
        return [module for module in modules if importlib.util.find_spec(module) is None]

    present, skipped = [], []
    lacking = missing("dask", "distributed", "pyarrow")
    if lacking:
        skipped.append(f"Dask: {', '.join(lacking)} not installed (pip install '.[dask]')")
    else:
        present.append("dask")
    java = os.path.join(os.environ["JAVA_HOME"], "bin", "java") if os.environ.get("JAVA_HOME") else shutil.which("java")
    lacking = missing("pyspark", "pyarrow")
    if no_spark:
        skipped.append("Spark: --no-spark")
    elif lacking:
        skipped.append(f"Spark: {', '.join(lacking)} not installed (pip install '.[spark]')")
    elif not java or not os.access(java, os.X_OK):
        skipped.append("Spark: no Java (no java on PATH, nor in JAVA_HOME)")
    else:
        present.append("spark")
    return present, skipped


def counters_of(frame: pd.DataFrame) -> dict:
    """The counters of a table, one row per model, as opix.combine gives them."""
    rows = frame[list(opix.ModelCounters._fields)].iterrows()
    return {name: opix.ModelCounters(*map(int, row)) for name, row in rows}


def same(got: np.ndarray, want: np.ndarray) -> bool:
    return np.array_equal(np.asarray(got, np.float32).view(np.uint32), want.view(np.uint32))


def on_dask(path: Path, want: np.ndarray, want_counters: dict, rounds: int) -> list[tuple[str, int, float]]:
    """(way, workers, best seconds) of every way timed on Dask."""
    import dask.dataframe as dd
    from distributed import Client, LocalCluster, wait

    import opix.dask

    # Dask reads the rows in the files' order; this puts them back in time order, which is the row number.
    time_order = np.argsort(pd.read_parquet(path, columns=["time"])["time"].to_numpy(), kind="stable")

    def timed(client: Client, table: "dd.DataFrame", shuffle: bool, on_client: bool) -> float:
        """Seconds from the table to the results, on the client or left in the workers' memory; then checked."""
        collections = opix.dask.combine(table, MODELS, MCC, flow="flow", order="time", shuffle=shuffle,
                                         return_counters=True)
        start = time.perf_counter()
        if on_client:
            proba, counters = client.compute(collections, sync=True)
            taken = time.perf_counter() - start
        else:
            kept = client.persist(collections)
            wait(kept)
            taken = time.perf_counter() - start
            proba, counters = client.compute(kept, sync=True)
        assert same(proba.to_numpy()[time_order], want) and counters_of(counters) == want_counters, "Dask differs"
        return taken

    ways = {  # what is timed: (from Parquet to the client, shuffle)
        "in the workers' memory, shuffle=False": (False, False),
        "in the workers' memory, shuffled": (False, True),
        "Parquet to the client, shuffle=False": (True, False),
    }
    seconds: dict[tuple[str, int], list[float]] = {(way, workers): [] for way in ways for workers in (1, 2)}
    with contextlib.ExitStack() as stack:
        clients, tables = {}, {}
        for workers in (1, 2):
            cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                       dashboard_address=":0", memory_limit="6GiB",
                                                       silence_logs=logging.ERROR))
            clients[workers] = client = stack.enter_context(Client(cluster, set_as_default=False))
            client.run(importlib.import_module, "opix.dask")  # each worker's first import, not timed
            # One partition per file.
            tables[workers] = client.persist(dd.read_parquet(str(path), split_row_groups=False))
        for workers, client in clients.items():
            with client.as_current():
                wait(tables[workers])
        # Both clusters stand side by side, taking turns, so that both meet the machine as busy as it is.
        for _ in range(rounds):
            for way, (on_client, shuffle) in ways.items():
                for workers, client in clients.items():
                    table = dd.read_parquet(str(path), split_row_groups=False) if on_client else tables[workers]
                    with client.as_current():
                        seconds[way, workers].append(timed(client, table, shuffle, on_client))
    return [(f"Dask, {way}", workers, min(seconds[way, workers])) for way in ways for workers in (1, 2)]


def on_spark(path: Path, want: np.ndarray, want_counters: dict, rounds: int) -> list[tuple[str, int, float]]:
    """(way, cores, best seconds) of Spark from Parquet to Parquet."""
    # The Python workers run this interpreter; Spark talks to itself on loopback only.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    import opix.spark

    spark = (SparkSession.builder.master("local[2]").appName("opix")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.driver.memory", "4g").getOrCreate())
    seconds = []
    try:
        spark.sparkContext.setLogLevel("ERROR")
        table = spark.read.parquet(str(path))
        result, counters = opix.spark.combine(table, MODELS, MCC, flow="flow", order="time", return_counters=True)
        for index in range(rounds):
            out = str(path.parent / f"spark-out-{index}")
            start = time.perf_counter()
            result.write.parquet(out)
            seconds.append(time.perf_counter() - start)
            got = pd.read_parquet(out).sort_values("time")
            assert same(got["probability"].to_numpy(), want), "Spark differs"
            shutil.rmtree(out)
        assert counters_of(counters.toPandas().set_index("model")) == want_counters, "Spark's counters differ"
    finally:
        spark.stop()
    return [("Spark local[2], Parquet to Parquet", 2, min(seconds))]


def print_table(rows: int, rounds: int, results: list[tuple[str, int, float]]) -> None:
    """One line per way: M rows/s (best of the rounds) and the ratio to one process."""
    one = results[0][2]
    heading = f"best of {rounds} round(s)"
    print(f"\n{heading:44} {'workers':>7} {'M rows/s':>9} {'x one process':>14}")
    for way, workers, seconds in results:
        print(f"{way:44} {workers:>7} {rows / seconds / 1e6:>9.2f} {one / seconds:>13.3f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--flows", type=int, default=2_000)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-spark", action="store_true")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    present, skipped = engines(args.no_spark)
    for reason in skipped:
        print(f"skipped {reason}")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "table"
        table = write_table(path, args.rows, args.flows, args.files, args.seed, parquet=bool(present))
        files = f", {args.files} Parquet files of whole flows" if present else ""
        print(f"{args.rows:,} rows in {args.flows:,} flows{files}; load average {os.getloadavg()[0]:.2f}", flush=True)
        want, want_counters, seconds = one_process(table, args.rounds)
        del table
        results = [("one process, opix.combine", 1, seconds)]
        if "dask" in present:
            results += on_dask(path, want, want_counters, args.rounds)
        if "spark" in present:
            results += on_spark(path, want, want_counters, args.rounds)
    print_table(args.rows, args.rounds, results)
    print(f"results and counters bit-identical to one process; load average {os.getloadavg()[0]:.2f} at the end")

if __name__ == "__main__":
    main()

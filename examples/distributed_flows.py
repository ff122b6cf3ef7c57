"""Combine a table of flows on Dask and on Spark, and check it against one process.

Writes a synthetic table (five models' class-1 probabilities, a flow id and a
time per row, the flows interleaved) to Parquet, one file per bucket of flows
(each file holds whole flows, in time order), reads it back with each engine,
combines it partitioned by flow, and checks that every probability and the
summed conflict counters equal those of ``opix.combine`` over the whole table
on one machine.

On Dask it times, with 1 and with 2 worker processes (one thread each), two
clusters side by side taking turns, the best of ``--rounds``:
- the combine alone, the table already in the workers' memory (``persist``),
  the results left there: without a shuffle (``shuffle=False``, the files
  hold whole flows) and with the shuffle by flow that any table can take;
- from the Parquet files to the results on the client, without a shuffle.

Needs the extras dask and spark (``pip install '.[dask,spark]'``) and Java for
Spark. Run:

    python3 examples/distributed_flows.py [--rows N] [--flows F] [--files K] [--rounds R] [--no-spark]

The defaults take a minute or two; ``--rows 10000000`` is the size the
figures in the README come from. Two workers can only be faster on a machine
with two idle cores: the load average is printed beside the figures.
"""

import argparse
import contextlib
import importlib
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import opix

MODELS = [f"model_{index}" for index in range(5)]
MCC = [0.9, 0.8, 0.7, 0.55, 0.3]


def write_table(path: Path, rows: int, flows: int, files: int, seed: int) -> pd.DataFrame:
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
    path.mkdir()
    # As a pipeline that keeps its tables by flow would write them: a file per
    # bucket of flows, each flow whole in one file, its rows in time order.
    bucket = table["flow"].to_numpy() % files
    for index in range(files):
        table[bucket == index].to_parquet(path / f"part-{index:03d}.parquet", index=False)
    return table


def one_process(table: pd.DataFrame) -> tuple[np.ndarray, dict]:
    start = time.perf_counter()
    proba, counters = opix.combine(table[MODELS].to_numpy().T, MCC, names=MODELS, flow_ids=table["flow"],
                                   return_counters=True)
    print(f"one process: {len(table) / (time.perf_counter() - start) / 1e6:.2f} M rows/s")
    return proba, counters


def counters_of(frame: pd.DataFrame) -> dict:
    """The counters of a table, one row per model, as opix.combine gives them."""
    return {name: opix.ModelCounters(*map(int, row)) for name, row in frame[list(opix.ModelCounters._fields)].iterrows()}


def same(got: np.ndarray, want: np.ndarray) -> bool:
    return np.array_equal(np.asarray(got, np.float32).view(np.uint32), want.view(np.uint32))


def on_dask(path: Path, want: np.ndarray, want_counters: dict, rounds: int) -> None:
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
        "combine, table in the workers' memory, no shuffle": (False, False),
        "combine, table in the workers' memory, shuffled": (False, True),
        "Parquet to results on the client, no shuffle": (True, False),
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
    rows = len(want)
    print(f"dask, best of {rounds} round(s), results bit-identical to one process; "
          f"load average {os.getloadavg()[0]:.2f}:")
    print(f"  {'':50} {'1 worker':>14} {'2 workers':>14}  2 / 1   seconds of each round, 1 and 2 workers")
    for way in ways:
        best = {workers: min(seconds[way, workers]) for workers in (1, 2)}
        cells = "".join(f" {rows / best[workers] / 1e6:7.2f} M rows/s" for workers in (1, 2))
        rounds_taken = "; ".join(", ".join(f"{taken:.2f}" for taken in seconds[way, workers]) for workers in (1, 2))
        print(f"  {way:50}{cells}  {best[1] / best[2]:.2f}x   {rounds_taken}")


def on_spark(path: Path, want: np.ndarray, want_counters: dict) -> None:
    # The Python workers run this interpreter; Spark talks to itself on loopback only.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    import opix.spark

    spark = (SparkSession.builder.master("local[2]").appName("opix")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.driver.memory", "4g").getOrCreate())
    try:
        spark.sparkContext.setLogLevel("ERROR")
        table = spark.read.parquet(str(path))
        result, counters = opix.spark.combine(table, MODELS, MCC, flow="flow", order="time", return_counters=True)
        start = time.perf_counter()
        out = str(path.parent / "spark-out")
        result.write.parquet(out)
        taken = time.perf_counter() - start
        got = pd.read_parquet(out).sort_values("time")
        got_counters = counters_of(counters.toPandas().set_index("model"))
        assert same(got["probability"].to_numpy(), want) and got_counters == want_counters, "Spark differs"
        print(f"spark, local[2]: {taken:6.2f} s, {len(want) / taken / 1e6:.2f} M rows/s; "
              "results bit-identical to one process")
    finally:
        spark.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--flows", type=int, default=2_000)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-spark", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "table"
        table = write_table(path, args.rows, args.flows, args.files, args.seed)
        print(f"{args.rows:,} rows in {args.flows:,} flows, {args.files} Parquet files of whole flows; "
              f"load average {os.getloadavg()[0]:.2f}")
        want, want_counters = one_process(table)
        del table
        on_dask(path, want, want_counters, args.rounds)
        if not args.no_spark:
            on_spark(path, want, want_counters)


if __name__ == "__main__":
    main()

"""The one Dask expression of opix's own: the buckets' results sent back to the
partitions they came from (imported by :mod:`opix.dask` when Dask is there).

How many partitions a table has is only settled when Dask optimizes the graph
it computes: a Parquet file read for a few of its columns, say, has its small
partitions fused into fewer, and how many depends on the columns read in that
computation as a whole (``ddf.assign(p=result)`` reads them all). So the way
back is laid out when the expression is lowered, from the partitions of the
tagged table as Dask will then compute them, rather than from a count taken
when the graph was built.
"""

from __future__ import annotations

import functools
from typing import Any

import numpy as np
from dask.dataframe.dask_expr._collection import new_collection
from dask.dataframe.dask_expr._expr import Expr

from .dask import PARTITION, POSITION, VALUE


def _place(index: Any, results: Any, name: str) -> Any:
    """The results of one input partition, each at its row's position, on that partition's index."""
    import pandas as pd

    values = np.empty(len(index), dtype=results[VALUE].dtype)
    values[results[POSITION].to_numpy()] = results[VALUE].to_numpy()
    return pd.Series(values, index=index, name=name)


class Placed(Expr):
    """The rows of ``results`` (columns PARTITION, POSITION and VALUE) as a
    Series with the partitions and index of ``tagged``: partition i holds the
    values of the results whose PARTITION is i, each at its POSITION."""

    _parameters = ["results", "tagged", "meta"]

    @functools.cached_property
    def _meta(self) -> Any:
        return self.operand("meta")

    def _divisions(self) -> tuple[Any, ...]:
        divisions: tuple[Any, ...] = self.tagged._divisions()
        return divisions

    def _lower(self) -> Any:
        import dask.dataframe as dd

        # Lowered after the tuning that fuses partitions: this is the count that will be computed.
        count = self.tagged.npartitions
        back = new_collection(self.results).set_index(PARTITION, divisions=[*range(count), count - 1])
        placed = dd.map_partitions(_place, new_collection(self.tagged).index, back, self._meta.name,
                                   align_dataframes=False, meta=self._meta)
        return placed.expr

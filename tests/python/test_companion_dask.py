"""opix.dask.combine on a local cluster of two worker processes: random tables
of interleaved flows in several partitions, shuffled by flow, and tables whose
partitions hold whole flows, evaluated where they lie, give bit for bit what
opix.combine gives over the whole table, and the same counters; its refusals,
among them a flow that spans two partitions when nothing is shuffled."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")

import opix  # noqa: E402
import opix.dask  # noqa: E402
from engines import compute, dask_frame  # noqa: E402
from flow_tables import (  # noqa: E402
    MODELS,
    TRUSTS,
    assert_bits_equal,
    by_flow,
    counters_of,
    flow_table,
    whole_table,
)


@pytest.mark.parametrize(
    "trust, mode, order, labelled, labels, buckets, ties, shuffle",
    [
        ("mcc", 0, None, False, False, None, False, True),   # the table's own order, partition by partition
        ("dogmatic", 1, "time", True, False, None, False, True),
        ("dogmatic", 0, "time", True, True, 3, True, True),  # ties in time keep the table's order
        ("mcc", 1, "time", True, False, 11, False, True),
        ("mcc", 0, "time", True, True, 1, False, True),  # one bucket
        # Partitions of whole flows, each one batch where it lies.
        ("mcc", 0, None, True, False, None, False, False),
        ("dogmatic", 1, "time", False, True, None, True, False),
    ],
)
def test_equals_one_batch_over_the_whole_table(client, trust, mode, order, labelled, labels, buckets, ties, shuffle):
    table = flow_table(20_000, 500, seed=mode + 2 * len(trust), ties=ties)
    truth = "label" if labelled else None
    if shuffle:  # the flows interleaved across the partitions
        ddf, layout = dd.from_pandas(table, npartitions=6), table.index
    else:  # each flow in one partition
        parts = by_flow(table, 6)
        ddf, layout = dask_frame(parts), pd.concat(parts).index
    series, counters = opix.dask.combine(ddf, MODELS, TRUSTS[trust](), flow="flow", order=order, true_label=truth,
                                         labels=labels, buckets=buckets, shuffle=shuffle, return_counters=True,
                                         base_rate_choice=mode)
    assert series.npartitions == ddf.npartitions
    result, counted = compute(client, series, counters)
    expected, expected_counters = whole_table(table, TRUSTS[trust](), order, truth, labels, base_rate_choice=mode)
    assert result.index.equals(layout)
    expected = expected.reindex(layout)
    assert_bits_equal(result, expected)
    assert counters_of(counted) == expected_counters
    # Aligned with the input: it can be a column of it.
    (column,) = compute(client, ddf.assign(combined=series)["combined"])
    assert_bits_equal(column, expected)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(flow=None), ValueError, "without flows the samples are one sequential chain"),
        (dict(models=["forest", "tree"]), ValueError, "model column 'tree' is not in the table"),
        (dict(flow="time_f"), TypeError,
         "flow column 'time_f' must hold integer flow ids or flow keys .*, got dtype float64"),
        (dict(buckets=0), ValueError, "buckets must be a positive int"),
        (dict(shuffle=0), TypeError, "shuffle must be True or False, got 0"),
        (dict(shuffle=False, buckets=3), ValueError, "with shuffle=False each partition is one batch"),
        (dict(rr=2.0), TypeError, "unknown setting 'rr'"),
        (dict(settings={"r": 2.0}), TypeError, "settings must be an opix.Settings"),
    ],
    ids=["no-flow", "missing-model-column", "float-flow-ids", "no-buckets", "shuffle-not-bool", "buckets-unshuffled",
         "unknown-setting", "settings-not-object"],
)
def test_refused_before_anything_runs(arguments, error, message):
    table = flow_table(100, 5, seed=6).assign(time_f=lambda t: t["time"].astype(float))
    arguments = dict(dict(models=MODELS, flow="flow", order="time"), **arguments)
    with pytest.raises(error, match=message):
        opix.dask.combine(dd.from_pandas(table, npartitions=2), trust=TRUSTS["mcc"](), **arguments)


@pytest.mark.parametrize("shuffle", [True, False])
def test_bad_value_named_by_partition_and_row(client, shuffle):
    table = flow_table(1000, 20, seed=7)
    row = 1000 + 7 * 900
    table.loc[row, "svm"] = np.float32(np.nan)
    parts = by_flow(table, 4)
    (number,) = [index for index, part in enumerate(parts) if row in part.index]
    series = opix.dask.combine(dask_frame(parts), MODELS, TRUSTS["mcc"](), flow="flow", shuffle=shuffle)
    with pytest.raises(ValueError, match=f"partition {number}: model column 'svm' holds nan at row {row}"):
        compute(client, series)


def test_flow_across_partitions_refused_without_shuffle(client):
    table = flow_table(5000, 100, seed=8)
    parts = by_flow(table, 5)
    # The last row of one flow of partition 1 moved to partition 3: that flow is in both.
    moved = parts[1].iloc[[-1]]
    parts[1], parts[3] = parts[1].iloc[:-1], pd.concat([parts[3], moved])
    series, counters = opix.dask.combine(dask_frame(parts), MODELS, TRUSTS["mcc"](), flow="flow", order="time",
                                         shuffle=False, return_counters=True)
    with pytest.raises(ValueError, match=f"flow {moved['flow'].iloc[0]} has rows in partitions 1 and 3"):
        compute(client, series)
    with pytest.raises(ValueError, match="shuffle=False needs the rows of every flow in one partition"):
        compute(client, counters)

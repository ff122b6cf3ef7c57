"""opix.dask.combine on a local cluster of two worker processes: random tables
of interleaved flows in several partitions give bit for bit what opix.combine
gives over the whole table, and the same counters; its refusals."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import opix  # noqa: E402
import opix.dask  # noqa: E402
from flow_tables import MODELS, TRUSTS, assert_bits_equal, counters_of, flow_table, whole_table  # noqa: E402

TIMEOUT = 300  # seconds for one computation on the cluster


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  timeout=TIMEOUT) as cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
        yield client


def compute(client, *collections):
    """The collections computed together, each shared part once, within a time bound."""
    return [future.result(timeout=TIMEOUT) for future in client.compute(list(collections))]


@pytest.mark.parametrize(
    "trust, mode, order, labelled, labels, buckets",
    [
        ("mcc", 0, None, False, False, None),       # the table's own order, partition by partition
        ("dogmatic", 1, "time", True, False, None),
        ("dogmatic", 0, "time", True, True, 3),     # ties in time keep the table's order
        ("mcc", 1, "time", True, False, 11),
    ],
)
def test_equals_one_batch_over_the_whole_table(client, trust, mode, order, labelled, labels, buckets):
    table = flow_table(20_000, 500, seed=mode + 2 * len(trust), ties=buckets == 3)
    truth = "label" if labelled else None
    ddf = dd.from_pandas(table, npartitions=6)
    series, counters = opix.dask.combine(ddf, MODELS, TRUSTS[trust](), flow="flow", order=order, true_label=truth,
                                         labels=labels, buckets=buckets, return_counters=True, base_rate_choice=mode)
    assert series.npartitions == ddf.npartitions
    result, counted = compute(client, series, counters)
    expected, expected_counters = whole_table(table, TRUSTS[trust](), order, truth, labels, base_rate_choice=mode)
    assert result.index.equals(table.index)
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
        (dict(flow="time_f"), TypeError, "flow column 'time_f' must hold integer flow ids, got dtype float64"),
        (dict(buckets=0), ValueError, "buckets must be a positive int"),
    ],
    ids=["no-flow", "missing-model-column", "float-flow-ids", "no-buckets"],
)
def test_refused_before_anything_runs(arguments, error, message):
    table = flow_table(100, 5, seed=6).assign(time_f=lambda t: t["time"].astype(float))
    arguments = dict(dict(models=MODELS, flow="flow", order="time"), **arguments)
    with pytest.raises(error, match=message):
        opix.dask.combine(dd.from_pandas(table, npartitions=2), trust=TRUSTS["mcc"](), **arguments)


def test_bad_value_named_by_partition_and_row(client):
    table = flow_table(1000, 20, seed=7)
    table.loc[1000 + 7 * 900, "svm"] = np.float32(np.nan)
    series = opix.dask.combine(dd.from_pandas(table, npartitions=4), MODELS, TRUSTS["mcc"](), flow="flow")
    with pytest.raises(ValueError, match=f"partition 3: model column 'svm' holds nan at row {1000 + 7 * 900}"):
        compute(client, series)

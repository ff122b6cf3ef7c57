"""Random tables of interleaved flows, the trusts to combine them with, and
what opix.combine gives for a whole table on one machine."""

import numpy as np
import pandas as pd

import opix
import opix_cpp

MODELS = ["forest", "svm", "bayes", "contrarian"]
INT64 = np.iinfo(np.int64)

# Factories: the opinions are made inside the tests, never at import.
TRUSTS = {
    "mcc": lambda: [0.9, 0.75, 0.5, 0.2],
    # Dogmatic trusts (u = 0), one of them with full belief, next to one with uncertainty.
    "dogmatic": lambda: [opix_cpp.Opinion(0.9, 0.1, 0.0), opix_cpp.Opinion(0.02, 0.98, 0.0),
                         opix_cpp.Opinion(1.0, 0.0, 0.0), opix_cpp.Opinion(0.5, 0.3, 0.2)],
}


def flow_table(rows, flows, seed, ties=False):
    """Members that disagree often (one contradicts another, some samples are
    certain), flow ids from the whole int64 range (its ends too, but for the
    smallest value), a time column (with ties inside flows when asked) and
    true labels, on an index that is not the row number."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({name: rng.random(rows) for name in MODELS})
    table["contrarian"] = 1.0 - table["forest"]
    certain = rng.random(rows) < 0.05
    table.loc[certain, MODELS] = np.repeat(rng.choice([0.0, 1.0], size=(certain.sum(), 1)), len(MODELS), axis=1)
    table["svm"] = table["svm"].astype(np.float32)  # float32 and float64 columns side by side
    ids = np.concatenate([[INT64.min + 1, INT64.max, 0, -1], rng.integers(INT64.min + 1, INT64.max, flows - 4)])
    table["flow"] = ids[rng.integers(0, flows, rows)]
    table["time"] = rng.permutation(rows) // (3 if ties else 1)
    table["label"] = rng.random(rows) < 0.5
    table.index = pd.Index(np.arange(rows) * 7 + 1000, name="row")
    return table


def by_flow(table, count, flow="flow"):
    """The table's rows in `count` parts of whole flows (a flow's part is its
    id, or the number of its key, modulo `count`), each flow's rows in the table's order."""
    flows = table[flow]
    if isinstance(flows, pd.DataFrame):  # a label the table has twice: the first column of it
        flows = flows.iloc[:, 0]
    numbers = flows.to_numpy(np.int64) if pd.api.types.is_integer_dtype(flows.dtype) else pd.factorize(flows)[0]
    return [table[numbers % count == index] for index in range(count)]


def whole_table(table, trust, order=None, true_label=None, labels=False, **settings):
    """opix.combine over the whole table in the order of `order` (ties in
    the table's order), as a Series on the table's index, and its counters."""
    rows = table if order is None else table.sort_values(order, kind="stable")
    output, counters = opix.combine(
        rows[MODELS].to_numpy().T, trust, names=MODELS, flow_ids=rows["flow"].to_numpy(),
        true_labels=None if true_label is None else rows[true_label].to_numpy(), labels=labels,
        return_counters=True, **settings,
    )
    return pd.Series(output, index=rows.index).reindex(table.index), counters


def counters_of(frame):
    """Counters one row per model (a DataFrame indexed by model) as the dict opix.combine gives."""
    rows = frame[list(opix.ModelCounters._fields)].iterrows()
    return {name: opix.ModelCounters(*map(int, row)) for name, row in rows}


def assert_bits_equal(actual, expected):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.dtype == expected.dtype
    if actual.dtype == np.float32:
        actual, expected = actual.view(np.uint32), expected.view(np.uint32)
    np.testing.assert_array_equal(actual, expected)

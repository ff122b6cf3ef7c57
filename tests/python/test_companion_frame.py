"""opix.combine_frame: a pandas table of flows, evaluated in its order column,
gives what opix.combine gives for the same arrays; any split of the table
into parts of whole flows gives the same results and counters; its refusals;
and the engines' adapters without their engine."""

import subprocess
import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import opix  # noqa: E402
from flow_tables import INT64, MODELS, TRUSTS, assert_bits_equal, counters_of, flow_table, whole_table  # noqa: E402

CASES = [  # trust, base_rate_choice, order, true labels, labels
    ("mcc", 0, None, False, False),
    ("mcc", 1, "time", True, False),
    ("dogmatic", 0, "time", True, True),
    ("dogmatic", 1, ["time", "flow"], False, False),
]


@pytest.mark.parametrize("trust, mode, order, labelled, labels", CASES)
def test_matches_combine_in_order(trust, mode, order, labelled, labels):
    table = flow_table(3000, 40, seed=1, ties=True)
    # Shuffled rows: the result stays on each row's own index label.
    table = table.sample(frac=1.0, random_state=2)
    truth = "label" if labelled else None
    result, counters = opix.combine_frame(table, MODELS, TRUSTS[trust](), flow="flow", order=order, true_label=truth,
                                          labels=labels, return_counters=True, base_rate_choice=mode)
    expected, expected_counters = whole_table(table, TRUSTS[trust](), order, truth, labels, base_rate_choice=mode)
    assert result.index.equals(table.index) and result.name == ("label" if labels else "probability")
    assert_bits_equal(result, expected)
    assert counters == expected_counters
    assert sum(c.pcumulative_conflict + c.ncumulative_conflict for c in counters.values()) > 0


@pytest.mark.parametrize("trust", TRUSTS)
@pytest.mark.parametrize("mode", [0, 1])
def test_parts_of_whole_flows_give_the_whole_table(trust, mode):
    """The ground the engines stand on: buckets of whole flows, each a batch of
    its own, give the whole table's results bit for bit and its counters as sums."""
    table = flow_table(6000, 300, seed=3)
    settings = dict(order="time", true_label="label", return_counters=True, base_rate_choice=mode)
    expected, expected_counters = whole_table(table, TRUSTS[trust](), "time", "label", base_rate_choice=mode)
    buckets = np.random.default_rng(4).integers(0, 7, 300)[pd.factorize(table["flow"])[0]]
    parts = [opix.combine_frame(part, MODELS, TRUSTS[trust](), flow="flow", **settings)
             for _, part in table.groupby(buckets)]
    result = pd.concat([series for series, _ in parts]).reindex(table.index)
    assert_bits_equal(result, expected)
    total = sum(pd.DataFrame(counters, index=opix.ModelCounters._fields).T for _, counters in parts)
    assert counters_of(total) == expected_counters

    # A split through the flows is no such part: the results change.
    in_time = table.sort_values("time")
    halves = [opix.combine_frame(half, MODELS, TRUSTS[trust](), flow="flow", **settings)[0]
              for half in (in_time.iloc[:3000], in_time.iloc[3000:])]
    assert not np.array_equal(pd.concat(halves).reindex(table.index), expected)


def test_settings_as_an_object_or_as_keywords():
    table = flow_table(500, 10, seed=9)
    arguments = dict(flow="flow", order="time")
    by_object = opix.combine_frame(table, MODELS, TRUSTS["mcc"](), settings=opix.Settings(r=2.0), m=0.3,
                                   base_rate_choice="trust", **arguments)
    expected, _ = whole_table(table, TRUSTS["mcc"](), "time", r=2.0, m=0.3, base_rate_choice=1)
    assert_bits_equal(by_object, expected)


def refused(change):
    table = flow_table(50, 5, seed=5)
    arguments = dict(flow="flow", order="time", true_label="label")
    change(table, arguments)
    return table, arguments


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda t, a: a.update(flow=None), ValueError, "without flows the samples are one sequential chain"),
        (lambda t, a: a.update(flow="session"), ValueError, "flow column 'session' is not in the table"),
        (lambda t, a: t.__delitem__("svm"), ValueError, "model column 'svm' is not in the table"),
        (lambda t, a: a.update(order="clock"), ValueError, "order column 'clock' is not in the table"),
        (lambda t, a: t.__setitem__("flow", t["flow"].astype(float)), TypeError,
         "flow column 'flow' must hold integer flow ids or flow keys .*, got dtype float64"),
        (lambda t, a: t.__setitem__("flow", t["flow"].astype("Int64").mask(t.index == 1070)), ValueError,
         "flow column 'flow' holds <NA> at row 1070; drop or fill the missing values first"),
        (lambda t, a: t.__setitem__("flow", np.where(t.index == 1007, INT64.min, t["flow"])), ValueError,
         f"flow column 'flow' holds {INT64.min} at row 1007"),
        # uint64 on both sides: a Python int past int64 beside an int64 array is refused by newer numpy.
        (lambda t, a: t.__setitem__("flow", np.where(t.index == 1014, np.uint64(2**63),
                                                     (t["flow"].abs() // 2).to_numpy(np.uint64))), ValueError,
         f"flow column 'flow' holds {2**63} at row 1014"),
        (lambda t, a: t.__setitem__("bayes", t["bayes"].astype(str)), TypeError,
         "model column 'bayes' must hold floating-point class-1 probabilities"),
        (lambda t, a: t.__setitem__("bayes", t["bayes"].where(t.index != 1021, 1.5)), ValueError,
         "model column 'bayes' holds 1.5 at row 1021"),
        (lambda t, a: t.__setitem__("bayes", t["bayes"].where(t.index != 1021)), ValueError,
         "model column 'bayes' holds nan at row 1021"),
        (lambda t, a: t.__setitem__("time", t["time"].where(t.index != 1028)), ValueError,
         "order column 'time' holds nan at row 1028; drop or fill the missing values first"),
        (lambda t, a: t.__setitem__("label", np.where(t.index == 1035, 2, 1)), ValueError,
         "true_label column 'label' holds 2 at row 1035"),
    ],
    ids=["no-flow", "missing-flow-column", "missing-model-column", "missing-order-column", "float-flow-ids",
         "missing-flow-id", "reserved-flow-id", "flow-id-beyond-int64", "text-probabilities",
         "probability-above-1", "nan-probability", "missing-order", "true-label-2"],
)
def test_refusals_name_column_and_row(change, error, message):
    table, arguments = refused(change)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        opix.combine_frame(table, MODELS, TRUSTS["mcc"](), **arguments)


def test_import_opix_needs_no_pandas():
    code = ("import sys, opix; assert 'pandas' not in sys.modules; opix.combine_frame; "
            "assert 'pandas' not in sys.modules")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "engine, module, extra",
    [("opix.dask", "dask", "opix_cpp[dask]"), ("opix.spark", "pyspark", "opix_cpp[spark]"),
     ("opix.spark", "pyarrow", "opix_cpp[spark]")],
)
def test_engine_not_installed(engine, module, extra):
    # A None in sys.modules makes the import fail, as if the package were absent.
    code = (f"import sys; sys.modules[{module!r}] = None; import {engine} as engine\n"
            "try:\n    engine.combine(None, ['p'], [0.5], flow='flow', order='time')\n"
            "except ImportError as error:\n    print(error)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"pip install '{extra}'" in done.stdout

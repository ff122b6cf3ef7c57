"""Real tables through every path: the dtypes users have (nullable, Arrow,
categorical), flows under keys (text, tuples, a categorical), labels of every
kind (an Index of models, MultiIndex columns, names with dots, a label the
table has twice), a missing probability, an empty
table. opix.combine over the table's model columns, opix.combine_frame,
opix.dask.combine (shuffled, and in place) and opix.spark.combine each give
bit for bit what opix.combine gives for the same table as plain arrays, with
the same counters, or each refuses it with the same message. And the layouts
Dask makes of a table (one partition, Parquet files of whole flows read one
partition per file, small ones fused), with the result assigned to the table
as the README shows."""

import re
from typing import Any, NamedTuple

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import opix  # noqa: E402
from engines import bounded, compute, dask_frame  # noqa: E402
from flow_tables import MODELS, TRUSTS, assert_bits_equal, by_flow, counters_of, flow_table  # noqa: E402

TRUST = TRUSTS["mcc"]


def base():
    """Interleaved flows, a unique time per row (Spark needs one), true labels."""
    return flow_table(600, 24, seed=21)


class Case(NamedTuple):
    frame: Any
    models: Any = MODELS
    flow: Any = "flow"
    order: Any = "time"
    true_label: Any = "label"
    refused: str | None = None  # the message every path refuses the table with
    spark: bool = True  # False: Spark cannot hold the table (it has no such type)
    combine: bool = True  # False: the case is about a column that opix.combine takes as an array


def categorical(ordered):
    """The times as text whose categories are in numeric order, which their text's order is not."""
    table = base()
    text = table["time"].astype(str)
    table["time"] = pd.Categorical(text, categories=sorted(set(text), key=int), ordered=ordered)
    return Case(table, spark=False)


def multiindex():
    table = base()
    table.columns = pd.MultiIndex.from_tuples([("p" if c in MODELS else "key", c) for c in table.columns])
    return Case(table, [("p", m) for m in MODELS], ("key", "flow"), ("key", "time"), ("key", "label"), spark=False)


def dotted():
    table = base().rename(columns={"forest": "rf.v2", "flow": "flow.id", "time": "t.x"})
    return Case(table, ["rf.v2", *MODELS[1:]], "flow.id", "t.x")


def repeated(column):
    table = base()
    table.insert(len(table.columns), column, table[column], allow_duplicates=True)
    model = column in MODELS
    return Case(table, refused=f"{'model' if model else column} column '{column}' appears 2 times in the table",
                combine=model)


def bad_value(column, value, rule):
    """One bad value at row 1021: every path names the column, the row and the value in the same
    words (Spark names a row by its flow and time, having no index; Dask adds the partition)."""
    table = base().astype({column: "Float64" if value is pd.NA else type(value)})
    table.loc[1021, column] = value
    subject = f"{'model' if column in MODELS else 'true_label'} column '{column}'"
    shown = "nan" if value is pd.NA else re.escape(str(value))  # Spark hands a null over as NaN
    return Case(table, refused=f"{subject} holds {shown} at row (1021|\\(flow=.*, time=.*\\)); {re.escape(rule)}",
                combine=column in MODELS)


RANGE = "class-1 probabilities must lie in [0, 1]"


def keyed(keys):
    """The flows under keys of another kind: text, tuples (an address and a port), a categorical."""
    table = base()
    table["flow"] = keys(table["flow"].rank(method="dense").astype(int))
    return Case(table)


CASES = {
    "numpy": lambda: Case(base()),
    "nullable": lambda: Case(base().convert_dtypes()),
    "arrow": lambda: Case(base().astype({**{m: "double[pyarrow]" for m in MODELS}, "flow": "int64[pyarrow]",
                                         "time": "int64[pyarrow]", "label": "bool[pyarrow]"})),
    "one-nullable-column": lambda: Case(base().astype({"svm": "Float32"})),
    "ordered-categorical-order": lambda: categorical(True),
    "unordered-categorical-order": lambda: categorical(False),
    "models-as-index": lambda: Case(base(), models=base().columns[:4]),
    "models-as-array": lambda: Case(base(), models=np.array(MODELS, dtype=object)),
    "multiindex-columns": multiindex,
    "dotted-names": dotted,
    "empty": lambda: Case(base().iloc[:0]),
    "text-flow-keys": lambda: keyed(lambda flow: "flow-" + flow.astype(str)),
    "arrow-text-flow-keys": lambda: keyed(lambda flow: ("flow-" + flow.astype(str)).astype("string[pyarrow]")),
    "tuple-flow-keys": lambda: keyed(lambda flow: [(f"10.0.0.{number % 5}", 1000 + number) for number in flow]),
    "categorical-flow-keys": lambda: keyed(lambda flow: pd.Categorical("flow-" + flow.astype(str))),
    "repeated-model-label": lambda: repeated("svm"),
    "repeated-flow-label": lambda: repeated("flow"),
    "probability-above-one": lambda: bad_value("svm", 1.5, RANGE),
    "missing-probability": lambda: bad_value("bayes", pd.NA, f"{RANGE}; drop or fill the missing values first"),
    "true-label-two": lambda: bad_value("label", 2, "true labels are 0 or 1"),
}


def expected(case):
    """opix.combine over the table sorted by its order as pandas sorts it, given plain arrays (the
    flows numbered by hand)."""
    rows = case.frame.sort_values(by=[case.order], kind="stable")
    probabilities = np.array([rows[m].to_numpy(dtype=np.float64) for m in case.models]).reshape(len(case.models), -1)
    output, counters = opix.combine(probabilities, TRUST(), names=[str(m) for m in case.models],
                                    flow_ids=pd.factorize(rows[case.flow])[0],
                                    true_labels=(None if case.true_label is None
                                                 else rows[case.true_label].to_numpy(bool)),
                                    return_counters=True)
    return pd.Series(output, index=rows.index).reindex(case.frame.index), counters


def through_combine(case, request):
    """opix.combine over the table's model columns as they are, in the order's order."""
    if not case.combine:
        pytest.skip("opix.combine takes this column as an array")
    rows = case.frame.sort_values(by=[case.order], kind="stable")
    output, counters = opix.combine(rows[list(case.models)], TRUST(), flow_ids=rows[case.flow],
                                    true_labels=rows[case.true_label].to_numpy(bool), return_counters=True)
    return pd.Series(output, index=rows.index), counters


def through_frame(case, request):
    return opix.combine_frame(case.frame, case.models, TRUST(), flow=case.flow, order=case.order,
                              true_label=case.true_label, return_counters=True)


def through_dask(shuffle):
    def run(case, request):
        import opix.dask

        client = request.getfixturevalue("client")
        import dask.dataframe as dd

        if shuffle:  # the flows interleaved across the partitions
            ddf = dd.from_pandas(case.frame, npartitions=3, sort=False)
        else:  # each flow in one partition
            ddf = dask_frame(by_flow(case.frame, 3, case.flow))
        series, counters = opix.dask.combine(ddf, case.models, TRUST(), flow=case.flow, order=case.order,
                                             true_label=case.true_label, shuffle=shuffle, return_counters=True)
        series, counted = compute(client, series, counters)
        return series, counters_of(counted)

    return run


def through_spark(case, request):
    import opix.spark

    if not case.spark:
        pytest.skip("Spark has no such type: the table cannot reach it as it is")
    spark = request.getfixturevalue("spark")
    # Spark infers no schema from no rows: an empty table is a row of the same types, dropped.
    rows = case.frame.reset_index()
    sdf = spark.createDataFrame(rows if len(rows) else base().head(1).reset_index()).limit(len(rows))
    result, counters = opix.spark.combine(sdf, case.models, TRUST(), flow=case.flow, order=case.order,
                                          keys=["row"], true_label=case.true_label, return_counters=True)
    got = bounded(spark, result.toPandas).set_index("row")["probability"]
    return got, counters_of(bounded(spark, counters.toPandas).set_index("model"))


PATHS = {
    "combine": through_combine,
    "combine_frame": through_frame,
    "dask-shuffled": through_dask(True),
    "dask-in-place": through_dask(False),
    "spark": through_spark,
}


# PySpark warns that Arrow takes no table with a repeated column label (and falls back to rows), and
# that a Python worker failed (the refusals, which the test expects).
@pytest.mark.filterwarnings("ignore:createDataFrame attempted Arrow optimization")
@pytest.mark.filterwarnings("ignore:toPandas attempted Arrow optimization")
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("name", CASES)
def test_every_path_gives_combine_or_the_same_refusal(name, path, request):
    case = CASES[name]()
    if case.refused is not None:
        with pytest.raises(Exception, match=case.refused) as error:
            PATHS[path](case, request)
        # Refused as a bad value (Spark wraps what its Python workers raise).
        assert error.type is ValueError or type(error.value).__name__ == "PythonException"
        return
    result, counters = PATHS[path](case, request)
    reference, reference_counters = expected(case)
    assert_bits_equal(result.reindex(case.frame.index), reference)
    assert counters == reference_counters
    assert list(counters) == [str(m) for m in case.models] or path == "spark"  # Spark keeps no row order


def test_reference_sees_the_order_and_the_conflicts():
    """The cases above would prove little if the order did not matter or nobody conflicted."""
    case = categorical(True)
    by_text = case.frame.sort_values(by="time", key=lambda time: time.astype(str), kind="stable")
    output = opix.combine(by_text[MODELS].to_numpy().T, TRUST(), flow_ids=by_text["flow"].to_numpy())
    reference, counters = expected(case)
    assert not np.array_equal(pd.Series(output, index=by_text.index).reindex(case.frame.index), reference)
    assert sum(c.pcumulative_conflict + c.ncumulative_conflict for c in counters.values()) > 0


@pytest.fixture(scope="module")
def files_of_whole_flows(tmp_path_factory):
    """The README's layout: one Parquet file per bucket of flows, with columns the combine does not read."""
    table = base().assign(note="unread", extra=lambda t: np.arange(len(t)))
    folder = tmp_path_factory.mktemp("flows")
    for index, part in enumerate(by_flow(table, 16)):
        part.to_parquet(folder / f"part-{index:02d}.parquet")
    table.to_parquet(folder.parent / f"{folder.name}-one-file.parquet")
    return table, folder


LAYOUTS = {
    "one-partition": lambda table, folder: __import__("dask.dataframe").dataframe.from_pandas(table, npartitions=1),
    "one-file": lambda table, folder: read_parquet(folder.parent / f"{folder.name}-one-file.parquet"),
    # Read for a few of their columns, Dask fuses the small partitions into fewer.
    "files-of-whole-flows": lambda table, folder: read_parquet(folder, split_row_groups=False),
    # Through Arrow's file system it fuses small files even when every column is read.
    "files-read-by-arrow": lambda table, folder: read_parquet(folder, filesystem="arrow"),
}


def read_parquet(*arguments, **keywords):
    import dask.dataframe as dd

    return dd.read_parquet(*arguments, **keywords)


@pytest.mark.parametrize("shuffle", [True, False], ids=["shuffled", "in-place"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_dask_layouts_and_the_result_assigned_to_the_table(client, files_of_whole_flows, layout, shuffle):
    import opix.dask

    table, folder = files_of_whole_flows
    ddf = LAYOUTS[layout](table, folder)
    series, counters = opix.dask.combine(ddf, MODELS, TRUST(), flow="flow", order="time", shuffle=shuffle,
                                         return_counters=True)
    reference, reference_counters = expected(Case(table, true_label=None))
    result, counted = compute(client, series, counters)
    assert_bits_equal(result.reindex(table.index), reference)
    assert counters_of(counted) == reference_counters
    # As the README shows: a column of the table it came from, whatever else is read with it.
    (assigned, projected) = compute(client, ddf.assign(p=series), ddf.assign(p=series)[["flow", "p"]])
    assert assigned.columns.tolist() == [*table.columns, "p"]
    for frame in (assigned, projected):
        assert_bits_equal(frame["p"].reindex(table.index), reference)

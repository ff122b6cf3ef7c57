"""One call from the members' probabilities to the combined result."""

from __future__ import annotations

import hashlib
import numbers
from collections import Counter
from collections.abc import Callable, Sequence, Sized
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import opix_cpp

from ._settings import DEFAULTS, Settings, SettingsKeywords, settings_from

if TYPE_CHECKING:
    from typing_extensions import Unpack

__all__ = ["ModelCounters", "combine"]

# A 2-D array (models x samples), a sequence of 1-D arrays, or a data frame
# (samples x models, one column per model; array-like through __array__).
Probabilities = ArrayLike | Sequence[ArrayLike]
Trust = ArrayLike | Sequence[opix_cpp.Opinion]


class ModelCounters(NamedTuple):
    """One member's conflicts in the batch, as its BSL_SM_cpp counts them.

    ``pcumulative_conflict`` counts the samples on which the member was in
    conflict while voting class 1, ``pconflict_TP`` those of them whose true
    label is 1; ``ncumulative_conflict`` and ``nconflict_TN`` the same for
    class 0. The two true-label counts stay 0 unless true labels were given.
    """

    pcumulative_conflict: int
    pconflict_TP: int
    ncumulative_conflict: int
    nconflict_TN: int


class Batch(NamedTuple):
    """A combiner set up for one batch, with what it was made from."""

    combiner: opix_cpp.OPIX_cpp
    models: list[opix_cpp.BSL_SM_cpp]
    rows: list[NDArray[np.float32]]
    samples: int
    flow_ids: NDArray[np.int64] | None
    true_labels: NDArray[np.bool_] | None


# How a refusal of a value names where it is: the sample's index in the batch,
# or the row label of the table it came from.
Place = Callable[[int], str]
RANGE = "class-1 probabilities must lie in [0, 1]"
MISSING = "drop or fill the missing values first"


def sample_place(position: int) -> str:
    return f"sample {position}"


def row_place(index: Any) -> Place:
    """The rows of a table named by their index labels."""
    return lambda position: f"row {_shown(index[position])}"


def _shown(value: Any) -> str:
    """A value as a refusal shows it: a NumPy float at its own precision (1.5, not 1.5000000298...),
    other NumPy scalars, and those in a tuple (a MultiIndex label), as the Python values they hold."""
    if isinstance(value, np.floating):
        return str(value)
    if isinstance(value, tuple):
        return "(" + ", ".join(map(_shown, value)) + ("," if len(value) == 1 else "") + ")"
    return repr(value.item() if isinstance(value, np.generic) else value)


def refusal(subject: str, value: Any, place: str, rule: str) -> ValueError:
    """The one wording of a bad value, wherever it is found: what holds it, the value, where, and the rule."""
    return ValueError(f"{subject} holds {_shown(value)} at {place}; {rule}")


def check_probabilities(rows: Sequence[NDArray[np.float32]], subjects: Sequence[str], place: Place) -> None:
    """Refuse the first probability outside [0, 1], NaN among them, of any model."""
    for subject, row in zip(subjects, rows):
        # min and max propagate NaN, so one pass each finds every bad value.
        if len(row) and not (row.min() >= 0.0 and row.max() <= 1.0):
            position = int(np.flatnonzero(~((row >= 0.0) & (row <= 1.0)))[0])
            value = row[position]
            raise refusal(subject, value, place(position), RANGE + (f"; {MISSING}" if np.isnan(value) else ""))


def _is_frame(value: object) -> bool:
    """A data frame (pandas, or anything shaped like one): columns and ``to_numpy``, two dimensions.

    Told apart by its attributes, so pandas is never imported here."""
    return hasattr(value, "columns") and callable(getattr(value, "to_numpy", None)) and getattr(value, "ndim", 2) == 2


def _frame_rows(frame: Any) -> tuple[list[NDArray[np.float32]], list[str]]:
    """A frame whose columns are the models: one float32 row per model, and the column names."""
    labels = list(frame.columns)
    dtypes = getattr(frame, "dtypes", None)
    per_column = list(dtypes.items()) if dtypes is not None and callable(getattr(dtypes, "items", None)) else []
    # Each column judged by its own dtype (pandas), before to_numpy would upcast integer columns.
    for label, dtype in per_column:
        if getattr(dtype, "kind", "O") != "f":
            raise TypeError(
                f"probabilities: column {label!r} of the data frame must hold floating-point class-1 "
                f"probabilities, got dtype {dtype}"
            )
    names = [str(label) for label in labels]
    if not all(isinstance(dtype, np.dtype) for _, dtype in per_column):
        # pandas' nullable and Arrow floats ("Float64", "double[pyarrow]"), of which to_numpy makes
        # objects: converted column by column, by position (labels may repeat).
        # A missing value becomes NaN, which the range check refuses with its row.
        rows = [_shareable(frame.iloc[:, position].to_numpy(dtype=np.float32, na_value=np.nan), np.float32)
                for position in range(len(labels))]
        return rows, names
    array = np.asarray(frame.to_numpy())
    if array.dtype.kind != "f":
        raise TypeError(f"probabilities: the data frame's values must be floating-point, got dtype {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"probabilities: a data frame must give a 2-D array, got shape {array.shape}")
    # Samples x models in, one row per model out: a float32 frame's values are
    # often a view whose transpose is C-contiguous already, so this may copy nothing.
    return list(_as_float32(array.T, "probabilities")), names


def repeated_column(what: str, label: Any, count: int) -> ValueError:
    """The refusal of a column label that a table has more than once: it names no one column."""
    return ValueError(
        f"{what} column {label!r} appears {count} times in the table, so it names no one column; "
        "give the table unique column labels (rename or drop the repeats) first"
    )


def _transposed_hint(shape: tuple[int, ...], expected: int | None, what: str) -> str:
    if expected is None or len(shape) != 2 or shape[0] == expected or shape[1] != expected:
        return ""
    return (
        f"; it looks transposed: its shape {shape} has {expected} columns, one per model ({what}), but one row "
        f"per model is expected. Pass probabilities.T (e.g. for np.column_stack([m.predict_proba(X)[:, 1] for m "
        f"in models])), or a pandas DataFrame whose columns are the models"
    )


def _float_rows(
    probabilities: Probabilities, names: Sequence[str] | None, expected: int | None = None, what: str = ""
) -> tuple[list[NDArray[np.float32]], list[str] | None]:
    """One C-contiguous float32 row per member, sharing the caller's memory
    where its dtype and layout already fit; and the column names of a data frame.

    ``names`` are the caller's (None: a frame's labels name the models);
    ``expected`` is the number of models that the trust or the names tell
    (``what`` says which), used to recognise a transposed array."""
    frame_names = None
    if _is_frame(probabilities):
        rows, frame_names = _frame_rows(probabilities)
        if names is None:
            # The labels become the names: one that repeats names no one model.
            for label, count in Counter(cast(Any, probabilities).columns).items():
                if count > 1:
                    raise repeated_column("model", label, count)
    elif isinstance(probabilities, (list, tuple)):
        rows = [np.asarray(item) for item in probabilities]
        for index, row in enumerate(rows):
            if row.ndim != 1:
                raise ValueError(
                    f"probabilities[{index}] must be 1-D, one probability per sample; got shape {row.shape}"
                )
            if len(row) != len(rows[0]):
                raise ValueError(
                    f"probabilities[{index}] has {len(row)} entries but probabilities[0] has {len(rows[0])}: "
                    "every model needs one probability per sample"
                )
        if rows and len(rows) != expected:
            hint = _transposed_hint((len(rows), len(rows[0])), expected, what)
            if hint:
                raise ValueError(f"probabilities holds {len(rows)} rows of {len(rows[0])} entries{hint}")
    else:
        array = np.asarray(probabilities)
        if array.ndim != 2:
            raise ValueError(
                f"probabilities must be a 2-D array with one row per model, or a sequence of 1-D arrays; "
                f"got an array of shape {array.shape}" + (" (for one model, pass [p])" if array.ndim == 1 else "")
            )
        hint = _transposed_hint(array.shape, expected, what)
        if hint:
            raise ValueError(f"probabilities has {array.shape[0]} rows but there are {expected} models{hint}")
        rows = list(_as_float32(array, "probabilities"))
    if not rows:
        raise ValueError("probabilities must hold at least one model")
    return [_as_float32(row, f"probabilities[{index}]") for index, row in enumerate(rows)], frame_names


def _expected_models(names: Sequence[str] | None, trust: Trust) -> tuple[int | None, str]:
    """How many models the names or the trust tell, before the probabilities are read."""
    if names is not None and not isinstance(names, str) and isinstance(names, Sized):
        return len(names), "from names"
    if not isinstance(trust, (str, bytes)) and isinstance(trust, Sized):
        shape = getattr(trust, "shape", None)
        if shape is None or len(shape) == 1:
            return len(trust), "from trust"
    return None, ""


def _as_float32(array: NDArray[Any], what: str) -> NDArray[np.float32]:
    if array.dtype.kind != "f":
        raise TypeError(f"{what} must hold floating-point class-1 probabilities, got dtype {array.dtype}")
    return _shareable(array, np.float32)


def _shareable(array: NDArray[Any], dtype: type[np.generic]) -> NDArray[Any]:
    """``array`` as the module's array setters take it: C-contiguous, writable and of ``dtype``.

    The module shares these arrays instead of copying them, and it takes only
    writable ones although it never writes into them. So an array that fits
    is passed on as it is, and any other one is copied once: one that needs
    converting, and a read-only one (a memory map opened with mode "r",
    ``np.frombuffer`` over bytes, pandas' ``to_numpy`` under copy-on-write).
    """
    return np.require(array, dtype=dtype, requirements=["C", "W"])


def _names(names: Sequence[str] | None, count: int) -> list[str]:
    if names is None:
        return [f"model_{index}" for index in range(count)]
    if isinstance(names, str):
        raise TypeError("names must be a sequence of str, one per model, not a single str")
    names = list(names)
    if len(names) != count:
        raise ValueError(f"names has {len(names)} entries but there are {count} models")
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"every name must be a str, got {type(name).__name__}: {name!r}")
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        raise ValueError(f"model names must be unique; repeated: {', '.join(map(repr, duplicates))}")
    return names


# Trust as plain numbers, checked: the MCC values, or each opinion's (b, d, u).
# Unlike opix_cpp.Opinion, it pickles, so it travels to an engine's workers.
CheckedTrust = tuple[float, ...] | tuple[tuple[float, float, float], ...]


def checked_trust(trust: Trust, names: Sequence[str]) -> CheckedTrust:
    """``trust`` checked for the models ``names``: one MCC value in [-1, 1], or one valid opinion, each."""
    if isinstance(trust, (str, bytes)):
        raise TypeError("trust must be a sequence of MCC values or of opix_cpp.Opinion objects, not a str")
    items = list(trust) if isinstance(trust, (Sequence, np.ndarray)) else None
    if items and any(isinstance(item, opix_cpp.Opinion) for item in items):
        if not all(isinstance(item, opix_cpp.Opinion) for item in items):
            raise TypeError("trust must be all MCC values or all opix_cpp.Opinion objects, not a mixture")
        if len(items) != len(names):
            raise ValueError(f"trust has {len(items)} opinions but there are {len(names)} models")
        opinions = tuple((item.b, item.d, item.u) for item in cast(list[opix_cpp.Opinion], items))
        scratch = opix_cpp.BSL_SM_cpp()
        for name, opinion in zip(names, opinions):
            try:
                scratch.set_initial_trust_opinion(*opinion)
            except ValueError as error:
                raise ValueError(f"trust of model {name!r}: {error}") from error
        return opinions

    values = np.asarray(trust)
    if values.ndim != 1:
        raise ValueError(f"trust must be 1-D, one MCC value or opinion per model; got shape {values.shape}")
    if values.dtype.kind not in "iuf":
        raise TypeError(
            f"trust must hold MCC values (real numbers) or opix_cpp.Opinion objects, got dtype {values.dtype}"
        )
    if len(values) != len(names):
        raise ValueError(f"trust has {len(values)} entries but there are {len(names)} models")
    for name, value in zip(names, values.astype(np.float64)):
        if not -1.0 <= value <= 1.0:
            raise ValueError(f"the MCC of model {name!r} must lie in [-1, 1], got {value}")
    return tuple(float(value) for value in values.astype(np.float64))


def _set_trust(models: list[opix_cpp.BSL_SM_cpp], trust: CheckedTrust, prior_weight: int) -> None:
    """Gives each model its trust; ``prior_weight`` was checked by :class:`Settings`."""
    for model, value in zip(models, trust):
        if isinstance(value, tuple):
            model.set_initial_trust_opinion(*value)
        else:
            # No better than chance: no belief at all, only disbelief and the prior's uncertainty.
            model.trust_from_mcc(max(cast(float, value), 0.0), int(prior_weight))


def _labels_array(
    true_labels: ArrayLike, samples: int, subject: str = "true_labels", place: Place = sample_place
) -> NDArray[np.bool_]:
    labels = np.asarray(true_labels)
    if labels.ndim != 1 or len(labels) != samples:
        raise ValueError(f"true_labels must be 1-D with one label per sample ({samples}); got shape {labels.shape}")
    if labels.dtype.kind not in "biu":
        raise TypeError(f"true_labels must be bool or integer 0/1, got dtype {labels.dtype}")
    if labels.dtype.kind != "b" and samples and not (labels.min() >= 0 and labels.max() <= 1):
        position = int(np.flatnonzero((labels != 0) & (labels != 1))[0])
        raise refusal(subject, labels[position], place(position), "true labels are 0 or 1")
    return _shareable(labels, np.bool_)


# The combiner files the state from before its first flow under the smallest
# int64, so a flow of that id would resume that state instead of starting
# afresh as every other new flow does.
FLOW_IDS = (np.iinfo(np.int64).min + 1, np.iinfo(np.int64).max)
FLOW_RANGE = (
    f"flow ids must lie in [{FLOW_IDS[0]}, {FLOW_IDS[1]}] (int64 without its smallest value, "
    "which the combiner keeps for itself)"
)


FLOW_KINDS = "flow ids must be integers, or keys that are strings, bytes or tuples of them"


def _flow_array(
    flow_ids: ArrayLike, samples: int, subject: str = "flow_ids", place: Place = sample_place
) -> NDArray[np.int64]:
    """One int64 flow id per sample: integers as they are, keys by :func:`flow_ids_of_keys`."""
    ids = np.asarray(flow_ids) if hasattr(flow_ids, "__array__") or hasattr(flow_ids, "dtype") else None
    if ids is None:
        # A sequence, judged value by value as given: NumPy would make a 2-D array of tuples, text of
        # ints next to strings, and float64 or objects of ints beyond int64 (2**63 next to 1).
        values = list(cast(Any, flow_ids))
        try:
            ids = np.asarray(values)
        except ValueError:  # ragged: tuples of several lengths
            ids = np.empty(0, dtype=object)
        if ids.dtype.kind not in "iu":
            ids = np.fromiter(values, dtype=object, count=len(values))
    if ids.ndim != 1 or len(ids) != samples:
        raise ValueError(f"flow_ids must be 1-D with one flow id per sample ({samples}); got shape {ids.shape}")
    if ids.dtype.kind not in "iu":
        # Keys (or floats, bools, ...; refused one by one), each flow's key once: its type
        # goes with it, as 1, 1.0 and True are one dict key.
        first: dict[tuple[type, Any], int] = {}
        codes = np.fromiter((first.setdefault((type(value), value), len(first)) for value in ids.astype(object)),
                            dtype=np.intp, count=len(ids))
        keys = np.fromiter((key for _, key in first), dtype=object, count=len(first))
        return flow_ids_of_keys(keys, codes, subject, place)
    low, high = FLOW_IDS
    # Compared before any cast: uint64 ids above the int64 range must not wrap.
    outside = np.flatnonzero((ids < low) | (ids > high))
    if outside.size:
        position = int(outside[0])
        raise refusal(subject, ids[position], place(position), FLOW_RANGE)
    return _shareable(ids, np.int64)


def flow_ids_of_keys(keys: NDArray[np.object_], codes: NDArray[np.intp], subject: str,
                     place: Place) -> NDArray[np.int64]:
    """The int64 flow id of every sample, from its flow's key ``keys[codes[sample]]``.

    An integer key (not a bool) is its own id, within the range of the
    integer ids. Any other key is a str, bytes or a tuple of those and of
    integers (nested tuples too), and its id is the first 8 bytes, read as a
    little-endian signed int64, of the BLAKE2b digest (8 bytes, person
    ``b"opix flow"``) of an encoding of the key that depends on nothing but
    the key: each item its type (``s`` str as UTF-8, ``b`` bytes, ``i`` int in
    decimal, ``t`` tuple of encoded items), its length in 8 little-endian
    bytes, then its contents. So the same key has the same id in every
    process, on every machine and in every engine (Python's own ``hash()`` of
    a str changes from process to process), and the partitions of a table
    that Dask or Spark evaluate apart agree on it. An id that falls on the
    int64 the combiner keeps for itself is taken one higher. Keys whose ids
    coincide, about one chance in 2**64 for two keys, are refused, as they
    would merge two flows.
    """
    low, high = FLOW_IDS
    ids = np.empty(len(keys), dtype=np.int64)
    for index, key in enumerate(keys):
        if isinstance(key, numbers.Integral) and not isinstance(key, (bool, np.bool_)):
            if not low <= int(key) <= high:
                raise refusal(subject, key, place(_first_with(codes, index)), FLOW_RANGE)
            ids[index] = int(key)
            continue
        try:
            encoded = _encoded_key(key)
        except TypeError:
            raise TypeError(f"{subject} holds {type(key).__name__} {_shown(key)} at "
                            f"{place(_first_with(codes, index))}; {FLOW_KINDS}") from None
        digest = hashlib.blake2b(encoded, digest_size=8, person=b"opix flow").digest()
        ids[index] = max(int.from_bytes(digest, "little", signed=True), low)
    distinct, first = np.unique(ids, return_index=True)
    if len(distinct) != len(ids):
        shared = np.setdiff1d(np.arange(len(ids)), first)[0]
        other = int(np.flatnonzero(ids == ids[shared])[0])
        raise ValueError(
            f"{subject}: the flow keys {_shown(keys[other])} and {_shown(keys[shared])} have the same id "
            f"{ids[shared]}, so they would be one flow; give these flows integer ids of your own"
        )
    return _shareable(ids[codes], np.int64)


def _first_with(codes: NDArray[np.intp], index: int) -> int:
    return int(np.flatnonzero(codes == index)[0])


def _encoded_key(key: Any) -> bytes:
    """The bytes a flow key's id is the digest of (see :func:`flow_ids_of_keys`)."""
    if isinstance(key, str):
        tag, body = b"s", key.encode("utf-8", "surrogatepass")
    elif isinstance(key, (bytes, bytearray)):
        tag, body = b"b", bytes(key)
    elif isinstance(key, numbers.Integral) and not isinstance(key, (bool, np.bool_)):
        tag, body = b"i", str(int(key)).encode()
    elif isinstance(key, tuple):
        tag, body = b"t", b"".join(map(_encoded_key, key))
    else:
        raise TypeError(key)
    return tag + len(body).to_bytes(8, "little") + body


def _build(
    probabilities: Probabilities,
    trust: Trust,
    settings: Settings = DEFAULTS,
    *,
    names: Sequence[str] | None = None,
    flow_ids: ArrayLike | None = None,
    true_labels: ArrayLike | None = None,
) -> Batch:
    """A combiner with one registered member per row, ready for one batch;
    also the members in registration order, their rows and the batch's flow ids and labels.

    Every value is checked here, once; a data frame's are named by its
    column labels and row labels, an array's by model name and sample."""
    expected, what = _expected_models(names, trust)
    rows, frame_names = _float_rows(probabilities, names, expected, what)
    samples = len(rows[0])
    model_names = _names(names if names is not None else frame_names, len(rows))
    place: Place = sample_place
    if frame_names is None:
        subjects = [f"model {name!r}" for name in model_names]
    else:
        frame = cast(Any, probabilities)
        subjects = [f"model column {label!r}" for label in frame.columns]
        if hasattr(frame, "index"):
            place = row_place(frame.index)
    check_probabilities(rows, subjects, place)
    ids = None if flow_ids is None else _flow_array(flow_ids, samples, place=place)
    labels = None if true_labels is None else _labels_array(true_labels, samples, place=place)
    return assemble(rows, model_names, checked_trust(trust, model_names), settings, ids, labels)


def assemble(
    rows: list[NDArray[np.float32]],
    names: list[str],
    trust: CheckedTrust,
    settings: Settings,
    flow_ids: NDArray[np.int64] | None,
    true_labels: NDArray[np.bool_] | None,
) -> Batch:
    """The combiner of :func:`_build` from inputs already checked: float32
    rows in [0, 1], unique names, their trust, int64 flow ids in range and bool labels."""
    models = []
    for name, row in zip(names, rows):
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        model.prediction_cache = row
        models.append(model)
    _set_trust(models, trust, settings.prior_weight)

    combiner = settings.combiner()
    for model in models:
        combiner.add_model(model)
    if flow_ids is not None:
        combiner.id_list = flow_ids
        combiner.multi_flow = True
    if true_labels is not None:
        combiner.true_labels = true_labels
        combiner.compare_to_true_labels = True
    return Batch(combiner, models, rows, len(rows[0]), flow_ids, true_labels)


def counters_of(models: Sequence[opix_cpp.BSL_SM_cpp]) -> dict[str, ModelCounters]:
    """Each model's conflict counters of the last batch, keyed by name."""
    return {
        model.name: ModelCounters(
            model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict, model.nconflict_TN
        )
        for model in models
    }


@overload
def combine(
    probabilities: Probabilities,
    trust: Trust,
    *,
    names: Sequence[str] | None = ...,
    flow_ids: ArrayLike | None = ...,
    true_labels: ArrayLike | None = ...,
    labels: bool = ...,
    return_counters: Literal[False] = ...,
    settings: Settings | None = ...,
    **overrides: Unpack[SettingsKeywords],
) -> NDArray[Any]: ...


@overload
def combine(
    probabilities: Probabilities,
    trust: Trust,
    *,
    names: Sequence[str] | None = ...,
    flow_ids: ArrayLike | None = ...,
    true_labels: ArrayLike | None = ...,
    labels: bool = ...,
    return_counters: Literal[True],
    settings: Settings | None = ...,
    **overrides: Unpack[SettingsKeywords],
) -> tuple[NDArray[Any], dict[str, ModelCounters]]: ...


def combine(
    probabilities: Probabilities,
    trust: Trust,
    *,
    names: Sequence[str] | None = None,
    flow_ids: ArrayLike | None = None,
    true_labels: ArrayLike | None = None,
    labels: bool = False,
    return_counters: bool = False,
    settings: Settings | None = None,
    **overrides: Unpack[SettingsKeywords],
) -> NDArray[Any] | tuple[NDArray[Any], dict[str, ModelCounters]]:
    """Combine the class-1 probabilities of several binary classifiers.

    A fresh ``opix_cpp.OPIX_cpp`` evaluates the batch sample by sample, in
    order, so a sample's result depends on the samples before it; nothing
    carries over from one call to the next.

    Parameters
    ----------
    probabilities
        The members' class-1 probabilities in [0, 1]: a 2-D array with one
        row per model and one column per sample, a sequence of 1-D arrays
        of equal length, or a pandas DataFrame with one column per model
        and one row per sample (the column labels become the names). Any
        floating dtype; rows that are already C-contiguous, writable float32
        are used in place, anything else is converted to float32 once. That
        includes read-only arrays (a memory map opened with mode "r",
        ``np.frombuffer`` over bytes, pandas' ``to_numpy`` under
        copy-on-write): the models take writable memory only, so a read-only
        2-D array costs one float32 copy of the whole. A samples x models
        array (``np.column_stack`` of the members' columns) is refused with
        a message that says so: pass its transpose, or a DataFrame.
    trust
        One entry per model: its Matthews correlation coefficient in
        [-1, 1] (turned into a trust opinion by ``BSL_SM_cpp.trust_from_mcc``
        with ``w=prior_weight``; a negative MCC counts as 0, which gives the
        model no belief), or an ``opix_cpp.Opinion`` whose b, d, u become the
        trust (a trust's base rate is always 0).
    names
        Unique model names, in the order of the rows; the column labels of
        a DataFrame, else ``model_0``, ``model_1``, ... by default. They key
        the counters.
    flow_ids
        One flow id per sample: each flow keeps its own evaluation state
        (``multi_flow``). Integers (no floats, even integral ones, no bools)
        within int64 but for its smallest value, which the combiner keeps for
        the state from before the first flow; or keys (str, bytes, tuples of
        those and of ints, as network flows' 5-tuples), which become int64 ids
        the same in every process (see :func:`flow_ids_of_keys`).
    true_labels
        One label per sample (bool, or integers 0/1): lets the counters tell
        how many conflicts happened on true positives and true negatives.
    labels
        Return uint8 labels (1 where the probability is at least 0.5)
        instead of float32 probabilities.
    return_counters
        Also return each model's conflict counters, keyed by name.
    settings, **overrides
        The combiner's settings, an :class:`opix.Settings` (the defaults, those
        of ``OPIX_cpp()``, when None), and any of its fields as keywords,
        which replace the object's: ``conflict_threshold``, ``m``, ``r``,
        ``trust_restore_speed``, ``base_rate_choice`` (0 or "prior": the
        previous sample's result is the base rate; 1 or "trust": the most
        trusted model's probability) and ``prior_weight`` (``w`` of
        ``trust_from_mcc``: the prior's weight against 100 units of evidence).

    Returns
    -------
    The float32 probabilities (or uint8 labels), one per sample, and with
    ``return_counters`` also a dict from model name to :class:`ModelCounters`.

    Raises
    ------
    ValueError
        Shapes or lengths that do not agree (a transposed array is named as
        such), no model, repeated names, probabilities outside [0, 1] or
        NaN, flow ids outside the int64 range or equal to its smallest
        value, an MCC outside [-1, 1], an invalid trust opinion, a setting
        out of range, or a fusion that the combiner cannot complete.
    TypeError
        Arrays of the wrong kind (for example integer probabilities, or flow
        ids that are not integers), arguments of the wrong type and unknown
        settings.
    """
    chosen = settings_from(settings, dict(overrides))
    batch = _build(probabilities, trust, chosen, names=names, flow_ids=flow_ids, true_labels=true_labels)
    output = run(batch, labels)
    if not return_counters:
        return output
    return output, counters_of(batch.models)


def label_of(probabilities: NDArray[np.floating[Any]]) -> NDArray[np.bool_]:
    """Whether each combined probability is class 1, as the combiner's ``predict`` labels it (from 0.5 up)."""
    return probabilities >= 0.5


def run(batch: Batch, labels: bool) -> NDArray[Any]:
    """The batch evaluated: float32 probabilities, or uint8 labels."""
    if labels:
        output: NDArray[Any] = np.empty(batch.samples, dtype=np.uint8)
        batch.combiner.predict(output)
    else:
        output = np.empty(batch.samples, dtype=np.float32)
        batch.combiner.predict_proba(output)
    return output

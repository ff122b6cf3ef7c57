"""opix.combine: the one-call combine against a combiner built by hand, the
input layouts it accepts (read-only ones too), what it shares instead of
copying, and its refusals."""

import hashlib
import itertools

import numpy as np
import pytest

import opix
import opix_cpp
from opix._combine import _build

COUNTERS = ("pcumulative_conflict", "pconflict_TP", "ncumulative_conflict", "nconflict_TN")
SAMPLES = 40


@pytest.fixture
def batch():
    """Four members that disagree often enough to be put in conflict."""
    rng = np.random.default_rng(7)
    probabilities = rng.random((4, SAMPLES)).astype(np.float32)
    probabilities[3] = 1.0 - probabilities[0]  # a member that contradicts the first one
    mcc = [0.9, 0.75, 0.6, 0.3]
    return probabilities, mcc, rng


def by_hand(probabilities, mcc, names, settings=None, flow_ids=None, true_labels=None):
    """The documented way of using opix_cpp directly; `settings` None means OPIX_cpp()."""
    combiner = opix_cpp.OPIX_cpp() if settings is None else opix_cpp.OPIX_cpp(**settings)
    models = []
    for name, row, value in zip(names, probabilities, mcc):
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        model.trust_from_mcc(value)
        model.prediction_cache = np.ascontiguousarray(row, dtype=np.float32)
        combiner.add_model(model)
        models.append(model)
    if flow_ids is not None:
        combiner.multi_flow = True
        combiner.id_list = np.asarray(flow_ids, dtype=np.int64)
    if true_labels is not None:
        combiner.compare_to_true_labels = True
        combiner.true_labels = np.asarray(true_labels, dtype=bool)
    proba = np.empty(probabilities.shape[1], dtype=np.float32)
    combiner.predict_proba(proba)
    counters = {m.name: tuple(getattr(m, c) for c in COUNTERS) for m in models}
    return proba, counters


@pytest.mark.parametrize(
    "settings, flows, labelled",
    [
        (None, False, False),
        (dict(conflict_threshold=0.1, m=0.7, r=1.0, trust_restore_speed=0.3, base_rate_choice=0), False, True),
        (dict(conflict_threshold=0.15, m=0.5, r=2.0, trust_restore_speed=0.5, base_rate_choice=1), True, True),
    ],
    ids=["defaults", "prior-with-labels", "trust-with-flows"],
)
def test_matches_combiner_built_by_hand(batch, settings, flows, labelled):
    probabilities, mcc, rng = batch
    names = ["forest", "svm", "bayes", "contrarian"]
    flow_ids = rng.integers(0, 3, SAMPLES) if flows else None
    true_labels = rng.random(SAMPLES) < 0.5 if labelled else None
    expected, expected_counters = by_hand(probabilities, mcc, names, settings, flow_ids, true_labels)

    kwargs = dict(names=names, flow_ids=flow_ids, true_labels=true_labels, **(settings or {}))
    proba, counters = opix.combine(probabilities, mcc, return_counters=True, **kwargs)
    labels = opix.combine(probabilities, mcc, labels=True, **kwargs)

    assert proba.dtype == np.float32 and labels.dtype == np.uint8
    np.testing.assert_array_equal(proba.view(np.uint32), expected.view(np.uint32))  # bit for bit
    np.testing.assert_array_equal(labels, (expected >= 0.5).astype(np.uint8))
    assert list(counters) == names
    assert {name: tuple(c) for name, c in counters.items()} == expected_counters
    assert sum(c.pcumulative_conflict + c.ncumulative_conflict for c in counters.values()) > 0
    if not labelled:
        assert all(c.pconflict_TP == 0 and c.nconflict_TN == 0 for c in counters.values())


@pytest.mark.parametrize(
    "layout",
    [
        lambda p: p.astype(np.float64),
        lambda p: np.asfortranarray(p),
        lambda p: list(p),
        lambda p: tuple(p),
        lambda p: p.tolist(),
        lambda p: np.repeat(p, 2, axis=1)[:, ::2],
        lambda p: list(np.repeat(p, 2, axis=1)[:, ::2]),
    ],
    ids=["float64", "fortran", "list-of-rows", "tuple-of-rows", "nested-lists", "strided", "strided-rows"],
)
def test_input_layouts_agree(batch, layout):
    probabilities, mcc, _ = batch
    expected = opix.combine(probabilities, mcc)
    np.testing.assert_array_equal(opix.combine(layout(probabilities), mcc), expected)


def test_float32_rows_are_shared_and_other_dtypes_converted_once(batch):
    probabilities, mcc, _ = batch
    models = _build(probabilities, mcc).models
    assert all(np.shares_memory(m.prediction_cache, probabilities) for m in models)
    rows = [row.copy() for row in probabilities]
    models = _build(rows, mcc).models
    assert all(np.shares_memory(m.prediction_cache, row) for m, row in zip(models, rows))

    wide = probabilities.astype(np.float64)
    models = _build(wide, mcc).models
    caches = [m.prediction_cache for m in models]
    assert not any(np.shares_memory(c, wide) for c in caches)
    assert all(c.base is caches[0].base for c in caches)  # one conversion, rows of it


@pytest.fixture(params=["flag", "frombuffer", "memmap"])
def read_only(request, tmp_path):
    """Read-only copies of arrays, made the way each source hands them out."""
    files = itertools.count()

    def make(array):
        if request.param == "flag":
            frozen = array.copy()
            frozen.setflags(write=False)
            return frozen
        if request.param == "frombuffer":
            return np.frombuffer(array.tobytes(), dtype=array.dtype).reshape(array.shape)
        path = tmp_path / f"{next(files)}.npy"
        np.save(path, array)
        return np.load(path, mmap_mode="r")

    return make


def test_read_only_arrays_are_copied_once(batch, read_only):
    probabilities, mcc, rng = batch
    flow_ids = rng.integers(0, 3, SAMPLES)
    true_labels = rng.random(SAMPLES) < 0.5
    expected = opix.combine(probabilities, mcc, flow_ids=flow_ids, true_labels=true_labels, return_counters=True)

    frozen = read_only(probabilities)
    proba, counters = opix.combine(
        frozen, mcc, flow_ids=read_only(flow_ids), true_labels=read_only(true_labels), return_counters=True
    )
    np.testing.assert_array_equal(proba, expected[0])
    assert counters == expected[1]

    models = _build(frozen, mcc).models
    caches = [m.prediction_cache for m in models]
    assert not any(np.shares_memory(c, frozen) for c in caches)
    assert all(c.base is caches[0].base for c in caches)  # one copy of the whole, rows of it
    rows = [read_only(row) for row in probabilities]
    np.testing.assert_array_equal(opix.combine(rows, mcc), opix.combine(probabilities, mcc))


def test_trust_as_opinions_and_negative_mcc(batch):
    probabilities, mcc, _ = batch
    opinions = []
    for value in mcc:
        model = opix_cpp.BSL_SM_cpp()
        model.trust_from_mcc(value, 5)
        opinions.append(opix_cpp.Opinion(model.trust.b, model.trust.d, model.trust.u, 0.3))
    np.testing.assert_array_equal(opix.combine(probabilities, opinions),
                                  opix.combine(probabilities, mcc, prior_weight=5))

    # A member worse than chance is given no belief, exactly as an MCC of 0.
    np.testing.assert_array_equal(
        opix.combine(probabilities, [0.9, 0.75, 0.6, -0.4]), opix.combine(probabilities, [0.9, 0.75, 0.6, 0.0])
    )


def test_probabilities_lie_in_the_unit_interval():
    # A sure member (MCC 1) and two without belief: the fusion's rounding
    # lands a hair above 1 unless the result is clamped.
    proba = opix.combine(np.float32([[1], [1], [0]]), [1, 0, 0], base_rate_choice=1)
    assert np.all((proba >= 0) & (proba <= 1)), proba


def test_empty_batch():
    proba, counters = opix.combine(np.empty((2, 0), dtype=np.float32), [0.5, 0.5], return_counters=True)
    assert proba.shape == (0,) and proba.dtype == np.float32
    assert counters == {"model_0": (0, 0, 0, 0), "model_1": (0, 0, 0, 0)}


GOOD = np.full((2, 3), 0.5, dtype=np.float32)


@pytest.mark.parametrize(
    "probabilities, trust, kwargs, error, match",
    [
        (GOOD[0], [0.5], {}, ValueError, r"2-D array.*shape \(3,\).*pass \[p\]"),
        (GOOD[None], [0.5], {}, ValueError, r"shape \(1, 2, 3\)"),
        ([GOOD[0], GOOD], [0.5, 0.5], {}, ValueError, r"probabilities\[1\] must be 1-D.*shape \(2, 3\)"),
        ([GOOD[0], GOOD[0, :2]], [0.5, 0.5], {}, ValueError, r"probabilities\[1\] has 2 entries"),
        ([], [], {}, ValueError, "at least one model"),
        (np.empty((0, 3)), [], {}, ValueError, "at least one model"),
        (GOOD.astype(int), [0.5, 0.5], {}, TypeError, "floating-point.*int"),
        ([GOOD[0], np.array(["a", "b", "c"])], [0.5, 0.5], {}, TypeError, r"probabilities\[1\].*floating-point"),
        (GOOD + [[0, 0, 0.6], [0, 0, 0]], [0.5, 0.5], {}, ValueError,
         r"^model 'model_0' holds 1.1 at sample 2; class-1 probabilities must lie in \[0, 1\]$"),
        (GOOD * [[1, 1, 1], [1, np.nan, 1]], [0.5, 0.5], {}, ValueError,
         r"^model 'model_1' holds nan at sample 1; class-1 probabilities must lie in \[0, 1\]; drop or fill"),
        (GOOD, [0.5], {}, ValueError, "trust has 1 entries but there are 2 models"),
        (GOOD, [[0.5, 0.5]], {}, ValueError, "trust must be 1-D"),
        (GOOD, [0.5, 1.5], {}, ValueError, r"MCC of model 'model_1' must lie in \[-1, 1\]"),
        (GOOD, [0.5, np.nan], {}, ValueError, r"MCC of model 'model_1'"),
        (GOOD, ["high", "low"], {}, TypeError, "MCC values"),
        # Opinions are made in the test: module objects alive at interpreter exit count as leaked.
        (GOOD, lambda: [0.5, opix_cpp.Opinion(0.5, 0.5, 0.0)], {}, TypeError, "not a mixture"),
        (GOOD, lambda: [opix_cpp.Opinion()] * 2, {}, ValueError,
         "trust of model 'model_0': b, d, u, a must be in range"),
        (GOOD, [0.5, 0.5], dict(names=["a"]), ValueError, "names has 1 entries"),
        (GOOD, [0.5, 0.5], dict(names=["a", "a"]), ValueError, "unique; repeated: 'a'"),
        (GOOD, [0.5, 0.5], dict(names="ab"), TypeError, "not a single str"),
        (GOOD, [0.5, 0.5], dict(names=["a", 2]), TypeError, "must be a str"),
        (GOOD, [0.5, 0.5], dict(flow_ids=[1, 2]), ValueError,
         r"flow_ids must be 1-D with one flow id per sample \(3\)"),
        (GOOD, [0.5, 0.5], dict(flow_ids=[1, 2.5, 3]), TypeError,
         r"^flow_ids holds float 2\.5 at sample 1; flow ids must be integers, or keys that are strings, "),
        (GOOD, [0.5, 0.5], dict(flow_ids=np.array([1.0, 2.0, 3.0])), TypeError,
         r"flow_ids holds float 1\.0 at sample 0"),
        (GOOD, [0.5, 0.5], dict(flow_ids=[1, 2, np.nan]), TypeError, r"flow_ids holds float nan at sample 2"),
        (GOOD, [0.5, 0.5], dict(flow_ids=np.array([1, 0, 1], bool)), TypeError,
         r"flow_ids holds bool True at sample 0"),
        (GOOD, [0.5, 0.5], dict(flow_ids=[1, None, 3]), TypeError, r"flow_ids holds NoneType None at sample 1"),
        (GOOD, [0.5, 0.5], dict(flow_ids=["a", ("b", 1.5), "a"]), TypeError,
         r"flow_ids holds tuple \('b', 1\.5\) at sample 1"),
        (GOOD, [0.5, 0.5], dict(flow_ids=[2**63, 1, 2]), ValueError,
         r"^flow_ids holds 9223372036854775808 at sample 0; flow ids must lie in \[-9223372036854775807, "),
        (GOOD, [0.5, 0.5], dict(flow_ids=[1, 2, -(2**64)]), ValueError,
         r"^flow_ids holds -18446744073709551616 at sample 2; flow ids must lie in"),
        (GOOD, [0.5, 0.5], dict(flow_ids=np.uint64([0, 2**64 - 1, 0])), ValueError,
         r"^flow_ids holds 18446744073709551615 at sample 1; flow ids must lie in"),
        (GOOD, [0.5, 0.5], dict(flow_ids=np.int64([0, 1, -(2**63)])), ValueError,
         r"^flow_ids holds -9223372036854775808 at sample 2; flow ids must lie in .* keeps for itself\)$"),
        (GOOD, [0.5, 0.5], dict(true_labels=[0, 1]), ValueError, "one label per sample"),
        (GOOD, [0.5, 0.5], dict(true_labels=[0, 1, 2]), ValueError,
         "^true_labels holds 2 at sample 2; true labels are 0 or 1$"),
        (GOOD, [0.5, 0.5], dict(true_labels=[0.0, 1.0, 1.0]), TypeError, "bool or integer"),
        (GOOD, [0.5, 0.5], dict(base_rate_choice=2), ValueError, "0 \\(prior\\) or 1 \\(trust\\)"),
        (GOOD, [0.5, 0.5], dict(prior_weight=-1), ValueError, "prior_weight must lie in"),
        (GOOD, [0.5, 0.5], dict(prior_weight=2.0), TypeError, "prior_weight must be an int"),
        (GOOD, [0.5, 0.5], dict(conflict_threshold=np.nan), ValueError, "conflict_threshold must not be NaN"),
        (GOOD, [0.5, 0.5], dict(r="5"), TypeError, "r must be a real number"),
    ],
    ids=[
        "1-D", "3-D", "row-2-D", "ragged", "no-model-list", "no-model-array", "int-dtype", "str-row", "above-one",
        "nan", "trust-length", "trust-2-D", "mcc-above-one", "mcc-nan", "mcc-str", "trust-mixed", "invalid-opinion",
        "names-length", "names-repeated", "names-str", "names-not-str", "flows-length", "flows-float",
        "flows-integral-floats", "flows-nan", "flows-bool", "flows-none", "flows-tuple-of-float", "flows-above-int64",
        "flows-below-int64", "flows-uint64-above-int64", "flows-smallest-int64",
        "labels-length", "labels-not-binary", "labels-float", "mode", "prior-weight-negative", "prior-weight-float",
        "threshold-nan", "setting-str",
    ],
)  # fmt: skip
def test_refusals(probabilities, trust, kwargs, error, match):
    trust = trust() if callable(trust) else trust
    with pytest.raises(error, match=match):
        opix.combine(probabilities, trust, **kwargs)


def test_flow_keys_get_the_ids_their_docstring_gives():
    """Text and tuple keys are flows as integers are (any distinct ids give the same results), and a
    key's id is the documented digest, whatever the process: an integer equal to it is the same flow."""
    ids = np.array([7, -3, 7])
    expected = opix.combine(GOOD, [0.5, 0.5], flow_ids=ids)
    tuples = [("10.0.0.1", 80), ("10.0.0.1", 443), ("10.0.0.1", 80)]
    for keys in (["a", "b", "a"], tuples, np.array([b"x", b"y", b"x"])):
        np.testing.assert_array_equal(opix.combine(GOOD, [0.5, 0.5], flow_ids=keys), expected)
    digest = hashlib.blake2b(b"s" + (1).to_bytes(8, "little") + b"a", digest_size=8, person=b"opix flow").digest()
    id_of_a = int.from_bytes(digest, "little", signed=True)
    with pytest.raises(ValueError, match=f"the flow keys 'a' and {id_of_a} have the same id {id_of_a}, so they would"):
        opix.combine(GOOD, [0.5, 0.5], flow_ids=["a", id_of_a, "a"])

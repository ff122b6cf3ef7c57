"""Member model BSL_SM_cpp as Python sees it: construction, trust setters,
bonuses and the behaviour of its properties."""

import gc
import math
import weakref

import numpy as np
import pytest

from opix_cpp import BSL_SM_cpp, Opinion

F = np.float32
VALIDATION_MESSAGE = "b, d, u, a must be in range [0;1] and b+d+u=1"
COUNTERS = ["pcumulative_conflict", "pconflict_TP", "ncumulative_conflict", "nconflict_TN"]


class WeakModel(BSL_SM_cpp):
    """Python subclass: unlike the bound class it can be weakly referenced."""


def fields(opinion):
    return (opinion.b, opinion.d, opinion.u, opinion.a)


def f32(*values):
    return tuple(float(F(v)) for v in values)


def expected_modified(b, d, u, penalty=0.0):
    """b and d of the modified trust, derived from the trust (b, d, u) and the
    penalty the way the model refreshes it, in float32."""
    b, d, u, offset = F(b), F(d), F(u), F(penalty)
    if offset > b:
        adjustment = b
    elif -d > offset:
        adjustment = -d
    else:
        adjustment = offset
    if u == 0:
        # A dogmatic trust loses a further 0.05 of belief, added in double,
        # or what belief it has left when that is less.
        adjustment = min(F(float(adjustment) + 0.05), b)
    return float(b - adjustment), float(d + adjustment)


def expected_trust_from_mcc(mcc, w):
    """The trust opinion derived from (mcc, w), step by step in float32."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        n = F(w + 100)
        s = F(100.0) / n
        b = s * F(mcc)
        d = (F(1.0) - F(mcc)) * s
        u = F(1.0) - s
    return float(b), float(d), float(u), 0.0


@pytest.fixture
def model():
    return BSL_SM_cpp()


def test_new_model_is_empty(model):
    assert fields(model.trust) == (0.0, 0.0, 0.0, 0.0)
    assert fields(model.modified_trust) == (0.0, 0.0, 0.0, 0.0)
    assert model.pclass_bonus == 0.0 and model.nclass_bonus == 0.0
    for counter in COUNTERS:
        value = getattr(model, counter)
        assert value == 0 and type(value) is int
    assert model.name == ""
    assert model.prediction_cache is None


# --------------------------------------------------------------------------
# trust_from_mcc


@pytest.mark.parametrize(
    "mcc, w",
    [
        (0.8, 2),
        (1.0, 2),
        (0.0, 2),
        (0.5, 100),
        (0.3, 7),
        (1, 2),  # an int is converted to float
        # w = 0 gives a dogmatic trust: the modified trust loses 0.05 of belief
        (0.0, 0),
        (0.7, 0),
        # w + 100 no longer fits a 32-bit integer, the sum must not wrap
        (0.5, 2147483548),
        (0.5, 2147483647),
        (1.0, 2147483647),
    ],
)
def test_trust_from_mcc_derives_trust_and_refreshes_modified_trust(model, mcc, w):
    model.trust_from_mcc(mcc, w)
    b, d, u, a = expected_trust_from_mcc(mcc, w)
    assert fields(model.trust) == (b, d, u, a)
    # Only b and d of the modified trust are derived; u and a keep their 0.
    assert fields(model.modified_trust) == (*expected_modified(b, d, u), 0.0, 0.0)
    Opinion(*fields(model.trust)).validate_opinions()


def test_trust_from_mcc_known_values(model):
    model.trust_from_mcc(0.8)
    assert fields(model.trust) == f32(0.78431374, 0.19607842, 0.019607842, 0)
    model.trust_from_mcc(0.5, 100)
    assert fields(model.trust) == (0.25, 0.25, 0.5, 0.0)
    model.trust_from_mcc(0.0, 0)
    assert fields(model.trust) == (0.0, 1.0, 0.0, 0.0)
    assert (model.modified_trust.b, model.modified_trust.d) == (0.0, 1.0)  # no belief to give up
    model.trust_from_mcc(0.03, 0)
    assert (model.modified_trust.b, model.modified_trust.d) == (0.0, 1.0)  # less than 0.05 to give up


def test_trust_from_mcc_default_weight_and_keywords(model):
    other = BSL_SM_cpp()
    model.trust_from_mcc(0.6)
    other.trust_from_mcc(w=2, mcc=0.6)
    assert fields(model.trust) == fields(other.trust) == expected_trust_from_mcc(0.6, 2)


@pytest.mark.parametrize(
    "mcc, w",
    [
        (1.2, 2),
        (-0.5, 2),
        (float("nan"), 2),
        (float("inf"), 2),
        (0.5, -1),
        (0.5, -100),  # divides by zero
        (0.5, -2147483648),
    ],
)
def test_trust_from_mcc_rejects_invalid_trust(model, mcc, w):
    model.trust_from_mcc(0.8)
    modified_before = fields(model.modified_trust)
    with pytest.raises(ValueError) as error:
        model.trust_from_mcc(mcc, w)
    assert str(error.value) == VALIDATION_MESSAGE
    # The rejected values stay stored in the trust; the modified trust is untouched.
    expected = expected_trust_from_mcc(mcc, w)
    assert all(
        (math.isnan(got) and math.isnan(want)) or got == want
        for got, want in zip(fields(model.trust), expected)
    )
    assert fields(model.modified_trust) == modified_before


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (("0.5",), {}),
        ((0.5, 2.0), {}),  # a float is refused for the weight
        ((0.5, 2147483648), {}),
        ((0.5, -2147483649), {}),
        ((0.5, None), {}),
        ((), {"w": 2}),
        ((0.5,), {"weight": 2}),
    ],
)
def test_trust_from_mcc_refuses_arguments(model, args, kwargs):
    with pytest.raises(TypeError):
        model.trust_from_mcc(*args, **kwargs)
    assert fields(model.trust) == (0.0, 0.0, 0.0, 0.0)


# --------------------------------------------------------------------------
# set_initial_trust_opinion


@pytest.mark.parametrize(
    "b, d, u",
    [
        (0.6, 0.3, 0.1),
        (0.2, 0.3, 0.5),
        (0.5, 0.5, 0.000001),  # deviation just within the tolerance
        (0.0, 0.0, 1.0),
        (1.0, 0.0, 0.0),  # dogmatic
        (-0.0, 1.0, 0.0),  # dogmatic with no belief: b stays 0
        (0.02, 0.98, 0.0),  # dogmatic with less belief than 0.05: b becomes 0
    ],
)
def test_set_initial_trust_opinion_sets_trust_and_modified_trust(model, b, d, u):
    model.set_initial_trust_opinion(b, d, u)
    assert fields(model.trust) == (*f32(b, d, u), 0.0)
    assert fields(model.modified_trust) == (*expected_modified(b, d, u), 0.0, 0.0)


def test_trust_setters_refresh_only_b_and_d_of_modified_trust(model):
    model.modified_trust = Opinion(0.1, 0.1, 0.8, 0.25)
    model.modified_trust.u = 0.7
    model.set_initial_trust_opinion(b=0.6, d=0.3, u=0.1)
    assert fields(model.modified_trust) == f32(0.6, 0.3, 0.7, 0.25)
    model.trust_from_mcc(0.8)
    b, d, u, _ = expected_trust_from_mcc(0.8, 2)
    assert fields(model.modified_trust) == (b, d, *f32(0.7, 0.25))


def test_set_initial_trust_opinion_replaces_previous_trust(model):
    model.trust_from_mcc(0.8)
    model.set_initial_trust_opinion(0.2, 0.3, 0.5)
    assert fields(model.trust) == (*f32(0.2, 0.3, 0.5), 0.0)
    assert (model.modified_trust.b, model.modified_trust.d) == f32(0.2, 0.3)


@pytest.mark.parametrize(
    "b, d, u",
    [
        (0.5, 0.5, 0.1),
        (0.5, 0.499999, 0.0),
        (0.5, 0.5, 0.000002),
        (1.5, -0.5, 0.0),
        (float("nan"), 0.5, 0.5),
    ],
)
def test_set_initial_trust_opinion_rejects_invalid_trust(model, b, d, u):
    model.set_initial_trust_opinion(0.6, 0.3, 0.1)
    modified_before = fields(model.modified_trust)
    with pytest.raises(ValueError) as error:
        model.set_initial_trust_opinion(b, d, u)
    assert str(error.value) == VALIDATION_MESSAGE
    stored = fields(model.trust)
    assert stored[1:] == (*f32(d, u), 0.0)
    assert math.isnan(stored[0]) if math.isnan(b) else stored[0] == float(F(b))
    assert fields(model.modified_trust) == modified_before


@pytest.mark.parametrize("args", [(0.5, 0.5), (0.5, 0.5, None), ("0.5", 0.5, 0.0), (0.5, 0.5, 0.0, 0.0)])
def test_set_initial_trust_opinion_refuses_arguments(model, args):
    with pytest.raises(TypeError):
        model.set_initial_trust_opinion(*args)
    assert fields(model.trust) == (0.0, 0.0, 0.0, 0.0)


# --------------------------------------------------------------------------
# bonuses


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.set_bonuses(0.1, 0.3),
        lambda m: m.set_bonuses(class_1=0.3, class_0=0.1),
    ],
)
def test_set_bonuses_first_argument_belongs_to_class_0(model, call):
    model.trust_from_mcc(0.8)
    modified_before = fields(model.modified_trust)
    call(model)
    assert model.nclass_bonus == float(F(0.1))
    assert model.pclass_bonus == float(F(0.3))
    # The bonuses only act at the next trust update.
    assert fields(model.modified_trust) == modified_before


def test_set_bonuses_stores_any_value_unchecked(model):
    model.set_bonuses(-2, 1e10)
    assert (model.nclass_bonus, model.pclass_bonus) == (-2.0, float(F(1e10)))


@pytest.mark.parametrize("prop", ["pclass_bonus", "nclass_bonus"])
@pytest.mark.parametrize(
    "value, expected",
    [
        (0.3, float(F(0.3))),
        (-1.5, -1.5),
        (7, 7.0),
        (np.float64(0.1), float(F(0.1))),
        (float("inf"), float("inf")),
    ],
)
def test_bonus_properties_store_float32(model, prop, value, expected):
    setattr(model, prop, value)
    assert getattr(model, prop) == expected


@pytest.mark.parametrize("prop", ["pclass_bonus", "nclass_bonus"])
@pytest.mark.parametrize("value", [None, "0.1", b"0.1"])
def test_bonus_properties_refuse_non_numbers(model, prop, value):
    setattr(model, prop, 0.5)
    with pytest.raises(TypeError):
        setattr(model, prop, value)
    assert getattr(model, prop) == 0.5


# --------------------------------------------------------------------------
# prediction_cache


def test_prediction_cache_is_the_assigned_array(model):
    cache = np.array([0.1, 0.9, 0.4], dtype=np.float32)
    model.prediction_cache = cache
    assert model.prediction_cache is cache
    cache[0] = 0.3
    assert model.prediction_cache[0] == float(F(0.3))


def test_prediction_cache_keeps_array_alive_until_replaced(model):
    cache = np.array([0.25, 0.75], dtype=np.float32)
    ref = weakref.ref(cache)
    model.prediction_cache = cache
    del cache
    gc.collect()
    assert ref() is not None
    assert model.prediction_cache.tolist() == [0.25, 0.75]

    model.prediction_cache = np.zeros(1, dtype=np.float32)
    gc.collect()
    assert ref() is None


def test_prediction_cache_read_does_not_keep_model_alive():
    model = WeakModel()
    model.prediction_cache = np.zeros(2, dtype=np.float32)
    model_ref = weakref.ref(model)
    cache = model.prediction_cache
    del model
    gc.collect()
    assert model_ref() is None
    assert cache.tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "source",
    [
        np.array([0.1, 0.5, 0.9]),  # float64
        np.array([0, 1, 2], dtype=np.int32),
        np.array([0.1, 0.5, 0.9], dtype=np.float16),
        np.arange(6, dtype=np.float32)[::2],  # not contiguous
    ],
    ids=["float64", "int32", "float16", "strided-float32"],
)
def test_prediction_cache_converts_other_arrays_to_a_new_array(model, source):
    model.prediction_cache = source
    cache = model.prediction_cache
    assert cache is not source
    assert cache.dtype == np.float32 and cache.ndim == 1 and cache.flags.c_contiguous
    assert cache.tolist() == source.astype(np.float32).tolist()
    # The converted array is what the model holds from now on.
    assert model.prediction_cache is cache
    source[0] = 42
    assert cache[0] != 42


def test_prediction_cache_accepts_empty_array(model):
    model.prediction_cache = np.zeros(0, dtype=np.float32)
    assert model.prediction_cache.shape == (0,)


@pytest.mark.parametrize(
    "value",
    [
        None,
        [0.1, 0.2],
        np.zeros((2, 2), dtype=np.float32),
        np.float32(0.5),
        np.zeros((), dtype=np.float32),
        "0.5",
    ],
    ids=["None", "list", "2d", "scalar", "0d", "str"],
)
def test_prediction_cache_refuses_non_vectors(model, value):
    cache = np.zeros(3, dtype=np.float32)
    model.prediction_cache = cache
    with pytest.raises(TypeError):
        model.prediction_cache = value
    assert model.prediction_cache is cache


# --------------------------------------------------------------------------
# trust and modified_trust


@pytest.mark.parametrize("prop", ["trust", "modified_trust"])
def test_opinion_properties_are_views_into_the_model(model, prop):
    model.set_initial_trust_opinion(0.6, 0.3, 0.1)
    other = "modified_trust" if prop == "trust" else "trust"
    other_before = fields(getattr(model, other))

    view = getattr(model, prop)
    second = getattr(model, prop)
    view.b, view.d, view.u, view.a = 0.9, 5, -1, 0.5  # no validation
    assert fields(getattr(model, prop)) == f32(0.9, 5, -1, 0.5)
    assert fields(second) == f32(0.9, 5, -1, 0.5)
    # Writing through one view touches only that field of the model: the trust
    # is not re-derived into the modified trust.
    assert fields(getattr(model, other)) == other_before


@pytest.mark.parametrize("prop", ["trust", "modified_trust"])
def test_opinion_view_keeps_model_alive(prop):
    model = WeakModel()
    model_ref = weakref.ref(model)
    view = getattr(model, prop)
    del model
    gc.collect()
    assert model_ref() is not None
    view.b = 0.25
    assert getattr(model_ref(), prop).b == 0.25
    del view
    gc.collect()
    assert model_ref() is None


def test_trust_cannot_be_assigned(model):
    with pytest.raises(AttributeError):
        model.trust = Opinion(0.6, 0.3, 0.1)
    assert fields(model.trust) == (0.0, 0.0, 0.0, 0.0)


def test_modified_trust_assignment_copies_the_opinion(model):
    source = Opinion(0.6, 0.3, 0.1, 0.4)
    model.modified_trust = source
    source.b = 0.0
    assert fields(model.modified_trust) == f32(0.6, 0.3, 0.1, 0.4)
    model.modified_trust.d = 0.5
    assert source.d == float(F(0.3))


def test_modified_trust_assignment_is_not_validated(model):
    invalid = Opinion()
    invalid.b = 5
    model.modified_trust = invalid
    assert fields(model.modified_trust) == (5.0, 0.0, 0.0, 0.0)


def test_modified_trust_assignment_from_another_model_view(model):
    other = BSL_SM_cpp()
    other.trust_from_mcc(0.8)
    model.modified_trust = other.trust
    other.trust.b = 0.0
    assert fields(model.modified_trust) == expected_trust_from_mcc(0.8, 2)


@pytest.mark.parametrize("value", [None, (0.6, 0.3, 0.1, 0.0), 0.5])
def test_modified_trust_refuses_non_opinions(model, value):
    with pytest.raises(TypeError):
        model.modified_trust = value


# --------------------------------------------------------------------------
# read-only counters, name, unknown attributes


@pytest.mark.parametrize("counter", COUNTERS)
def test_counters_are_read_only(model, counter):
    with pytest.raises(AttributeError):
        setattr(model, counter, 5)
    assert getattr(model, counter) == 0


@pytest.mark.parametrize("field", ["penalty", "bonus", "conflict_count", "information_opinion"])
def test_unexposed_fields_cannot_be_assigned(model, field):
    with pytest.raises(AttributeError):
        setattr(model, field, 1.0)
    assert not hasattr(model, field)


@pytest.mark.parametrize("name", ["A", "model 1", "mødel-α", "a\0b", "x" * 1000, ""])
def test_name_round_trips(model, name):
    model.name = name
    assert model.name == name


@pytest.mark.parametrize("value", [None, b"A", 1])
def test_name_refuses_non_str(model, value):
    model.name = "kept"
    with pytest.raises(TypeError):
        model.name = value
    assert model.name == "kept"

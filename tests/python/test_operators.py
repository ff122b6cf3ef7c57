"""The subjective-logic operators: conflict, trust discounting, uncertainty
products, averaging fusion and trust modification.

All operators work in float32, rounding after every operation in a fixed
order; the expectations below are built with numpy.float32 in that same order
and compared exactly.
"""

import collections.abc
import math

import numpy as np
import pytest

import opix_cpp
from opix_cpp import Opinion, average_fusion, modify_trust, uncertainty_product

F = np.float32
INVALID = "b, d, u, a must be in range [0;1] and b+d+u=1"
TINY = np.finfo(np.float32).tiny  # smallest normal float32


def fields(opinion):
    return [opinion.b, opinion.d, opinion.u, opinion.a]


def raw_opinion(b, d, u, a=0.0):
    """An opinion holding arbitrary values: field writes are never checked."""
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = b, d, u, a
    return opinion


def bu_opinion(b, u, a=0.0):
    """A valid opinion with belief b and uncertainty u (d takes the rest)."""
    return Opinion(b, 1.0 - b - u, u, a)


# --------------------------------------------------------------------------
# calculate_conflict


def expected_conflict(s, r):
    s_b, s_u, s_a = F(s.b), F(s.u), F(s.a)
    r_b, r_u, r_a = F(r.b), F(r.u), F(r.a)
    own = s_u * s_a + s_b
    other = r_u * r_a + r_b
    distance = abs(other - own)
    certainty = (F(1) - s_u) * (F(1) - r_u)
    return distance * certainty


CONFLICT_PAIRS = [
    pytest.param((0.7, 0.2, 0.1, 0.5), (0.2, 0.7, 0.1, 0.5), id="opposed"),
    pytest.param((0.6, 0.2, 0.2, 0.5), (0.2, 0.4, 0.4, 0.5), id="partly opposed"),
    pytest.param((1, 0, 0, 0), (0, 1, 0, 0), id="dogmatic extremes"),
    pytest.param((0.3, 0.3, 0.4, 0.9), (0.3, 0.3, 0.4, 0.1), id="base rates differ"),
    # Rounding the projections and the certainty one step at a time differs
    # from computing them in double and rounding once.
    pytest.param((0.895, 0.013, 0.092, 0.019), (0.707, 0.293, 0.0, 0.503), id="stepwise rounding"),
    # Nothing is validated: out-of-range values give out-of-range conflicts.
    pytest.param((2, 0, -0.5, 1), (0, 1, 0, 0), id="unchecked"),
]


@pytest.mark.parametrize("s, r", CONFLICT_PAIRS)
def test_conflict(s, r):
    own, reference = raw_opinion(*s), raw_opinion(*r)
    result = own.calculate_conflict(reference)
    assert type(result) is float
    assert result == float(expected_conflict(own, reference))
    # Exactly symmetric.
    assert reference.calculate_conflict(own) == result
    assert fields(own) == [float(F(v)) for v in s]
    assert fields(reference) == [float(F(v)) for v in r]


def test_conflict_known_values():
    x, y = Opinion(0.7, 0.2, 0.1, 0.5), Opinion(0.2, 0.7, 0.1, 0.5)
    assert x.calculate_conflict(y) == 0.4049999713897705
    assert x.calculate_conflict(reference=y) == 0.4049999713897705
    assert x.calculate_conflict(x) == 0.0


@pytest.mark.parametrize("a", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("other", [(1, 0, 0, 0), (0, 1, 0, 1), (0.7, 0.2, 0.1, 0.5)])
def test_vacuous_opinion_conflicts_with_nothing(a, other):
    vacuous = Opinion(0, 0, 1, a)
    other = Opinion(*other)
    assert vacuous.calculate_conflict(other) == 0.0
    assert other.calculate_conflict(vacuous) == 0.0


@pytest.mark.parametrize("bad", [None, 0.5, (0.5, 0.5, 0, 0)], ids=["None", "float", "tuple"])
def test_conflict_refuses_non_opinions(bad):
    with pytest.raises(TypeError):
        Opinion(0.5, 0.5, 0).calculate_conflict(bad)


# --------------------------------------------------------------------------
# trust_discounting


def expected_discounting(x, trust_b):
    t_b = F(trust_b)
    b = t_b * F(x.b)
    d = t_b * F(x.d)
    u = (F(1) - b) - d
    return [float(b), float(d), float(u), x.a]


DISCOUNT_CASES = [
    pytest.param((0.8, 0.2, 0, 0.5), 0.9, id="dogmatic information"),
    pytest.param((0.6, 0.2, 0.2, 0.3), 0.7, id="uncertain information"),
    pytest.param((0.5, 0.25, 0.25, 0.5), 1.0, id="full trust"),
    pytest.param((0.8, 0.2, 0, 0.5), 0.0, id="no trust"),
    pytest.param((0.1, 0.2, 0.7, 0.9), 0.33, id="mostly uncertain"),
    # Nothing is validated.
    pytest.param((2, -1, 0, 3), 0.5, id="unchecked information"),
    pytest.param((0.5, 0.5, 0, 0.5), 2.0, id="unchecked trust"),
]


@pytest.mark.parametrize("x, trust_b", DISCOUNT_CASES)
@pytest.mark.parametrize(
    "trust_rest",
    [(0.0, 0.0, 0.0), (0.05, 0.05, 0.5), (9.0, -9.0, 9.0)],
    ids=["rest zero", "rest valid", "rest garbage"],
)
def test_trust_discounting(x, trust_b, trust_rest):
    info = raw_opinion(*x)
    # Only the trust's belief is read; its d, u and a make no difference.
    trust = raw_opinion(trust_b, *trust_rest)
    out = raw_opinion(7.0, 7.0, 7.0, 7.0)
    assert info.trust_discounting(trust, out) is None
    assert fields(out) == expected_discounting(info, trust_b)
    assert fields(info) == [float(F(v)) for v in x]
    assert fields(trust) == [float(F(v)) for v in (trust_b, *trust_rest)]


def test_trust_discounting_known_values():
    info = Opinion(0.8, 1 - 0.8, 0, 0.5)
    out = Opinion()
    info.trust_discounting(Opinion(0.9, 0.05, 0.05), out)
    assert fields(out) == pytest.approx([0.72, 0.18, 0.1, 0.5], abs=1e-6)
    info.trust_discounting(Opinion(0, 0.3, 0.7, 0.2), out)
    assert fields(out) == [0.0, 0.0, 1.0, 0.5]
    exact = Opinion(0.5, 0.25, 0.25, 0.5)
    exact.trust_discounting(trust=Opinion(1, 0, 0), out=out)
    assert fields(out) == [0.5, 0.25, 0.25, 0.5]


def test_trust_discounting_into_the_information_opinion_itself():
    info = Opinion(0.6, 0.2, 0.2, 0.3)
    expected = expected_discounting(info, 0.7)
    info.trust_discounting(Opinion(0.7, 0.2, 0.1), info)
    assert fields(info) == expected


@pytest.mark.parametrize(
    "args",
    [(None, "out"), ("trust", None), (0.9, "out"), ("trust", 0.5)],
    ids=["trust None", "out None", "trust float", "out float"],
)
def test_trust_discounting_refuses_non_opinions(args):
    trust, out = Opinion(0.9, 0.1, 0), raw_opinion(7.0, 7.0, 7.0, 7.0)
    names = {"trust": trust, "out": out}
    resolved = [names[a] if isinstance(a, str) else a for a in args]
    with pytest.raises(TypeError):
        Opinion(0.8, 0.2, 0).trust_discounting(*resolved)
    assert fields(out) == [7.0, 7.0, 7.0, 7.0]


# --------------------------------------------------------------------------
# uncertainty_product


def opinions_with_u(*us):
    return [raw_opinion(0.0, 0.0, u) for u in us]


def expected_product(us, skip):
    product = F(1)
    for i, u in enumerate(us):
        if i != skip:
            product = product * F(u)
    return float(product)


# Multiplied left to right these give 0.03992816060781479; grouped the other
# way, 0.03992816433310509.
ORDER_SENSITIVE = (0.2516244947910309, 0.4282146096229553, 0.3705654442310333)


@pytest.mark.parametrize("us", [(0.2, 0.4, 0.5), ORDER_SENSITIVE, (0.3,), (0.7, 0.0, 0.9), (1.5, -0.5, 2.0)],
                         ids=["0.2-0.4-0.5", "order sensitive", "single", "with zero", "unchecked"])
@pytest.mark.parametrize("index", [-(2**31), -5, -1, 0, 1, 2, 3, 7, 2**31 - 1])
def test_uncertainty_product(us, index):
    opinions = opinions_with_u(*us)
    result = uncertainty_product(opinions, index)
    assert type(result) is float
    # Any index outside the list excludes nothing.
    assert result == expected_product(us, index)
    assert [o.u for o in opinions] == [float(F(u)) for u in us]


def test_uncertainty_product_known_values():
    opinions = opinions_with_u(0.2, 0.4, 0.5)
    assert uncertainty_product(opinions, 1) == float(F(0.2) * F(0.5))
    for index in (-1, -5, 7):
        assert uncertainty_product(opinions, index) == float(F(0.2) * F(0.4) * F(0.5))
    assert uncertainty_product(opinions_with_u(*ORDER_SENSITIVE), -1) == 0.03992816060781479
    assert uncertainty_product(all_opinions=opinions, exception_index=0) == float(F(0.4) * F(0.5))


@pytest.mark.parametrize("index", [-1, 0, 5])
def test_uncertainty_product_of_empty_list_is_one(index):
    assert uncertainty_product([], index) == 1.0


@pytest.mark.parametrize(
    "index, excluded",
    [
        pytest.param(True, 1, id="True"),
        pytest.param(False, 0, id="False"),
        pytest.param(np.int64(2), 2, id="numpy int64"),
        pytest.param(np.int32(-1), None, id="numpy int32"),
    ],
)
def test_exception_index_conversion(index, excluded):
    us = (0.2, 0.4, 0.5)
    assert uncertainty_product(opinions_with_u(*us), index) == expected_product(us, excluded)


@pytest.mark.parametrize(
    "index",
    [None, 1.0, np.float64(1.0), 2**31, -(2**31) - 1, "x", [1]],
    ids=["None", "float", "numpy float", "above int32", "below int32", "str", "list"],
)
def test_exception_index_refused(index):
    with pytest.raises(TypeError):
        uncertainty_product(opinions_with_u(0.2, 0.4), index)


# --------------------------------------------------------------------------
# Sequence arguments (uncertainty_product and average_fusion)


class OpinionSequence(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]


class TaggedOpinion(Opinion):
    pass


SEQUENCE_CALLS = [
    pytest.param(lambda seq: uncertainty_product(seq, -1), id="uncertainty_product"),
    pytest.param(average_fusion, id="average_fusion"),
]


@pytest.mark.parametrize("call", SEQUENCE_CALLS)
@pytest.mark.parametrize("wrap", [list, tuple, OpinionSequence], ids=["list", "tuple", "other sequence"])
def test_sequence_kinds_accepted(call, wrap):
    items = [Opinion(0.6, 0.2, 0.2, 0.5), TaggedOpinion(0.2, 0.4, 0.4, 0.5)]
    expected = call(list(items))
    result = call(wrap(items))
    if isinstance(expected, Opinion):
        assert fields(result) == fields(expected)
    else:
        assert result == expected


@pytest.mark.parametrize("call", SEQUENCE_CALLS)
# The sequences are made in the test: module objects alive at interpreter exit count as leaked.
@pytest.mark.parametrize(
    "make",
    [
        lambda: None,
        lambda: "abc",
        lambda: b"abc",
        lambda: Opinion(0.5, 0.5, 0),
        lambda: [Opinion(0.5, 0.5, 0), None],
        lambda: [Opinion(0.5, 0.5, 0), 0.5],
        lambda: [Opinion(0.5, 0.5, 0), (0.5, 0.5, 0, 0)],
        lambda: [opix_cpp.BSL_SM_cpp()],
    ],
    ids=["None", "str", "bytes", "single opinion", "None item", "float item", "tuple item", "model item"],
)
def test_sequence_refused(call, make):
    with pytest.raises(TypeError):
        call(make())


# --------------------------------------------------------------------------
# average_fusion


def exclusive_product32(us, skip):
    product = F(1)
    for i, u in enumerate(us):
        if i != skip:
            product = product * u
    return product


def sum_of_exclusive_products32(opinions):
    us = [F(o.u) for o in opinions]
    total = F(0)
    for i in range(len(us)):
        total = total + exclusive_product32(us, i)
    return total


def fusion32(opinions):
    """Averaging fusion in float32; returns [b, d, u, a] as Python floats."""
    bs = [F(o.b) for o in opinions]
    us = [F(o.u) for o in opinions]
    n = len(opinions)
    weighted = total = F(0)
    for i in range(n):
        product = exclusive_product32(us, i)
        total = total + product
        weighted = weighted + product * bs[i]
    b = weighted / total
    u = (exclusive_product32(us, -1) * F(n)) / total
    d = abs((F(1) - b) - u)
    return [float(b), float(d), float(u), 0.0]


def fusion_reciprocal(opinions):
    """The same fusion through sums of reciprocals in double, which cannot
    underflow; a single dogmatic input takes all the weight."""
    D = np.float64
    dogmatic = [o for o in opinions if o.u == 0]
    if dogmatic:
        b, u = F(dogmatic[0].b), F(0)
    else:
        reciprocal_sum = belief_sum = D(0)
        for o in opinions:
            reciprocal_sum = reciprocal_sum + D(1) / D(o.u)
            belief_sum = belief_sum + D(o.b) / D(o.u)
        b = F(belief_sum / reciprocal_sum)
        u = F(D(len(opinions)) / reciprocal_sum)
    d = abs((F(1) - b) - u)
    return [float(b), float(d), float(u), 0.0]


def dogmatic_mean(opinions):
    """Two or more inputs with u = 0: the plain mean of their beliefs."""
    belief_sum = F(0)
    count = 0
    for o in opinions:
        if o.u == 0:
            belief_sum = belief_sum + F(o.b)
            count += 1
    b = belief_sum / F(count)
    u = F(0)
    d = abs((F(1) - b) - u)
    return [float(b), float(d), float(u), 0.0]


FUSION_CASES = [
    pytest.param([(0.6, 0.2, 0.2, 0.5)], id="single"),
    pytest.param([(0.6, 0.2, 0.2, 0.5), (0.2, 0.4, 0.4, 0.5)], id="two"),
    pytest.param([(0.1, 0.2, 0.7, 0.9), (0.3, 0.3, 0.4, 0.1), (0.8, 0.1, 0.1, 0.5)], id="three"),
    pytest.param([(0, 0, 1, 0.5), (0.7, 0.2, 0.1, 0.5)], id="with vacuous"),
    pytest.param([(0, 0, 1, 0.5), (0, 0, 1, 0.5)], id="all vacuous"),
    pytest.param([(0.25, 0.1, 0.65, 0.5)] * 5, id="identical"),
    # A single dogmatic opinion dominates all the others.
    pytest.param([(0.3, 0.6, 0.1, 0.5), (0.9, 0.1, 0.0, 0.5), (0.2, 0.4, 0.4, 0.5)], id="one dogmatic"),
    pytest.param([(0.9, 0.1, 0.0, 0.5), (0.1, 0.2, 0.7, 0.5)], id="one dogmatic first"),
]


@pytest.mark.parametrize("values", FUSION_CASES)
def test_average_fusion(values):
    opinions = [Opinion(*v) for v in values]
    before = [fields(o) for o in opinions]
    result = average_fusion(opinions)
    assert isinstance(result, Opinion)
    assert all(result is not o for o in opinions)
    # The fused base rate is left at 0 whatever the inputs' base rates.
    assert fields(result) == fusion32(opinions)
    assert [fields(o) for o in opinions] == before


def test_average_fusion_known_values():
    single = average_fusion([Opinion(0.6, 0.2, 0.2, 0.5)])
    assert fields(single) == [float(F(0.6)), float(F(0.19999997)), float(F(0.2)), 0.0]
    pair = average_fusion(all_opinions=[Opinion(0.6, 0.2, 0.2, 0.5), Opinion(0.2, 0.4, 0.4, 0.5)])
    assert fields(pair) == pytest.approx([0.4667, 0.2667, 0.2667, 0.0], abs=1e-4)
    dominated = average_fusion([Opinion(0.3, 0.6, 0.1), Opinion(0.9, 0.1, 0.0), Opinion(0.2, 0.4, 0.4)])
    assert fields(dominated) == pytest.approx([0.9, 0.1, 0.0, 0.0], abs=1e-6)
    assert dominated.u == 0.0


def test_average_fusion_same_object_twice():
    x = Opinion(0.6, 0.2, 0.2, 0.5)
    assert fields(average_fusion([x, x])) == fusion32([x, x])


DOGMATIC_CASES = [
    pytest.param([(0.9, 0.1, 0.0), (0.3, 0.7, 0.0)], id="two"),
    pytest.param([(0.7, 0.3, 0.0), (0.7, 0.3, 0.0)], id="two equal"),
    # Summed in list order, then divided by the count, all in float32; the
    # non-dogmatic opinion in between takes no part.
    pytest.param(
        [(0.327, 0.673, 0.0), (0.5, 0.1, 0.4), (0.989, 0.011, 0.0), (0.188, 0.812, 0.0)],
        id="three among others",
    ),
    pytest.param([(1, 0, 0), (0, 1, 0), (0.2, 0.2, 0.6)], id="extremes"),
    pytest.param([(0.4, 0.6, -0.0), (0.8, 0.2, 0.0)], id="negative zero counts"),
]


@pytest.mark.parametrize("values", DOGMATIC_CASES)
def test_average_fusion_of_several_dogmatic_opinions(values):
    opinions = [Opinion(*v, 0.5) for v in values]
    result = average_fusion(opinions)
    assert fields(result) == dogmatic_mean(opinions)


def test_average_fusion_dogmatic_mean_value():
    opinions = [Opinion(0.327, 0.673, 0), Opinion(0.5, 0.1, 0.4), Opinion(0.989, 0.011, 0), Opinion(0.188, 0.812, 0)]
    result = average_fusion(opinions)
    assert result.b == 0.5013332962989807
    assert result.u == 0.0
    assert result.a == 0.0


def test_average_fusion_of_empty_list():
    with pytest.raises(ValueError) as excinfo:
        average_fusion([])
    assert str(excinfo.value) == "average_fusion needs at least one opinion"


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([(2, 0, 0.5)], id="belief above 1"),
        pytest.param([(0.5, 0.0, 1.5), (0.5, 0.5, 0.5)], id="uncertainty above 1"),
        pytest.param([(float("nan"), 0.5, 0.5)], id="nan belief"),
        pytest.param([(0.5, 0.5, float("nan"))], id="nan uncertainty"),
        pytest.param([(1.5, 0, 0), (1.5, 0, 0)], id="dogmatic mean above 1"),
        pytest.param([(1.5, 0, 0.05)] * 40, id="many confident above 1"),
    ],
)
def test_average_fusion_result_is_validated(values):
    opinions = [raw_opinion(*v) for v in values]
    before = [repr(fields(o)) for o in opinions]
    with pytest.raises(ValueError) as excinfo:
        average_fusion(opinions)
    assert str(excinfo.value) == INVALID
    assert [repr(fields(o)) for o in opinions] == before


# Many confident inputs: the float32 products of their uncertainties underflow.


def spread_beliefs(n, low, high):
    return [float(F(low + (high - low) * i / (n - 1))) for i in range(n)]


@pytest.fixture
def forty_confident():
    """40 opinions with u = 0.05 and beliefs spread over [0.05, 0.9]."""
    return [bu_opinion(b, 0.05) for b in spread_beliefs(40, 0.05, 0.9)]


def test_many_confident_inputs_are_fused_through_reciprocals(forty_confident):
    assert sum_of_exclusive_products32(forty_confident) == 0
    result = average_fusion(forty_confident)
    assert not any(math.isnan(v) for v in fields(result))
    result.validate_opinions()
    assert fields(result) == fusion_reciprocal(forty_confident)
    # Equal uncertainties weigh every input alike: the mean belief, the
    # common uncertainty.
    assert result.b == pytest.approx(np.mean([o.b for o in forty_confident]), abs=1e-6)
    assert result.u == pytest.approx(0.05, abs=1e-6)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: [bu_opinion(b, 0.2) for b in spread_beliefs(60, 0.0, 0.75)], id="subnormal sum"),
        pytest.param(
            lambda: [bu_opinion(b, (0.04, 0.06, 0.1)[i % 3]) for i, b in enumerate(spread_beliefs(45, 0.1, 0.85))],
            id="mixed uncertainties",
        ),
        # One dogmatic input among them: its belief, with no uncertainty left.
        pytest.param(
            lambda: [bu_opinion(b, 0.05) for b in spread_beliefs(40, 0.05, 0.9)] + [Opinion(0.37, 0.63, 0)],
            id="one dogmatic",
        ),
        # So many that the products underflow in double as well.
        pytest.param(lambda: [bu_opinion(b, 0.02) for b in spread_beliefs(300, 0.1, 0.9)], id="double underflows"),
    ],
)
def test_underflowing_products_are_fused_through_reciprocals(make):
    opinions = make()
    total32 = sum_of_exclusive_products32(opinions)
    assert total32 == 0 or abs(total32) < TINY
    result = average_fusion(opinions)
    assert fields(result) == fusion_reciprocal(opinions)
    result.validate_opinions()


def test_many_alike_fuse_to_themselves():
    # Averaging fusion of equal opinions is that opinion, however many there are.
    result = average_fusion([Opinion(0.5, 0.2, 0.3)] * 10000)
    assert fields(result) == pytest.approx([0.5, 0.2, 0.3, 0.0], abs=1e-6)


def test_one_dogmatic_among_many_confident_keeps_its_belief():
    opinions = [bu_opinion(b, 0.05) for b in spread_beliefs(40, 0.05, 0.9)] + [Opinion(0.37, 0.63, 0)]
    result = average_fusion(opinions)
    assert result.b == pytest.approx(float(F(0.37)), abs=1e-7)
    assert result.u == 0.0


def test_small_but_normal_product_sum_stays_in_float32():
    # Each exclusive product is subnormal, but their sum is a normal float32:
    # the float32 arithmetic applies, with the precision it has there.
    opinions = [bu_opinion(b, 0.1) for b in spread_beliefs(40, 0.1, 0.9)]
    total32 = sum_of_exclusive_products32(opinions)
    assert total32 >= TINY
    expected = fusion32(opinions)
    assert expected != fusion_reciprocal(opinions)
    assert fields(average_fusion(opinions)) == expected


# --------------------------------------------------------------------------
# modify_trust

MCC_TRUST = (0.78431374, 0.19607842, 0.019607842, 0.0)  # derived from 0.8 with w = 2


def f64_plus_005(adjustment, belief=1.0):
    """The dogmatic widening: the sum is taken in double and rounded once,
    and never takes more than the trust's belief."""
    return min(F(np.float64(F(adjustment)) + 0.05), F(belief))


MODIFY_CASES = [
    # trust, offset, adjustment after clamping and widening
    pytest.param(MCC_TRUST, 0.0, F(0.0), id="no offset"),
    pytest.param(MCC_TRUST, 0.1, F(0.1), id="penalty"),
    pytest.param(MCC_TRUST, -0.1, F(-0.1), id="bonus"),
    pytest.param(MCC_TRUST, 0.9, F(0.78431374), id="penalty clamped to b"),
    pytest.param(MCC_TRUST, -0.5, -F(0.19607842), id="bonus clamped to -d"),
    pytest.param(MCC_TRUST, 0.78431374, F(0.78431374), id="penalty equal to b"),
    pytest.param((1, 0, 0, 0), 0.0, f64_plus_005(0.0), id="dogmatic full trust"),
    pytest.param((0, 1, 0, 0), 0.0, F(0.0), id="dogmatic distrust keeps belief 0"),
    pytest.param((0.6, 0.4, 0, 0), 0.7, F(0.6), id="dogmatic, widened after clamp, back to b"),
    pytest.param((0.03, 0.97, 0, 0), 0.0, F(0.03), id="dogmatic, belief below the widening"),
    pytest.param((0.06, 0.94, 0, 0), 0.0, f64_plus_005(0.0, 0.06), id="dogmatic, belief just above it"),
    pytest.param((0.6, 0.4, 0, 0), -0.9, f64_plus_005(-0.4), id="dogmatic, bonus clamped then widened"),
    # Here adding 0.05 in float32 would give 0.08300000429153442.
    pytest.param((0.6, 0.4, 0, 0), 0.033, F(0.08299999684095383), id="dogmatic, widened in double"),
    pytest.param((0.6, 0.4, -0.0, 0), 0.1, f64_plus_005(0.1), id="negative zero u is dogmatic"),
    pytest.param((0.6, 0.4, 1e-45, 0), 0.1, F(0.1), id="tiny u is not dogmatic"),
    # Nothing is validated.
    pytest.param((2.0, 0.5, 0.5, 3.0), 1.0, F(1.0), id="unchecked trust"),
]


@pytest.mark.parametrize("trust, offset, adjustment", MODIFY_CASES)
def test_modify_trust(trust, offset, adjustment):
    trust = raw_opinion(*trust)
    before = fields(trust)
    out = raw_opinion(0.11, 0.22, 0.33, 0.44)
    assert modify_trust(trust, offset, out) is None
    # Only b and d are written.
    assert fields(out) == [
        float(F(trust.b) - adjustment),
        float(F(trust.d) + adjustment),
        float(F(0.33)),
        float(F(0.44)),
    ]
    assert fields(trust) == before


def test_modify_trust_known_values():
    trust, out = Opinion(*MCC_TRUST), Opinion()
    modify_trust(trust, 0.1, out)
    assert (out.b, out.d) == (float(F(0.6843137)), float(F(0.2960784)))
    modify_trust(trust, 0.9, out)
    assert (out.b, out.d) == (0.0, float(F(0.98039216)))
    modify_trust(trust, -0.5, out)
    assert (out.b, out.d) == (float(F(0.98039216)), 0.0)
    modify_trust(Opinion(1, 0, 0), 0, out)
    assert (out.b, out.d) == (float(F(0.95)), float(F(0.05)))
    # A dogmatic trust gives up 0.05 of belief, or what it has when that is less.
    modify_trust(Opinion(0, 1, 0), 0, out)
    assert (out.b, out.d) == (0.0, 1.0)
    modify_trust(trust=Opinion(0.6, 0.4, 0), offset=0.7, out=out)
    assert (out.b, out.d) == (0.0, 1.0)


@pytest.mark.parametrize("offset", [0.1, 0.9, -0.5])
def test_modify_trust_in_place(offset):
    # The trust is taken by value, so it may also be the output.
    separate = Opinion()
    modify_trust(Opinion(*MCC_TRUST), offset, separate)
    trust = Opinion(*MCC_TRUST)
    modify_trust(trust, offset, trust)
    assert (trust.b, trust.d) == (separate.b, separate.d)
    assert (trust.u, trust.a) == (float(F(MCC_TRUST[2])), 0.0)


@pytest.mark.parametrize(
    "offset, expected",
    [(1, F(1)), (True, F(1)), (np.float64(0.1), F(0.1)), (np.float32(0.3), F(0.3)), (np.int32(0), F(0))],
    ids=["int", "bool", "numpy float64", "numpy float32", "numpy int32"],
)
def test_modify_trust_offset_conversion(offset, expected):
    out = Opinion()
    modify_trust(Opinion(0.5, 0.25, 0.25), offset, out)
    adjustment = min(expected, F(0.5))
    assert (out.b, out.d) == (float(F(0.5) - adjustment), float(F(0.25) + adjustment))


@pytest.mark.parametrize(
    "args",
    [
        (None, 0.1, "out"),
        ("trust", None, "out"),
        ("trust", "0.1", "out"),
        ("trust", 0.1, None),
        ((0.5, 0.25, 0.25), 0.1, "out"),
    ],
    ids=["trust None", "offset None", "offset str", "out None", "trust tuple"],
)
def test_modify_trust_refused_arguments(args):
    trust, out = Opinion(0.5, 0.25, 0.25), raw_opinion(7.0, 7.0, 7.0, 7.0)
    names = {"trust": trust, "out": out}
    resolved = [names[a] if isinstance(a, str) and a in names else a for a in args]
    with pytest.raises(TypeError):
        modify_trust(*resolved)
    assert fields(out) == [7.0, 7.0, 7.0, 7.0]

"""The Opinion value type as Python sees it, and the module's own surface.

Every number crosses into the module as a float32; expectations are built
with numpy.float32 in the same order of operations as the module and compared
exactly.
"""

import math
import weakref

import numpy as np
import pytest

import opix_cpp
from opix_cpp import Opinion

F = np.float32
INVALID = "b, d, u, a must be in range [0;1] and b+d+u=1"
THIRD = float(F(1.0 / 3.0))


def f32(value):
    """The Python float that a float32 field reads back as after storing value."""
    return float(F(value))


def fields(opinion):
    return [opinion.b, opinion.d, opinion.u, opinion.a]


def raw_opinion(b, d, u, a):
    """An opinion holding arbitrary values: field writes are never checked."""
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = b, d, u, a
    return opinion


# --------------------------------------------------------------------------
# Module surface


def test_module_attributes_in_registration_order():
    names = [name for name in vars(opix_cpp) if not name.startswith("__")]
    assert names == [
        "OPIX_cpp",
        "BSL_SM_cpp",
        "average_fusion",
        "modify_trust",
        "uncertainty_product",
        "Opinion",
    ]
    assert opix_cpp.__doc__ is None
    assert not hasattr(opix_cpp, "__version__")


def test_opinion_members_in_registration_order():
    own = [n for n in vars(Opinion) if not n.startswith("__") or n in ("__init__", "__str__")]
    assert own == [
        "__init__",
        "__str__",
        "validate_opinions",
        "set_parameters",
        "calculate_conflict",
        "trust_discounting",
        "projected_probability",
        "print_opinion",
        "b",
        "d",
        "u",
        "a",
    ]


@pytest.mark.parametrize(
    "obj, signature",
    [
        (
            Opinion.__init__,
            "__init__(self) -> None\n__init__(self, b: float, d: float, u: float, a: float = 0) -> None",
        ),
        (Opinion.__str__, "__str__(self) -> str"),
        (Opinion.validate_opinions, "validate_opinions(self) -> None"),
        (Opinion.set_parameters, "set_parameters(self, b: float, d: float, u: float, a: float = 0) -> None"),
        (Opinion.calculate_conflict, "calculate_conflict(self, reference: opix_cpp.Opinion) -> float"),
        (
            Opinion.trust_discounting,
            "trust_discounting(self, trust: opix_cpp.Opinion, out: opix_cpp.Opinion) -> None",
        ),
        (Opinion.projected_probability, "projected_probability(self) -> float"),
        (Opinion.print_opinion, "print_opinion(self) -> None"),
        (
            opix_cpp.average_fusion,
            "average_fusion(all_opinions: collections.abc.Sequence[opix_cpp.Opinion]) -> opix_cpp.Opinion",
        ),
        (
            opix_cpp.modify_trust,
            "modify_trust(trust: opix_cpp.Opinion, offset: float, out: opix_cpp.Opinion) -> None",
        ),
        (
            opix_cpp.uncertainty_product,
            "uncertainty_product(all_opinions: collections.abc.Sequence[opix_cpp.Opinion], "
            "exception_index: int) -> float",
        ),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_rendered_signatures_carry_no_docstring(obj, signature):
    # The rendered signature is all there is: no member carries a docstring.
    assert obj.__doc__ == signature


def test_opinion_has_no_special_methods_of_its_own():
    assert Opinion.__doc__ is None
    for name in ("__repr__", "__eq__", "__ne__", "__hash__", "__reduce__", "__reduce_ex__",
                 "__getstate__", "__setstate__", "__copy__", "__deepcopy__", "__dict__", "__weakref__"):
        assert name not in vars(Opinion), name
    x, y = Opinion(0.5, 0.5, 0), Opinion(0.5, 0.5, 0)
    # Python's object defaults: identity comparison and the generic repr.
    assert x != y and x == x
    assert repr(x).startswith("<opix_cpp.Opinion object at ")


def test_unknown_attributes_are_refused():
    opinion = Opinion(0.5, 0.25, 0.25, 0.5)
    with pytest.raises(AttributeError):
        opinion.c = 0.5
    with pytest.raises(AttributeError):
        opinion.B = 0.5
    with pytest.raises(AttributeError):
        opinion.belief  # noqa: B018
    assert fields(opinion) == [0.5, 0.25, 0.25, 0.5]


def test_no_weak_references():
    with pytest.raises(TypeError):
        weakref.ref(Opinion())


def test_python_subclass_is_an_opinion():
    class Tagged(Opinion):
        pass

    tagged = Tagged(0.5, 0.25, 0.25, 0.5)
    tagged.tag = "x"  # the subclass has its own instance dictionary
    assert fields(tagged) == [0.5, 0.25, 0.25, 0.5]
    # Accepted wherever an Opinion is expected.
    assert Opinion(0.5, 0.25, 0.25, 0.5).calculate_conflict(tagged) == 0.0
    with pytest.raises(ValueError):
        Tagged(2, 0, 0)


# --------------------------------------------------------------------------
# Construction and validation


def test_default_opinion_is_all_zero_and_invalid():
    opinion = Opinion()
    assert fields(opinion) == [0.0, 0.0, 0.0, 0.0]
    assert str(opinion) == "b = 0, d = 0, u = 0, a = 0"
    with pytest.raises(ValueError) as excinfo:
        opinion.validate_opinions()
    assert str(excinfo.value) == INVALID
    assert fields(opinion) == [0.0, 0.0, 0.0, 0.0]


VALID = [
    pytest.param((0.5, 0.5, 0), id="dogmatic, base rate defaults to 0"),
    pytest.param((0.5, 0.5, 0.000001), id="u rounds just below 1e-6"),
    pytest.param((0.1, 0.2, 0.7), id="0.1-0.2-0.7"),
    pytest.param((0.3, 0.3, 0.4, 0.25), id="0.3-0.3-0.4"),
    pytest.param((THIRD, THIRD, THIRD), id="thirds"),
    pytest.param((-0.0, 1, 0), id="negative zero"),
    pytest.param((1, 0, 0, 1), id="upper bounds"),
    pytest.param((0, 0, 1, 0), id="vacuous"),
    # |((1 - b) - d) - u| in float32 is 9.76e-7, while the same sum taken in
    # double (or as 1 - (b + d + u)) exceeds 1e-6.
    pytest.param((0.43744274973869324, 0.4798734486103058, 0.08268279582262039), id="float32 deviation passes"),
]

INVALID_VALUES = [
    pytest.param((0, 0, 0), id="sum 0"),
    pytest.param((0.5, 0.5, 0.000002), id="sum off by 2e-6"),
    pytest.param((0.5, 0.499999, 0), id="sum off by 1e-6 after rounding"),
    pytest.param((0.3, 0.3, 0.4, 1.5), id="a above 1"),
    pytest.param((0.3, 0.3, 0.4, -0.1), id="a below 0"),
    pytest.param((1.0000001, 0, 0), id="b above 1 within sum tolerance"),
    pytest.param((-1e-7, 1, 0), id="b below 0 within sum tolerance"),
    pytest.param((1, 1, -1), id="u negative, exact sum"),
    pytest.param((0.6, -0.2, 0.6), id="d negative"),
    pytest.param((float("inf"), 0, 0), id="infinite b"),
    pytest.param((0.5, 0.5, 0, float("-inf")), id="infinite a"),
    # |((1 - b) - d) - u| in float32 is 1.013e-6, while the same sum taken in
    # double (or as 1 - (b + d + u)) stays within 1e-6.
    pytest.param((0.43640074133872986, 0.019848596304655075, 0.5437516570091248), id="float32 deviation fails"),
]

NAN = float("nan")
NAN_VALUES = [
    pytest.param((NAN, 0.5, 0.5, 0), id="b"),
    pytest.param((0.5, NAN, 0.5, 0), id="d"),
    pytest.param((0.5, 0.5, NAN, 0), id="u"),
    # The sum is exact here; only the range test can catch it.
    pytest.param((0.5, 0.5, 0, NAN), id="a"),
]


@pytest.mark.parametrize("values", VALID)
def test_valid_values_construct(values):
    opinion = Opinion(*values)
    expected = [f32(v) for v in values] + [0.0] * (4 - len(values))
    assert fields(opinion) == expected
    opinion.validate_opinions()


@pytest.mark.parametrize("values", INVALID_VALUES + NAN_VALUES)
def test_invalid_values_refused_by_constructor(values):
    with pytest.raises(ValueError) as excinfo:
        Opinion(*values)
    assert str(excinfo.value) == INVALID


@pytest.mark.parametrize("values", INVALID_VALUES + NAN_VALUES)
def test_invalid_values_refused_by_validation(values):
    opinion = raw_opinion(*values, *[0] * (4 - len(values)))
    before = fields(opinion)
    with pytest.raises(ValueError) as excinfo:
        opinion.validate_opinions()
    assert str(excinfo.value) == INVALID
    # Validation only looks.
    assert [repr(v) for v in fields(opinion)] == [repr(v) for v in before]


def test_constructor_keywords_and_arity():
    assert fields(Opinion(u=0.25, b=0.5, d=0.25)) == [0.5, 0.25, 0.25, 0.0]
    assert fields(Opinion(0.5, 0.25, u=0.25, a=0.75)) == [0.5, 0.25, 0.25, 0.75]
    for args, kwargs in [((0.5, 0.5), {}), ((0.1, 0.2, 0.3, 0.4, 0.5), {}), ((), {"b": 1.0}),
                         ((0.5, 0.5, 0), {"c": 0})]:
        with pytest.raises(TypeError):
            Opinion(*args, **kwargs)


def test_set_parameters_replaces_all_four_fields():
    opinion = Opinion(0.1, 0.2, 0.7, 0.9)
    opinion.set_parameters(0.3, 0.3, 0.4)
    # The base rate is not kept: it defaults to 0.
    assert fields(opinion) == [f32(0.3), f32(0.3), f32(0.4), 0.0]
    opinion.set_parameters(b=0.5, d=0.25, u=0.25, a=0.75)
    assert fields(opinion) == [0.5, 0.25, 0.25, 0.75]


@pytest.mark.parametrize(
    "values",
    [(2, 0, 0, 0), (0.5, 0.5, 0, 1.5), (0.5, 0.5, 0.5, 0.5), (0.5, 0.5, 0, NAN), (-0.5, 1, 0.5, 0)],
    ids=["b=2", "a=1.5", "sum 1.5", "a nan", "b negative"],
)
def test_set_parameters_keeps_refused_values(values):
    opinion = Opinion(0.1, 0.2, 0.7, 0.9)
    with pytest.raises(ValueError) as excinfo:
        opinion.set_parameters(*values)
    assert str(excinfo.value) == INVALID
    assert [repr(v) for v in fields(opinion)] == [repr(f32(v)) for v in values]


def test_set_parameters_refused_argument_changes_nothing():
    opinion = Opinion(0.1, 0.2, 0.7, 0.9)
    before = fields(opinion)
    for args in [(0.5, None, 0.5), (0.5, 0.5, 0, None), ("0.5", 0.5, 0), (0.5, 0.5)]:
        with pytest.raises(TypeError):
            opinion.set_parameters(*args)
        assert fields(opinion) == before


def test_field_writes_are_not_checked():
    opinion = Opinion(0.5, 0.5, 0)
    opinion.b = 5
    opinion.a = -3
    assert fields(opinion) == [5.0, 0.5, 0.0, -3.0]
    with pytest.raises(ValueError) as excinfo:
        opinion.validate_opinions()
    assert str(excinfo.value) == INVALID
    opinion.b, opinion.a = 0.5, 0.5
    opinion.validate_opinions()


# --------------------------------------------------------------------------
# Conversions at the boundary


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param(0.15, 0.15000000596046448, id="rounded to float32"),
        pytest.param(0.5, 0.5, id="exact float"),
        pytest.param(-2.5, -2.5, id="negative"),
        pytest.param(1.0000001, 1.0000001192092896, id="just above 1"),
        pytest.param(1e-45, 1.401298464324817e-45, id="float32 subnormal"),
        pytest.param(float("inf"), math.inf, id="inf"),
        pytest.param(1, 1.0, id="int"),
        pytest.param(16777217, 16777216.0, id="int rounded to float32"),
        pytest.param(True, 1.0, id="True"),
        pytest.param(False, 0.0, id="False"),
        pytest.param(np.float64(0.1), f32(0.1), id="numpy float64"),
        pytest.param(np.float32(0.1), f32(0.1), id="numpy float32"),
        pytest.param(np.int64(3), 3.0, id="numpy int64"),
    ],
)
@pytest.mark.parametrize("field", ["b", "d", "u", "a"])
def test_field_accepts_numbers_as_float32(field, value, expected):
    opinion = Opinion()
    setattr(opinion, field, value)
    assert getattr(opinion, field) == expected
    assert type(getattr(opinion, field)) is float


def test_field_keeps_nan():
    opinion = Opinion()
    opinion.u = float("nan")
    assert math.isnan(opinion.u)


@pytest.mark.parametrize(
    "value",
    [None, "0.5", b"0.5", [0.5], 1 + 0j, 10**400],
    ids=["None", "str", "bytes", "list", "complex", "int beyond double"],
)
@pytest.mark.parametrize("field", ["b", "d", "u", "a"])
def test_field_refuses_non_numbers(field, value):
    opinion = Opinion(0.5, 0.25, 0.25, 0.5)
    with pytest.raises(TypeError):
        setattr(opinion, field, value)
    assert fields(opinion) == [0.5, 0.25, 0.25, 0.5]


def test_constructor_converts_numbers():
    assert fields(Opinion(1, 0, 0)) == [1.0, 0.0, 0.0, 0.0]
    assert fields(Opinion(True, False, False, True)) == [1.0, 0.0, 0.0, 1.0]
    opinion = Opinion(np.float32(0.25), np.float64(0.75), np.int64(0), np.float16(0.5))
    assert fields(opinion) == [0.25, 0.75, 0.0, 0.5]


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("bad", [None, "0.5"], ids=["None", "str"])
def test_constructor_refuses_non_numbers(position, bad):
    args = [0.5, 0.25, 0.25, 0.5]
    args[position] = bad
    with pytest.raises(TypeError):
        Opinion(*args)


# --------------------------------------------------------------------------
# Projected probability


@pytest.mark.parametrize(
    "values",
    [
        (0.2, 0.3, 0.5, 0.4),
        (0.7, 0.2, 0.1, 0.5),
        (0, 0, 1, 0.3),
        (0.3, 0.7, 0, 0.9),
        (THIRD, THIRD, THIRD, THIRD),
        # (a * u) + b rounded after the product differs from the exact sum
        # rounded once.
        (0.679, 0.042, 0.279, 0.227),
        # Not checked, so out-of-range values project too.
        (2, 0, 0.5, 1),
    ],
)
def test_projected_probability(values):
    b, d, u, a = values
    opinion = raw_opinion(*values)
    expected = F(a) * F(u) + F(b)
    result = opinion.projected_probability()
    assert type(result) is float
    assert result == float(expected)


def test_projected_probability_known_values():
    assert Opinion(0.2, 0.3, 0.5, 0.4).projected_probability() == 0.4000000059604645
    # With u = 0 the base rate does not matter.
    assert Opinion(0.3, 0.7, 0, 0.9).projected_probability() == f32(0.3)
    assert Opinion(0.679, 0.042, 0.279, 0.227).projected_probability() == 0.7423330545425415


# --------------------------------------------------------------------------
# Text forms

TEXT_CASES = [
    pytest.param((0.7, 0.2, 0.1, 0.5), "b = 0.7, d = 0.2, u = 0.1, a = 0.5", id="ordinary"),
    pytest.param((0, 0, 0, 0), "b = 0, d = 0, u = 0, a = 0", id="zero"),
    pytest.param((THIRD, 1e-7, 123456789, -0.0), "b = 0.333333, d = 1e-07, u = 1.23457e+08, a = -0", id="general"),
    pytest.param((5, 1e6, 100000, 0.0001), "b = 5, d = 1e+06, u = 100000, a = 0.0001", id="exponent limits"),
    pytest.param(
        (float("inf"), float("-inf"), float("nan"), 2.5e-05), "b = inf, d = -inf, u = nan, a = 2.5e-05", id="special"
    ),
]


@pytest.mark.parametrize("values, text", TEXT_CASES)
def test_str(values, text):
    assert str(raw_opinion(*values)) == text


@pytest.mark.parametrize("values, text", TEXT_CASES)
def test_print_opinion_writes_to_c_stdout(values, text, c_stdout, capsys):
    opinion = raw_opinion(*values)
    with c_stdout() as out:
        result = opinion.print_opinion()
    assert result is None
    assert out.data == (text + "\n").encode()
    # Written by C's stdio, not through Python's sys.stdout.
    assert capsys.readouterr().out == ""


def test_print_opinion_lines_follow_each_other(c_stdout):
    with c_stdout() as out:
        Opinion(0.7, 0.2, 0.1, 0.5).print_opinion()
        Opinion().print_opinion()
    assert out.text == "b = 0.7, d = 0.2, u = 0.1, a = 0.5\nb = 0, d = 0, u = 0, a = 0\n"

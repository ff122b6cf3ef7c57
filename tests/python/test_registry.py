"""The combiner OPIX_cpp as Python sees it: constructors, text form,
configuration properties, the model registry and the lifetime of the models
it holds."""

import collections
import collections.abc
import gc
import re
import subprocess
import sys
import textwrap
import types
import weakref

import numpy as np
import pytest

from opix_cpp import BSL_SM_cpp, Opinion, OPIX_cpp

F = np.float32
TRACES = ["slm_dist_to_avg", "slm_uncertainty", "slm_penalties", "slm_weights"]
FLOAT_PROPERTIES = ["m", "r", "conflict_threshold"]
SWITCHES = ["multi_flow", "compare_to_true_labels", "enable_debugging"]


class WeakModel(BSL_SM_cpp):
    """Python subclass: unlike the bound class it can be weakly referenced and
    carry attributes of its own."""


def text(conflict_threshold="0.15", m="0.5", r="1", speed="0.5", mode="prior", count=0):
    return (
        f"OPIX classifier: conflict_threshold={conflict_threshold}, m={m}, r={r}, "
        f'trust_restore_speed={speed}, base_rate_choice:"{mode}", nb_of_classifiers = {count}'
    )


def model_count(combiner):
    """Number of models the combiner evaluates; Python sees it only in str()."""
    return int(re.search(r"nb_of_classifiers = (\d+)$", str(combiner)).group(1))


def make_model(name, cls=BSL_SM_cpp, mcc=0.8):
    model = cls()
    model.name = name
    model.trust_from_mcc(mcc)
    return model


@pytest.fixture
def combiner():
    return OPIX_cpp()


@pytest.fixture
def abc_registry(combiner):
    """A combiner with the models A, B and C registered in that order."""
    models = {name: make_model(name) for name in "ABC"}
    for model in models.values():
        combiner.add_model(model)
    return combiner, models


# --------------------------------------------------------------------------
# constructors and text form


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        # Without arguments the no-argument constructor runs: r is 5, not 1.
        ((), {}, text(r="5")),
        # Any argument selects the second constructor, with r defaulting to 1.
        ((0.15,), {}, text()),
        ((), {"r": 1.0}, text()),
        ((), {"base_rate_choice": 1}, text(mode="trust")),
        ((0.2, 0.7, 3.0, 0.25, 1), {}, text("0.2", "0.7", "3", "0.25", "trust")),
        (
            (),
            dict(conflict_threshold=1, m=2, r=3, trust_restore_speed=4, base_rate_choice=0),
            text("1", "2", "3", "4"),
        ),
        # Values are stored unchecked and printed in the general format.
        ((-1e-07, 123456789.0, 0.0, 2.5), {}, text("-1e-07", "1.23457e+08", "0", "2.5")),
        ((0.1,), {"m": 1e-30}, text("0.1", "1e-30")),
    ],
)
def test_constructor_overloads_and_text(args, kwargs, expected):
    assert str(OPIX_cpp(*args, **kwargs)) == expected


def test_default_constructors_store_float32_values():
    plain = OPIX_cpp()
    assert plain.conflict_threshold == 0.15000000596046448
    assert (plain.m, plain.r, plain.base_rate_choice) == (0.5, 5.0, 0)
    given = OPIX_cpp(m=0.5)
    assert (given.conflict_threshold, given.m, given.r, given.base_rate_choice) == (
        0.15000000596046448,
        0.5,
        1.0,
        0,
    )


def test_new_combiner_state(combiner):
    for switch in SWITCHES:
        assert getattr(combiner, switch) is False
    assert combiner.id_list is None and combiner.true_labels is None
    assert combiner.slmodels_dict == {}
    for trace in TRACES:
        assert getattr(combiner, trace) == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (("0.1",), {}),
        ((), {"base_rate_choice": 1.0}),
        ((), {"base_rate_choice": 2**31}),
        ((0.1, 0.5, 1.0, 0.5, 0, 7), {}),
        ((), {"threshold": 0.1}),
        ((), {"trust_restore_speed": None}),
    ],
)
def test_constructor_refuses_arguments(args, kwargs):
    with pytest.raises(TypeError):
        OPIX_cpp(*args, **kwargs)


@pytest.mark.parametrize("mode", [2, -1, 2147483647, -2147483648])
def test_text_refuses_unknown_mode(combiner, mode):
    combiner.base_rate_choice = mode  # accepted by the property
    with pytest.raises(RuntimeError) as error:
        str(combiner)
    assert str(error.value) == f'Unrecognized operation mode "{mode}"'
    combiner.base_rate_choice = 1
    assert str(combiner) == text(r="5", mode="trust")


# --------------------------------------------------------------------------
# configuration properties


@pytest.mark.parametrize("prop", FLOAT_PROPERTIES)
@pytest.mark.parametrize(
    "value, expected",
    [
        (0.15, 0.15000000596046448),
        (2, 2.0),
        (True, 1.0),
        (np.float64(0.1), float(F(0.1))),
        (np.int64(-3), -3.0),
        (float("inf"), float("inf")),
    ],
)
def test_float_properties_store_float32(combiner, prop, value, expected):
    setattr(combiner, prop, value)
    assert getattr(combiner, prop) == expected


@pytest.mark.parametrize("prop", FLOAT_PROPERTIES)
@pytest.mark.parametrize("value", [None, "0.5", b"0.5", [0.5]])
def test_float_properties_refuse_non_numbers(combiner, prop, value):
    setattr(combiner, prop, 0.25)
    with pytest.raises(TypeError):
        setattr(combiner, prop, value)
    assert getattr(combiner, prop) == 0.25


@pytest.mark.parametrize("switch", SWITCHES)
def test_switches_take_only_true_and_false(combiner, switch):
    setattr(combiner, switch, True)
    assert getattr(combiner, switch) is True
    for refused in (0, 1, np.bool_(False), None, "False"):
        with pytest.raises(TypeError):
            setattr(combiner, switch, refused)
        assert getattr(combiner, switch) is True
    setattr(combiner, switch, False)
    assert getattr(combiner, switch) is False


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1),
        (-2147483648, -2147483648),
        (2147483647, 2147483647),
        (True, 1),
        (np.int64(1), 1),
    ],
    ids=["int", "min", "max", "bool", "numpy-int64"],
)
def test_base_rate_choice_accepts_int_like(combiner, value, expected):
    combiner.base_rate_choice = value
    assert combiner.base_rate_choice == expected


def test_str_of_digits_follows_the_binding_layers_int_conversion(combiner):
    # nanobind before 3.0 converts with int(), which reads a str of digits;
    # from 3.0 on it only takes objects with __index__.
    nanobind = pytest.importorskip("nanobind")
    if int(nanobind.__version__.split(".")[0]) < 3:
        combiner.base_rate_choice = "1"
        assert combiner.base_rate_choice == 1
    else:
        with pytest.raises(TypeError):
            combiner.base_rate_choice = "1"


@pytest.mark.parametrize("value", [2147483648, -2147483649, 1.0, np.float64(1.0), None, "x"])
def test_base_rate_choice_refuses(combiner, value):
    combiner.base_rate_choice = 1
    with pytest.raises(TypeError):
        combiner.base_rate_choice = value
    assert combiner.base_rate_choice == 1


def test_trust_restore_speed_has_no_property():
    combiner = OPIX_cpp(trust_restore_speed=0.25)
    with pytest.raises(AttributeError):
        combiner.trust_restore_speed = 0.75
    with pytest.raises(AttributeError):
        _ = combiner.trust_restore_speed
    assert "trust_restore_speed=0.25" in str(combiner)


@pytest.mark.parametrize("attribute", ["nb_of_classifiers", "models", "iteration", "anything"])
def test_unregistered_attributes_cannot_be_assigned(combiner, attribute):
    with pytest.raises(AttributeError):
        setattr(combiner, attribute, 1)


# --------------------------------------------------------------------------
# array properties


ARRAYS = {"id_list": np.int64, "true_labels": np.bool_}


@pytest.mark.parametrize("prop", ARRAYS)
def test_array_property_is_the_assigned_array_and_keeps_it_alive(combiner, prop):
    array = np.array([1, 0, 1], dtype=ARRAYS[prop])
    setattr(combiner, prop, array)
    assert getattr(combiner, prop) is array

    ref = weakref.ref(array)
    del array
    gc.collect()
    assert ref() is not None
    assert getattr(combiner, prop).tolist() == np.array([1, 0, 1], dtype=ARRAYS[prop]).tolist()

    setattr(combiner, prop, np.zeros(0, dtype=ARRAYS[prop]))
    gc.collect()
    assert ref() is None
    assert getattr(combiner, prop).shape == (0,)


@pytest.mark.parametrize(
    "prop, source, expected",
    [
        ("id_list", np.array([7, -1, 3], dtype=np.int32), [7, -1, 3]),
        ("id_list", np.array([1, 255], dtype=np.uint8), [1, 255]),
        ("id_list", np.array([2.0, 5.0]), [2, 5]),
        ("id_list", np.arange(6, dtype=np.int64)[::2], [0, 2, 4]),
        ("true_labels", np.array([0, 2, -1], dtype=np.int64), [False, True, True]),
        ("true_labels", np.array([1, 0], dtype=np.uint8), [True, False]),
        ("true_labels", np.array([0.0, 0.5]), [False, True]),
        ("true_labels", np.array([True, False, True, False])[::2], [True, True]),
    ],
)
def test_array_property_converts_other_arrays(combiner, prop, source, expected):
    setattr(combiner, prop, source)
    array = getattr(combiner, prop)
    assert array is not source
    assert array.dtype == ARRAYS[prop] and array.flags.c_contiguous
    assert array.tolist() == expected
    assert getattr(combiner, prop) is array


@pytest.mark.parametrize("prop", ARRAYS)
@pytest.mark.parametrize(
    "value",
    [None, [1, 0], np.zeros((2, 2)), np.zeros(()), "10"],
    ids=["None", "list", "2d", "0d", "str"],
)
def test_array_property_refuses_non_vectors(combiner, prop, value):
    array = np.zeros(2, dtype=ARRAYS[prop])
    setattr(combiner, prop, array)
    with pytest.raises(TypeError):
        setattr(combiner, prop, value)
    assert getattr(combiner, prop) is array


# --------------------------------------------------------------------------
# traces


@pytest.mark.parametrize("trace", TRACES)
def test_trace_is_copied_on_assignment_and_every_read(combiner, trace):
    source = [[0.1, 2], [], [3]]
    setattr(combiner, trace, source)
    expected = [[float(F(0.1)), 2.0], [], [3.0]]
    source[0][0] = 9.0
    source.append([1.0])
    assert getattr(combiner, trace) == expected

    first, second = getattr(combiner, trace), getattr(combiner, trace)
    assert first is not second and first[0] is not second[0]
    first[0].append(4.0)
    first.append([5.0])
    assert getattr(combiner, trace) == expected


@pytest.mark.parametrize("trace", TRACES)
@pytest.mark.parametrize(
    "value, expected",
    [
        (((1, 2.5),), [[1.0, 2.5]]),
        ([np.array([0.5, 1.5])], [[0.5, 1.5]]),
        ([range(3)], [[0.0, 1.0, 2.0]]),
        ([], []),
    ],
)
def test_trace_accepts_any_sequence_of_sequences(combiner, trace, value, expected):
    setattr(combiner, trace, value)
    assert getattr(combiner, trace) == expected


@pytest.mark.parametrize("trace", TRACES)
@pytest.mark.parametrize("value", [None, [1.0, 2.0], ["ab"], [[None]], [["x"]], "abc"])
def test_trace_refuses_other_values(combiner, trace, value):
    setattr(combiner, trace, [[1.0]])
    with pytest.raises(TypeError):
        setattr(combiner, trace, value)
    assert getattr(combiner, trace) == [[1.0]]


# --------------------------------------------------------------------------
# add_model


def test_add_model_registers_the_model_objects(abc_registry):
    combiner, models = abc_registry
    registered = combiner.slmodels_dict
    assert registered.keys() == models.keys()
    assert all(registered[name] is models[name] for name in models)
    assert model_count(combiner) == 3
    assert str(combiner) == text(r="5", count=3)


def test_add_model_accepts_keyword_and_subclass(combiner):
    model = make_model("sub", cls=WeakModel)
    model.extra = "kept"
    combiner.add_model(model=model)
    registered = combiner.slmodels_dict["sub"]
    assert registered is model and registered.extra == "kept"


@pytest.mark.parametrize("name", ["A", "", "mødel α"])
def test_add_model_refuses_registered_name(combiner, name):
    first = make_model(name)
    combiner.add_model(first)
    with pytest.raises(RuntimeError) as error:
        combiner.add_model(make_model(name))
    assert str(error.value) == f"The model with name {name} already exists!"
    assert model_count(combiner) == 1
    assert combiner.slmodels_dict == {name: first}


def test_names_are_case_sensitive(combiner):
    for name in ("a", "A", "a "):
        combiner.add_model(make_model(name))
    assert model_count(combiner) == 3


# The values are made in the test: module objects alive at interpreter exit count as leaked.
@pytest.mark.parametrize("make", [lambda: None, lambda: "A", Opinion, OPIX_cpp], ids=["None", "str", "Opinion", "OPIX"])
def test_add_model_refuses_non_models(combiner, make):
    with pytest.raises(TypeError):
        combiner.add_model(make())
    assert model_count(combiner) == 0 and combiner.slmodels_dict == {}


def test_same_model_in_two_combiners(combiner):
    model = make_model("shared")
    other = OPIX_cpp()
    combiner.add_model(model)
    other.add_model(model)
    combiner.remove_model("shared")
    assert other.slmodels_dict["shared"] is model
    assert model_count(combiner) == 0 and model_count(other) == 1


# --------------------------------------------------------------------------
# remove_model, clear_all_models, clear_bonuses


def test_remove_model_keeps_the_others(abc_registry):
    combiner, models = abc_registry
    combiner.remove_model("B")
    assert model_count(combiner) == 2
    assert combiner.slmodels_dict == {"A": models["A"], "C": models["C"]}
    combiner.add_model(models["B"])  # the name is free again
    assert model_count(combiner) == 3


@pytest.mark.parametrize("registered, name", [([], "x"), (["A"], "a"), (["A"], "A "), (["A"], "")])
def test_remove_model_refuses_unknown_name(combiner, registered, name):
    for registered_name in registered:
        combiner.add_model(make_model(registered_name))
    before = combiner.slmodels_dict
    with pytest.raises(IndexError) as error:
        combiner.remove_model(name)
    assert str(error.value) == f'The model with name "{name}" doesn\'t exist!'
    assert combiner.slmodels_dict == before
    assert model_count(combiner) == len(registered)


@pytest.mark.parametrize("value", [None, b"A", 1])
def test_remove_model_refuses_non_str(abc_registry, value):
    combiner, _ = abc_registry
    with pytest.raises(TypeError):
        combiner.remove_model(value)
    assert model_count(combiner) == 3


def test_renamed_model_keeps_its_key(combiner):
    model = make_model("X")
    combiner.add_model(model)
    model.name = "Y"
    assert list(combiner.slmodels_dict) == ["X"]
    with pytest.raises(IndexError):
        combiner.remove_model("Y")

    # The old name leaves the map, but the search goes by the models' current
    # names: the renamed model stays in the evaluation.
    combiner.remove_model("X")
    assert combiner.slmodels_dict == {}
    assert model_count(combiner) == 1

    newcomer = make_model("X")
    combiner.add_model(newcomer)
    assert model_count(combiner) == 2
    assert combiner.slmodels_dict == {"X": newcomer}


def test_remove_model_takes_only_the_first_model_with_the_name(combiner):
    model = make_model("A")
    combiner.add_model(model)
    combiner.slmodels_dict = {}
    combiner.add_model(model)  # the same object a second time
    assert model_count(combiner) == 2
    combiner.remove_model("A")
    assert model_count(combiner) == 1 and combiner.slmodels_dict == {}
    with pytest.raises(IndexError):
        combiner.remove_model("A")


def test_clear_all_models(abc_registry):
    combiner, models = abc_registry
    combiner.slm_weights = [[0.5]]
    combiner.slmodels_dict = {"A": models["A"]}  # B and C are now only in the model list
    combiner.clear_all_models()
    assert model_count(combiner) == 0 and combiner.slmodels_dict == {}
    assert combiner.slm_weights == [[0.5]]
    for model in models.values():
        combiner.add_model(model)
    assert model_count(combiner) == 3


def test_clear_bonuses_resets_only_evaluated_models(abc_registry):
    combiner, models = abc_registry
    outsider = make_model("outsider")
    for model in (*models.values(), outsider):
        model.set_bonuses(0.1, 0.3)
    trust_before = {name: (m.trust.b, m.modified_trust.b) for name, m in models.items()}

    combiner.remove_model("C")
    models["B"].name = "renamed"  # still evaluated, under a new name
    combiner.slmodels_dict = {**combiner.slmodels_dict, "outsider": outsider}  # map only
    combiner.clear_bonuses()

    for name in ("A", "B"):
        assert (models[name].nclass_bonus, models[name].pclass_bonus) == (0.0, 0.0)
        assert (models[name].trust.b, models[name].modified_trust.b) == trust_before[name]
    for untouched in (models["C"], outsider):
        assert (untouched.nclass_bonus, untouched.pclass_bonus) == (float(F(0.1)), float(F(0.3)))


# --------------------------------------------------------------------------
# slmodels_dict


def test_slmodels_dict_is_a_new_dict_on_every_read(abc_registry):
    combiner, models = abc_registry
    first, second = combiner.slmodels_dict, combiner.slmodels_dict
    assert first is not second
    assert all(first[name] is second[name] for name in models)
    del first["A"]
    first["Z"] = make_model("Z")
    assert combiner.slmodels_dict.keys() == {"A", "B", "C"}


def test_slmodels_dict_assignment_changes_only_the_names(combiner):
    registered = make_model("R")
    combiner.add_model(registered)
    outsider = make_model("Z")
    combiner.slmodels_dict = {"Z": outsider, "N": None}

    assert model_count(combiner) == 1
    assert combiner.slmodels_dict == {"Z": outsider, "N": None}
    assert combiner.slmodels_dict["Z"] is outsider
    # The assigned names block add_model and are the ones remove_model accepts.
    for name in ("Z", "N"):
        with pytest.raises(RuntimeError):
            combiner.add_model(make_model(name))
    with pytest.raises(IndexError):
        combiner.remove_model("R")
    combiner.remove_model("Z")
    combiner.remove_model("N")
    assert model_count(combiner) == 1 and combiner.slmodels_dict == {}
    combiner.add_model(registered)
    assert model_count(combiner) == 2


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize(
    "wrap", [dict, collections.OrderedDict, types.MappingProxyType, ReadOnlyMapping]
)
def test_slmodels_dict_accepts_any_mapping(combiner, wrap):
    model = make_model("M")
    combiner.slmodels_dict = wrap({"M": model})
    assert combiner.slmodels_dict["M"] is model


@pytest.mark.parametrize(
    "make",
    [
        lambda: None,
        lambda: [("A", None)],
        lambda: {1: None},
        lambda: {b"A": None},
        lambda: {"A": 1},
        lambda: {"A": Opinion()},
        lambda: {"A": OPIX_cpp()},
    ],
    ids=["None", "pairs", "int key", "bytes key", "int value", "Opinion value", "OPIX value"],
)
def test_slmodels_dict_refuses_other_values(abc_registry, make):
    combiner, models = abc_registry
    with pytest.raises(TypeError):
        combiner.slmodels_dict = make()
    assert combiner.slmodels_dict == models


def test_model_stays_evaluated_after_slmodels_dict_is_emptied():
    def setup():
        combiner = OPIX_cpp()
        model = make_model("M")
        model.prediction_cache = np.array([0.1, 0.9], dtype=np.float32)
        combiner.add_model(model)
        return combiner

    emptied, reference = setup(), setup()
    emptied.slmodels_dict = {}
    outputs = []
    for combiner in (emptied, reference):
        out = np.zeros(2, dtype=np.float32)
        combiner.predict_proba(out)
        outputs.append(out.tolist())
    assert outputs[0] == outputs[1]
    assert outputs[0][0] < 0.5 < outputs[0][1]


# --------------------------------------------------------------------------
# lifetime of the registered models


@pytest.mark.parametrize("cls", [BSL_SM_cpp, WeakModel])
def test_registered_models_outlive_the_callers_references(combiner, cls):
    for name, mcc in (("A", 0.2), ("B", 0.5), ("C", 0.9)):
        model = make_model(name, cls=cls, mcc=mcc)
        model.prediction_cache = np.full(4, mcc, dtype=np.float32)
        combiner.add_model(model)
    combiner.slmodels_dict = {**combiner.slmodels_dict, "D": make_model("D", cls=cls, mcc=1.0)}
    del model
    gc.collect()

    registered = combiner.slmodels_dict
    assert sorted(registered) == ["A", "B", "C", "D"]
    for name, model in registered.items():
        assert model.name == name
        expected = make_model(name, mcc={"A": 0.2, "B": 0.5, "C": 0.9, "D": 1.0}[name])
        assert model.trust.b == expected.trust.b
    assert registered["B"].prediction_cache.tolist() == [0.5] * 4
    del registered, model
    gc.collect()

    combiner.clear_bonuses()
    for name in "ABCD":
        combiner.remove_model(name)
    assert model_count(combiner) == 0 and combiner.slmodels_dict == {}


# Each case: how the model reaches the combiner, and whether the combiner
# still holds it afterwards (with no other reference to it left).
def _added(c, m):
    c.add_model(m)


def _added_then_removed(c, m):
    c.add_model(m)
    c.remove_model("M")


def _added_then_cleared(c, m):
    c.add_model(m)
    c.clear_all_models()


def _added_then_map_emptied(c, m):
    c.add_model(m)
    c.slmodels_dict = {}


def _added_renamed_removed(c, m):
    c.add_model(m)
    m.name = "renamed"
    c.remove_model("M")


def _added_renamed_removed_cleared(c, m):
    _added_renamed_removed(c, m)
    c.clear_all_models()


def _assigned(c, m):
    c.slmodels_dict = {"M": m, "N": None}


def _assigned_then_replaced(c, m):
    c.slmodels_dict = {"M": m}
    c.slmodels_dict = {"M": make_model("M")}


def _assigned_then_removed(c, m):
    c.slmodels_dict = {"M": m}
    c.remove_model("M")


def _added_and_assigned_under_two_names_then_cleared(c, m):
    c.add_model(m)
    c.slmodels_dict = {"M": m, "M2": m}
    c.clear_all_models()


@pytest.mark.parametrize(
    "register, held",
    [
        (_added, True),
        (_added_then_removed, False),
        (_added_then_cleared, False),
        (_added_then_map_emptied, True),  # still in the evaluation
        (_added_renamed_removed, True),  # still in the evaluation
        (_added_renamed_removed_cleared, False),
        (_assigned, True),
        (_assigned_then_replaced, False),
        (_assigned_then_removed, False),
        (_added_and_assigned_under_two_names_then_cleared, False),
    ],
)
def test_combiner_holds_model_exactly_while_registered(register, held):
    combiner = OPIX_cpp()
    model = make_model("M", cls=WeakModel)
    ref = weakref.ref(model)
    register(combiner, model)
    del model
    gc.collect()
    assert (ref() is not None) == held
    if held:
        del combiner
        gc.collect()
        assert ref() is None


def _added_and_assigned_under_two_names(c, m):
    c.add_model(m)
    c.slmodels_dict = {"M": m, "M2": m}


def _renamed_into_another_models_name_then_removed(c, m):
    # The map keeps M under its first name; the list keeps the other model,
    # found first under the name removed.
    c.add_model(m)
    m.name = "other"
    c.add_model(make_model("other"))
    c.remove_model("other")


# The collector must be shown each reference the combiner holds exactly once:
# once too few and a cycle through the combiner is never collected, once too
# many and a model still in use can be freed.
@pytest.mark.parametrize(
    "register, references, others",
    [
        (_added, 1, 0),
        (_added_then_removed, 0, 0),
        (_added_then_map_emptied, 1, 0),
        (_added_renamed_removed, 1, 0),
        (_added_renamed_removed_cleared, 0, 0),
        (_assigned, 1, 0),
        (_assigned_then_replaced, 0, 1),
        (_added_and_assigned_under_two_names, 3, 0),
        (_renamed_into_another_models_name_then_removed, 1, 1),
    ],
)
def test_collector_sees_each_held_reference_once(register, references, others):
    combiner = OPIX_cpp()
    model = make_model("M")
    register(combiner, model)
    assert sys.getrefcount(model) - 2 == references  # beside the local name and getrefcount's argument
    referents = gc.get_referents(combiner)
    assert sum(r is model for r in referents) == references
    assert sum(isinstance(r, BSL_SM_cpp) and r is not model for r in referents) == others


@pytest.mark.parametrize(
    "register",
    [
        _added,
        _assigned,
        _added_then_map_emptied,
    ],
)
def test_cycle_between_combiner_and_model_is_collected(register):
    combiner = OPIX_cpp()
    model = make_model("M", cls=WeakModel)
    model.owner = combiner
    register(combiner, model)
    ref = weakref.ref(model)
    del combiner, model
    gc.collect()
    assert ref() is None


EXIT_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    import opix_cpp

    class Model(opix_cpp.BSL_SM_cpp):
        pass

    def model(name, cls=opix_cpp.BSL_SM_cpp):
        m = cls()
        m.name = name
        m.trust_from_mcc(0.8)
        m.prediction_cache = np.full(3, 0.7, dtype=np.float32)
        return m

    keep = []
    for i in range(3):
        combiner = opix_cpp.OPIX_cpp()
        combiner.add_model(model("a"))
        combiner.add_model(model("b", Model))
        combiner.slmodels_dict = {**combiner.slmodels_dict, "c": model("c"), "n": None}
        combiner.id_list = np.arange(3)
        combiner.true_labels = np.ones(3, dtype=bool)
        out = np.zeros(3, dtype=np.float32)
        combiner.predict_proba(out)
        keep.append(combiner)
        shared = model("shared")
        opix_cpp.OPIX_cpp().add_model(shared)
        keep.append(shared)
        if CYCLES:
            for how in ("add", "assign"):
                c = opix_cpp.OPIX_cpp()
                m = model("m", Model)
                m.owner = c
                if how == "add":
                    c.add_model(m)
                else:
                    c.slmodels_dict = {"m": m}
                keep.append(m)
    """
)


@pytest.mark.parametrize("cycles", [False, True], ids=["plain", "cycles"])
def test_nothing_leaks_at_interpreter_exit(cycles):
    result = subprocess.run(
        [sys.executable, "-c", f"CYCLES = {cycles}\n{EXIT_SCRIPT}"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "nanobind: leaked" not in result.stderr, result.stderr

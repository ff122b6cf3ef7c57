"""Valid inputs always give probabilities; bad inputs are refused whole.

A batch over valid inputs (probabilities in [0, 1], trusts the model's setters
accept, any bonuses, any mode, flows, labels) never raises and never returns
NaN or a value outside [0, 1], whatever the number of models. A batch whose
inputs are not valid is refused before it changes anything: not an output
entry, not a counter, not the state that the next batch starts from.
"""

import math
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import opix_cpp
from evaluation_support import make_model

F = np.float32
SENTINEL = -3.0

# --- valid inputs ---------------------------------------------------------------

probability = st.one_of(st.sampled_from([0.0, 1.0]), st.floats(0.0, 1.0, width=32))
# A trust as the model's own setters derive it: from a quality score with any
# weight of prior uncertainty, or dogmatic with any belief.
trust_recipe = st.one_of(
    st.tuples(st.just("mcc"), st.floats(0.0, 1.0, width=32), st.integers(0, 10)),
    st.tuples(st.just("dogmatic"), st.one_of(st.sampled_from([0.0, 0.01, 1.0]), st.floats(0.0, 1.0, width=32))),
)
bonus = st.one_of(st.just(0.0), st.floats(-1.0, 1.0, width=32))


def apply_trust(model, recipe):
    if recipe[0] == "mcc":
        model.trust_from_mcc(recipe[1], recipe[2])
    else:
        model.set_initial_trust_opinion(recipe[1], float(F(1) - F(recipe[1])), 0.0)


@st.composite
def scenarios(draw):
    n = draw(st.integers(1, 60))
    samples = draw(st.integers(1, 12))
    return dict(
        trusts=draw(st.lists(trust_recipe, min_size=n, max_size=n)),
        bonuses=draw(st.lists(st.tuples(bonus, bonus), min_size=n, max_size=n)),
        # Two batches, so that the state one leaves is where the next starts.
        batches=[
            draw(st.lists(st.lists(probability, min_size=samples, max_size=samples), min_size=n, max_size=n))
            for _ in range(2)
        ],
        **draw(switches(samples)),
    )


@st.composite
def switches(draw, samples):
    return dict(
        mode=draw(st.sampled_from([0, 1, 2])),
        settings=dict(
            conflict_threshold=draw(st.floats(0.0, 0.5, width=32)),
            m=draw(st.floats(0.0, 1.0, width=32)),
            r=draw(st.floats(0.0, 10.0, width=32)),
            trust_restore_speed=draw(st.floats(0.0, 2.0, width=32)),
        ),
        flows=draw(st.one_of(st.none(), st.lists(st.integers(-2, 2), min_size=samples, max_size=samples))),
        labels=draw(st.one_of(st.none(), st.lists(st.booleans(), min_size=samples, max_size=samples))),
        debugging=draw(st.booleans()),
    )


@st.composite
def large_scenarios(draw):
    """Hundreds of models, drawn from a seed: too many values to draw one by one."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    n = draw(st.sampled_from([200, 350, 500]))
    samples = 16

    def recipe():
        if rng.random() < 0.3:
            return ("dogmatic", float(rng.choice([0.0, 0.02, 1.0, rng.random()])))
        return ("mcc", float(rng.choice([0.0, 1.0, rng.random()])), int(rng.integers(0, 11)))

    def batch():
        values = rng.random((n, samples)).astype(np.float32)
        values[rng.random((n, samples)) < 0.1] = 0.0
        values[rng.random((n, samples)) < 0.1] = 1.0
        return values.tolist()

    bonuses = np.where(rng.random((n, 2)) < 0.5, 0.0, rng.uniform(-1, 1, (n, 2))).astype(np.float32)
    return dict(
        trusts=[recipe() for _ in range(n)],
        bonuses=[tuple(map(float, pair)) for pair in bonuses],
        batches=[batch(), batch()],
        **draw(switches(samples)),
    )


def build(scenario):
    combiner = opix_cpp.OPIX_cpp(base_rate_choice=scenario["mode"], **scenario["settings"])
    models = []
    for i, (recipe, (class_0, class_1)) in enumerate(zip(scenario["trusts"], scenario["bonuses"])):
        model = opix_cpp.BSL_SM_cpp()
        model.name = f"m{i}"
        apply_trust(model, recipe)
        model.set_bonuses(class_0, class_1)
        combiner.add_model(model)
        models.append(model)
    if scenario["flows"] is not None:
        combiner.multi_flow = True
        combiner.id_list = np.asarray(scenario["flows"], dtype=np.int64)
    if scenario["labels"] is not None:
        combiner.compare_to_true_labels = True
        combiner.true_labels = np.asarray(scenario["labels"], dtype=bool)
    return combiner, models


def assert_probabilities(values):
    assert np.all(np.isfinite(values)), values
    assert np.all((values >= 0.0) & (values <= 1.0)), values


def run_scenario(scenario, c_stdout):
    combiner, models = build(scenario)
    combiner.enable_debugging = scenario["debugging"]
    for batch in scenario["batches"]:
        for model, row in zip(models, batch):
            model.prediction_cache = np.asarray(row, dtype=np.float32)
        out = np.full(len(batch[0]), SENTINEL, dtype=np.float32)
        labels = np.full(len(batch[0]), 7, dtype=np.uint8)
        with c_stdout():
            combiner.predict_proba(out)
            combiner.predict(labels)
        assert_probabilities(out)
        assert set(labels.tolist()) <= {0, 1}
        for model in models:
            assert math.isfinite(model.modified_trust.b) and math.isfinite(model.modified_trust.d)
    return combiner


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(scenario=scenarios())
def test_valid_inputs_give_probabilities(scenario, c_stdout):
    run_scenario(scenario, c_stdout)


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(scenario=large_scenarios())
def test_valid_inputs_give_probabilities_with_hundreds_of_models(scenario, c_stdout):
    scenario["debugging"] = False  # hundreds of models print too much to be of use
    run_scenario(scenario, c_stdout)


def first_probability(n, mcc, p=0.9, w=2, mode=0):
    combiner = opix_cpp.OPIX_cpp(base_rate_choice=mode)
    model = None
    for i in range(n):
        model = opix_cpp.BSL_SM_cpp()
        model.name = f"m{i}"
        model.trust_from_mcc(mcc, w)
        model.prediction_cache = np.full(1, p, dtype=np.float32)
        combiner.add_model(model)
    out = np.full(1, SENTINEL, dtype=np.float32)
    combiner.predict_proba(out)
    return float(out[0])


# Identical members agree with each other, so the weights of their trust decide
# alone: as many of them as you like answer what one of them answers. Where the
# float32 products of the weights underflow (from a few dozen confident models
# on) the answer must neither turn NaN nor fall back to equal weights, which
# would ignore the trust and answer the members' own probability.
@pytest.mark.parametrize("mcc", [1.0, 0.9, 0.5, 0.1])
@pytest.mark.parametrize("n", [2, 23, 187, 190, 500, 1200, 5000])
def test_identical_members_answer_as_one(n, mcc):
    single = first_probability(1, mcc)
    many = first_probability(n, mcc)
    assert many == pytest.approx(single, abs=1e-4)
    if mcc < 1:
        assert abs(many - 0.9) > 1e-3, "equal weights: the trust was ignored"


# Cases reported by users, each of which failed before: valid inputs that
# raised mid-batch, or gave NaN or a probability past 1.
@pytest.mark.parametrize(
    "rows, trusts, mode",
    [
        pytest.param([[0.0], [1.0]], [("dogmatic", 0.0), ("dogmatic", 0.0)], 0, id="dogmatic trusts without belief"),
        pytest.param([[0.0, 1.0]] * 2, [("dogmatic", 0.03), ("mcc", 0.7, 2)], 0, id="dogmatic belief below 0.05"),
        pytest.param([[1.0], [1.0], [0.0]], [("dogmatic", 1.0), ("dogmatic", 0.0), ("dogmatic", 0.0)], 1, id="past 1"),
        pytest.param([[0.9] * 4] * 200, [("dogmatic", 1.0)] * 200, 0, id="200 fully trusted"),
        pytest.param([[0.9] * 4] * 500, [("mcc", 0.9, 2)] * 500, 0, id="500 confident"),
    ],
)
def test_reported_cases(rows, trusts, mode, c_stdout):
    scenario = dict(
        trusts=trusts,
        bonuses=[(0.0, 0.0)] * len(trusts),
        batches=[rows, rows],
        mode=mode,
        settings=dict(conflict_threshold=0.15, m=0.5, r=5.0, trust_restore_speed=0.5),
        flows=None,
        labels=None,
        debugging=False,
    )
    run_scenario(scenario, c_stdout)


# --- refused inputs -------------------------------------------------------------

N_MODELS, N_SAMPLES = 4, 6
ROWS = np.array(
    [[0.9, 0.2, 0.7, 0.6, 0.1, 0.8], [0.8, 0.1, 0.4, 0.7, 0.2, 0.9], [0.3, 0.6, 0.9, 0.2, 0.8, 0.1], [0.5] * 6],
    dtype=np.float32,
)


def fresh_twin():
    """A combiner that has run one batch with conflicts, with its models."""
    combiner = opix_cpp.OPIX_cpp(conflict_threshold=0.1)
    combiner.enable_debugging = False
    models = []
    for i, (mcc, row) in enumerate(zip([0.9, 0.7, 0.5, 0.8], ROWS)):
        model = opix_cpp.BSL_SM_cpp()
        model.name = f"m{i}"
        model.trust_from_mcc(mcc)
        model.set_bonuses(0.05, 0.1)
        model.prediction_cache = row.copy()
        combiner.add_model(model)
        models.append(model)
    combiner.predict_proba(np.empty(N_SAMPLES, dtype=np.float32))
    return combiner, models


def observable(combiner, models):
    return [
        (m.pcumulative_conflict, m.ncumulative_conflict, m.modified_trust.b, m.modified_trust.d) for m in models
    ] + [combiner.slm_weights, sorted(combiner.slmodels_dict)]


def assert_refused_without_a_trace(spoil, message):
    """`spoil` makes one combiner's next batch invalid; that batch must raise
    ValueError(`message`) and leave the combiner exactly like its twin, which
    never saw it, as the next valid batch shows."""
    combiner, models = fresh_twin()
    twin, twin_models = fresh_twin()
    restore = spoil(combiner, models)
    out = np.full(N_SAMPLES, SENTINEL, dtype=np.float32)
    with pytest.raises(ValueError) as refused:
        combiner.predict_proba(out)
    assert str(refused.value) == message
    assert out.tolist() == [SENTINEL] * N_SAMPLES
    assert observable(combiner, models) == observable(twin, twin_models)
    restore()
    for c in (combiner, twin):
        c.predict_proba(out)
        c.predict_proba(out)  # a second batch starts from what the first left
    both = [np.empty(N_SAMPLES, dtype=np.float32) for _ in range(2)]
    combiner.predict_proba(both[0])
    twin.predict_proba(both[1])
    np.testing.assert_array_equal(both[0], both[1])
    assert observable(combiner, models) == observable(twin, twin_models)


@pytest.mark.parametrize("sample", [0, 3, N_SAMPLES - 1])
@pytest.mark.parametrize("position", [0, 2, N_MODELS - 1])
@pytest.mark.parametrize(
    "value, shown",
    [(math.nan, "nan"), (-0.5, "-0.5"), (1.5, "1.5"), (2.0, "2"), (math.inf, "inf"), (-math.inf, "-inf"),
     (-1e-45, "-1.4013e-45"), (float(np.nextafter(F(1), F(2))), "1")],
    ids=["nan", "-0.5", "1.5", "2", "inf", "-inf", "tiny negative", "just above 1"],
)
def test_non_probabilities_are_refused_before_anything_changes(value, shown, position, sample):
    def spoil(combiner, models):
        cache = models[position].prediction_cache
        kept = cache[sample]
        cache[sample] = value

        def restore():
            cache[sample] = kept

        return restore

    assert_refused_without_a_trace(
        spoil,
        f'prediction_cache of model "m{position}" holds {shown} at sample {sample}; '
        "class-1 probabilities must lie in [0, 1]",
    )


# The check goes by a float's bits: -0 counts as 0, and a NaN with its sign bit
# set is as bad as any NaN, whether the value sits at the start of a long batch,
# at either side of a boundary of the blocks the check reads, or at its end.
NEGATIVE_NAN = np.array([0xFFC00000], dtype=np.uint32).view(np.float32)[0]


@pytest.mark.parametrize("sample", [0, 2047, 2048, 9999])
@pytest.mark.parametrize(
    "value, shown",
    [(-0.0, None), (1e-45, None), (1.0, None), (NEGATIVE_NAN, "-nan"), (-1e-45, "-1.4013e-45")],
    ids=["negative zero", "tiny positive", "one", "negative nan", "tiny negative"],
)
def test_probability_check_goes_by_the_bits(value, shown, sample):
    combiner = opix_cpp.OPIX_cpp()
    predictions = np.full((3, 10_000), 0.5, dtype=np.float32)
    predictions[1, sample] = value
    models = [make_model(f"m{i}", mcc=0.8, predictions=row) for i, row in enumerate(predictions)]
    for model in models:
        combiner.add_model(model)
    out = np.full(10_000, SENTINEL, dtype=np.float32)
    if shown is None:
        combiner.predict_proba(out)
        assert np.all((out >= 0.0) & (out <= 1.0))
        return
    message = f'prediction_cache of model "m1" holds {shown} at sample {sample}; '
    with pytest.raises(ValueError, match=re.escape(message)):
        combiner.predict_proba(out)
    assert np.all(out == SENTINEL)


def poke_trust(field, value):
    def spoil(combiner, models):
        kept = getattr(models[2].trust, field)
        setattr(models[2].trust, field, value)
        return lambda: setattr(models[2].trust, field, kept)

    return spoil


def poke_model(field, value):
    def spoil(combiner, models):
        kept = getattr(models[1], field)
        setattr(models[1], field, value)
        return lambda: setattr(models[1], field, kept)

    return spoil


def poke_combiner(field, value):
    def spoil(combiner, models):
        kept = getattr(combiner, field)
        setattr(combiner, field, value)
        return lambda: setattr(combiner, field, kept)

    return spoil


TRUST_TEXT = "b = {}, d = 0.490196, u = 0.0196078, a = 0"
INVALID = "b, d, u, a must be in range [0;1] and b+d+u=1"


@pytest.mark.parametrize(
    "spoil, message",
    [
        pytest.param(poke_trust("b", 1.5), f'trust of model "m2" is {TRUST_TEXT.format(1.5)}; {INVALID}', id="trust b"),
        pytest.param(
            poke_trust("b", math.nan), f'trust of model "m2" is {TRUST_TEXT.format("nan")}; {INVALID}', id="trust nan"
        ),
        pytest.param(
            poke_trust("a", -1.0),
            f'trust of model "m2" is b = 0.490196, d = 0.490196, u = 0.0196078, a = -1; {INVALID}',
            id="trust base rate",
        ),
        pytest.param(
            poke_model("pclass_bonus", math.nan),
            'pclass_bonus of model "m1" is nan; a bonus must be a number',
            id="nan class-1 bonus",
        ),
        pytest.param(
            poke_model("nclass_bonus", math.nan),
            'nclass_bonus of model "m1" is nan; a bonus must be a number',
            id="nan class-0 bonus",
        ),
        pytest.param(poke_combiner("m", math.nan), "m is nan; the penalty ceiling must be a finite number", id="m nan"),
        pytest.param(poke_combiner("m", math.inf), "m is inf; the penalty ceiling must be a finite number", id="m inf"),
        pytest.param(
            poke_combiner("r", -1.0), "r is -1; the half-penalty count must be finite and at least 0", id="r negative"
        ),
        pytest.param(
            poke_combiner("r", math.inf), "r is inf; the half-penalty count must be finite and at least 0", id="r inf"
        ),
    ],
)
def test_bad_trust_bonus_and_settings_are_refused_before_anything_changes(spoil, message):
    assert_refused_without_a_trace(spoil, message)


@pytest.mark.parametrize("speed", [math.nan, -0.5, math.inf])
def test_bad_trust_restore_speed_is_refused(speed):
    combiner = opix_cpp.OPIX_cpp(0.15, 0.5, 5.0, speed, 0)
    model = opix_cpp.BSL_SM_cpp()
    model.prediction_cache = np.array([0.5], dtype=np.float32)
    combiner.add_model(model)
    out = np.full(1, SENTINEL, dtype=np.float32)
    with pytest.raises(ValueError, match="^trust_restore_speed is .*; the trust restore speed must be finite"):
        combiner.predict_proba(out)
    assert out[0] == SENTINEL


def test_an_empty_batch_checks_nothing():
    # Nothing is read, so nothing can be wrong with it.
    combiner, models = fresh_twin()
    models[0].prediction_cache[0] = math.nan
    combiner.predict_proba(np.empty(0, dtype=np.float32))

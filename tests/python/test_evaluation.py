"""Evaluation of a batch: the four stages of a sample, the operation modes, the
fusion weights, the two ways to the final opinion, counters, traces, labels,
and the refusal of batches the combiner cannot evaluate."""

import math
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import opix_cpp
from evaluation_support import (
    COUNTERS,
    TRACES,
    UNTOUCHED,
    Pair,
    make_combiner,
    make_model,
    random_pair,
    random_predictions,
)
from reference_model import F, fusion_weights

# --- the float32 reference over random batches -------------------------------

SCENARIOS = [(0, 2), (0, 3), (0, 5), (1, 3), (1, 5), (2, 2), (2, 4)]  # (mode, models)


@pytest.mark.parametrize("debugging", [False, True], ids=["quiet", "debugging"])
@pytest.mark.parametrize("mode, n_models", SCENARIOS)
@pytest.mark.parametrize("seed", range(4))
def test_batches_match_float32_reference(seed, mode, n_models, debugging):
    pair, rng = random_pair(seed, n_models, mode, debugging=debugging, compare_to_true_labels=True)
    conflicts = 0
    for _ in range(3):  # conflict state and previous prediction carry over
        predictions = random_predictions(rng, n_models, 12)
        pair.run(predictions, labels=rng.random(12) < 0.5)
        conflicts += pair.total_conflicts()
    assert conflicts > 0, "the scenario should put models in conflict"


def stretches(rng, n_models, samples, outlier_rate):
    """Mostly agreeing members with rare outliers: long quiet stretches broken
    by conflicts that start and end anywhere, also across block boundaries."""
    centre = rng.uniform(0.0, 1.0, samples)
    predictions = np.clip(centre + rng.normal(0.0, 0.01, (n_models, samples)), 0.0, 1.0)
    outliers = rng.random((n_models, samples)) < outlier_rate
    predictions[outliers] = rng.uniform(0.0, 1.0, outliers.sum())
    return predictions.astype(np.float32)


# Long batches run mostly through the combiner's quiet-stretch evaluation (no
# model in conflict); the reference evaluates every sample the long way.
@pytest.mark.parametrize(
    "mode, n_models, lengths, flows",
    [
        (0, 5, (1000, 333), False),
        (1, 5, (1000, 333), False),
        (0, 2, (517, 64), False),
        (1, 40, (190, 129), False),
        (0, 17, (300, 65), True),
        (1, 5, (400, 1), True),
        (0, 2, (300, 64), True),
        (1, 8, (300, 65), True),
    ],
)
@pytest.mark.parametrize("seed", range(2))
def test_long_batches_with_quiet_stretches_match_float32_reference(seed, mode, n_models, lengths, flows):
    pair, rng = random_pair(200 + seed, n_models, mode, multi_flow=flows, compare_to_true_labels=True)
    conflicts = 0
    for samples in lengths:
        ids = rng.integers(0, 4, samples) if flows else None
        pair.run(stretches(rng, n_models, samples, 0.01), ids=ids, labels=rng.random(samples) < 0.5)
        conflicts += pair.total_conflicts()
    assert conflicts > 0, "the batches should break their quiet stretches"


# A base_rate_choice other than 0 and 1 keeps the members' base rates and the
# reference opinion as the sample before left them, so a batch in mode 2 shows
# what the last quiet sample of the batch before left behind: a stretch that
# ends inside a group of eight, on its last lane, after a conflict, or in the
# samples short of a whole group.
@pytest.mark.parametrize("flows", [False, True], ids=["no-flows", "flows"])
@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("samples, outlier_rate", [(1, 0.0), (13, 0.0), (16, 0.0), (24, 0.0), (200, 0.01)])
def test_state_left_by_quiet_stretches_carries_into_a_mode_that_keeps_it(samples, outlier_rate, mode, flows):
    pair, rng = random_pair(400 + samples, 5, mode, multi_flow=flows)
    ids = (lambda count: rng.integers(0, 3, count)) if flows else (lambda count: None)
    pair.run(stretches(rng, 5, samples, outlier_rate), ids=ids(samples))
    pair.set(base_rate_choice=2)
    pair.run(random_predictions(rng, 5, 12), ids=ids(12))


# Agreeing members with one outlier, put in turn at every sample of a batch of
# 19: quiet samples run eight side by side, so the conflict falls on every lane
# of the first two groups and on the three samples after them, which go one by one.
@pytest.mark.parametrize("mode", [0, 1])
def test_a_conflict_at_any_place_in_a_quiet_stretch_matches_reference(mode):
    pair, rng = random_pair(300 + mode, 4, mode)
    samples = 19
    for outlier in range(samples):
        predictions = np.tile(rng.uniform(0.0, 0.3, samples).astype(np.float32), (4, 1))
        predictions[rng.integers(4), outlier] = 1.0 - predictions[0, outlier]
        for _ in range(2):  # once from rest, once with the previous batch's last sample carried over
            pair.run(predictions)
            assert pair.total_conflicts() > 0


# A quiet stretch gives the conflict test only to samples whose members spread
# wider than the threshold: closer members cannot conflict, whatever the
# reference. Here every sample has one member apart from the others, the
# layout whose conflict departs furthest from the average, at spreads from
# just under the threshold to well past it, among runs of closer members that
# keep the stretches going.
@pytest.mark.parametrize(
    "mode, n_models, flows", [(0, 2, False), (0, 5, False), (1, 5, False), (0, 40, False), (0, 5, True), (1, 5, True)]
)
def test_members_spread_about_the_threshold_match_reference(mode, n_models, flows):
    pair, rng = random_pair(500 + n_models + mode, n_models, mode, multi_flow=flows, compare_to_true_labels=True)
    threshold = float(pair.combiner.conflict_threshold)
    samples = 600
    spread = np.where(rng.random(samples) < 0.2, rng.uniform(0.98 * threshold, 2.5 * threshold, samples),
                      rng.uniform(0.0, 0.9 * threshold, samples))
    low = rng.uniform(0.0, 1.0 - spread)
    predictions = np.tile(low + spread, (n_models, 1))
    predictions[rng.integers(n_models, size=samples), np.arange(samples)] = low
    for _ in range(2):
        ids = rng.integers(0, 3, samples) if flows else None
        pair.run(predictions.astype(np.float32), ids=ids, labels=rng.random(samples) < 0.5)
    assert pair.total_conflicts() > 0


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("seed", range(3))
def test_predict_labels_match_reference(seed, mode):
    pair, rng = random_pair(100 + seed, 4, mode)
    for _ in range(2):
        pair.run(random_predictions(rng, 4, 16), predict=True)


# A lone model whose trust belief is exactly 1 passes its probability through
# unchanged: weights (1, 0), so b = p and u = 0.
@pytest.mark.parametrize(
    "probability, label",
    [(0.5, 1), (np.nextafter(F(0.5), F(0)), 0), (1.0, 1), (0.0, 0), (0.73, 1)],
    ids=["half", "just-below-half", "one", "zero", "above"],
)
def test_predict_threshold_is_half_inclusive(probability, label):
    combiner = make_combiner()
    model = make_model("A", trust=(1.0, 0.0, 0.0), predictions=[probability])
    combiner.add_model(model)

    probabilities = np.zeros(1, dtype=np.float32)
    combiner.predict_proba(probabilities)
    np.testing.assert_array_equal(probabilities, np.array([probability], dtype=np.float32))

    labels = np.full(1, 9, dtype=np.uint8)
    combiner.predict(labels)
    assert labels.tolist() == [label]


# --- a scene of five models for the trust update ------------------------------
#
# A is the model under test. B, C and D always vote together. E votes with them
# too, and its modified trust was set apart from its trust; as E is never in
# conflict nothing rewrites it, so the fusion way (which discounts by modified
# trust) and the weighted-sum way (which uses the trust) give clearly different
# final uncertainties: that tells which way each sample took.

SCENE_VOTES = {
    "C": (0.8, 0.3),  # A votes class 1 against the others: A in conflict
    "c": (0.1, 0.6),  # A votes class 0 against the others: A in conflict
    "-": (0.5, 0.5),  # everybody agrees
}
TRUST_A = (0.6, 0.2, 0.2)
TRUST_OTHERS = (0.7, 0.2, 0.1)


def scene(pattern, a_bonuses=(0.0, 0.1), votes=None, labels=None, **config):
    config.setdefault("base_rate_choice", 1)
    pair = Pair(debugging=True, compare_to_true_labels=labels is not None, **config)
    pair.add(make_model("A", trust=TRUST_A, bonuses=a_bonuses))
    for name in "BCDE":
        pair.add(make_model(name, trust=TRUST_OTHERS))
    pair.set_modified_trust(4, 0.2, 0.7)
    if pattern:
        run_scene(pair, pattern, votes, labels)
    return pair


def run_scene(pair, pattern, votes=None, labels=None):
    votes = votes or SCENE_VOTES
    a_row = [votes[s][0] for s in pattern]
    others = [votes[s][1] for s in pattern]
    return pair.run([a_row] + [others] * (len(pair.models) - 1), labels=labels)


def ways(pair):
    """Which way each sample of the last batch took to its final opinion."""
    weighted_sum_u = float(fusion_weights([m.trust.b for m in pair.reference.models])[-1])
    return ["weighted sum" if u == weighted_sum_u else "fusion" for u in pair.combiner.slm_uncertainty[-1]]


def statistics_of(name, printout):
    return re.findall(rf"^Model {name}: (Conflict count = .*)$", printout, re.M)


def penalised(penalty):
    """A's trust (0.6, 0.2, 0.2) with `penalty` moved from belief to disbelief."""
    return (0.6 - penalty, 0.2 + penalty)


# Sample 1 puts A in conflict (class-1 probability 0.8, pclass_bonus 0.1); the
# samples after it agree. m = 0.5, r = 1, trust_restore_speed = 0.5. Each row
# is the state after that sample.
WORKED_EXAMPLE = {
    "sample-1": (1, "Conflict count = 1, curr_penalty = 0.25, bonus = 0.1", 0.15, penalised(0.15), "fusion"),
    "sample-2": (2, "Conflict count = 0.5, curr_penalty = 0.167, bonus = 0.1", 1 / 6 - 0.1, penalised(1 / 6 - 0.1),
                 "fusion"),
    "sample-3": (3, "Conflict count = 0, curr_penalty = 0, bonus = 0", 0.0, penalised(0.0), "weighted sum"),
    "sample-4": (4, "Conflict count = 0, curr_penalty = 0, bonus = 0", 0.0, penalised(0.0), "weighted sum"),
}


@pytest.mark.parametrize("samples, printed, penalty, trust_bd, way", WORKED_EXAMPLE.values(), ids=WORKED_EXAMPLE.keys())
def test_worked_example_of_one_model_in_conflict(samples, printed, penalty, trust_bd, way):
    pattern = "C---"[:samples]
    pair = scene(pattern, labels=[True] * samples)
    a, e = pair.models[0], pair.models[4]

    assert statistics_of("A", pair.printout)[-1] == printed
    assert pair.combiner.slm_penalties[0][-1] == pytest.approx(penalty, abs=1e-6)
    assert (a.modified_trust.b, a.modified_trust.d) == pytest.approx(trust_bd, abs=1e-6)
    assert ways(pair)[-1] == way
    assert (a.pcumulative_conflict, a.pconflict_TP, a.ncumulative_conflict, a.nconflict_TN) == (1, 1, 0, 0)
    # The others were never in conflict and never touched: E keeps its set-apart trust.
    assert [m.pcumulative_conflict + m.ncumulative_conflict for m in pair.models[1:]] == [0] * 4
    assert (e.modified_trust.b, e.modified_trust.d) == pytest.approx((0.2, 0.7))


# Sample 1: A in conflict; sample 2: agreement, so A recovers with the bonus of
# its latest conflict still in force. Penalties are (count*m)/(count+r) - bonus.
BONUS_CASES = {
    "class-1-bonus": ((0.8, 0.3), (0.0, 0.1), [0.15, 1 / 6 - 0.1], (1, 0)),
    "bonus-beyond-base": ((0.8, 0.3), (0.0, 0.3), [-0.05, 1 / 6 - 0.3], (1, 0)),
    "class-0-bonus": ((0.1, 0.6), (0.1, 0.3), [0.15, 1 / 6 - 0.1], (0, 1)),
    "half-votes-class-1": ((0.5, 0.0), (0.1, 0.3), [-0.05, 1 / 6 - 0.3], (1, 0)),
    "bonus-clamped-at-disbelief": ((0.8, 0.3), (0.0, 0.5), [-0.25, 1 / 6 - 0.5], (1, 0)),
}


@pytest.mark.parametrize("votes, bonuses, penalties, counts", BONUS_CASES.values(), ids=BONUS_CASES.keys())
def test_class_bonus_follows_the_vote(votes, bonuses, penalties, counts):
    pair = scene("x-", a_bonuses=bonuses, votes={"x": votes, "-": (0.5, 0.5)})
    a = pair.models[0]

    assert pair.combiner.slm_penalties[0] == pytest.approx(penalties, abs=1e-6)
    # modify_trust moves the last penalty from belief to disbelief, no further
    # than the trust's disbelief when the penalty is negative.
    shift = max(penalties[-1], -TRUST_A[1])
    assert (a.modified_trust.b, a.modified_trust.d) == pytest.approx((0.6 - shift, 0.2 + shift), abs=1e-6)
    assert (a.pcumulative_conflict, a.ncumulative_conflict) == counts


DECAY_CASES = {
    "speed-0.3": (0.3, "C----", ["1", "0.7", "0.4", "0.1", "0"], ["fusion"] * 4 + ["weighted sum"]),
    "speed-equal-to-count": (1.0, "C-", ["1", "0"], ["fusion", "weighted sum"]),
    "conflict-while-recovering": (
        0.5,
        "C-C---",
        ["1", "0.5", "1.5", "1", "0.5", "0"],
        ["fusion"] * 5 + ["weighted sum"],
    ),
}


@pytest.mark.parametrize("speed, pattern, counts, expected_ways", DECAY_CASES.values(), ids=DECAY_CASES.keys())
def test_conflict_count_decays_and_model_leaves_conflicting_models(speed, pattern, counts, expected_ways):
    pair = scene(pattern, trust_restore_speed=speed)
    printed_counts = [s.split(",")[0].removeprefix("Conflict count = ") for s in statistics_of("A", pair.printout)]
    assert printed_counts == counts
    assert ways(pair) == expected_ways


@pytest.mark.parametrize(
    "threshold, in_conflict",
    [(0.25, False), (np.nextafter(F(0.25), F(0)), True), (math.nan, False)],
    ids=["equal-to-threshold", "just-above-threshold", "nan-threshold"],
)
def test_conflict_needs_distance_strictly_above_threshold(threshold, in_conflict):
    # Mode 2 on a new combiner: reference belief 0, conflicts 0.25 and 0.75,
    # average 0.5, both distances exactly 0.25.
    combiner = make_combiner(conflict_threshold=threshold, base_rate_choice=2)
    models = [make_model(name, trust=TRUST_A, predictions=[p]) for name, p in (("A", 0.25), ("B", 0.75))]
    for model in models:
        combiner.add_model(model)
    combiner.predict_proba(np.zeros(1, dtype=np.float32))
    assert [(m.ncumulative_conflict, m.pcumulative_conflict) for m in models] == (
        [(1, 0), (0, 1)] if in_conflict else [(0, 0), (0, 0)]
    )


# --- counters ---------------------------------------------------------------

# Pattern "C-c": A in conflict voting class 1, agreement, A in conflict voting class 0.
@pytest.mark.parametrize(
    "labels, expected",
    [
        (None, (1, 0, 1, 0)),
        ([True, False, False], (1, 1, 1, 1)),
        ([False, True, True], (1, 0, 1, 0)),
        ([True, True, True], (1, 1, 1, 0)),
    ],
    ids=["labels-off", "both-right", "both-wrong", "all-true"],
)
def test_conflict_counters_split_by_vote_and_label(labels, expected):
    pair = scene("C-c", labels=labels)
    a = pair.models[0]
    assert tuple(getattr(a, c) for c in COUNTERS) == expected

    run_scene(pair, "--", labels=labels and labels[:2])
    assert tuple(getattr(a, c) for c in COUNTERS) == (0, 0, 0, 0), "counters hold the last batch only"


# --- conflicting_models across batches ---------------------------------------


def run_scene_without_a(pair, pattern):
    agree = [SCENE_VOTES[s][1] for s in pattern]
    pair.run([agree] * len(pair.models))


@pytest.mark.parametrize(
    "remove_a, first_way",
    [(False, "fusion"), (True, "weighted sum")],
    ids=["model-still-recovering", "conflicting-model-removed"],
)
def test_batch_start_counts_models_still_in_conflict(remove_a, first_way):
    pair = scene("C")  # A ends the batch with a conflict count of 1
    if remove_a:
        pair.remove("A")
        run_scene_without_a(pair, "--")
    else:
        run_scene(pair, "--")
    assert ways(pair)[0] == first_way


# --- operation modes ----------------------------------------------------------


def reference_beliefs(mode, samples, outputs):
    """The reference belief each sample is measured against, by operation mode."""
    if mode == 0:
        return [0.0] + list(outputs[:-1])  # previous prediction; 0 on a new combiner
    if mode == 1:
        return [float(np.mean(s, dtype=np.float64)) for s in samples]  # mean probability
    return [0.0] * len(samples)  # other modes: left as constructed


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_reference_opinion_by_mode(mode):
    samples = [(0.2, 0.4, 0.9), (0.6, 0.6, 0.7)]
    pair = Pair(debugging=True, conflict_threshold=1.0, base_rate_choice=mode)
    for name, trust in zip("ABC", [(0.6, 0.2, 0.2), (0.5, 0.25, 0.25), (0.8, 0.1, 0.1)]):
        pair.add(make_model(name, trust=trust))
    out = pair.run(np.array(samples).T)

    for k, (probabilities, reference) in enumerate(zip(samples, reference_beliefs(mode, samples, out))):
        conflicts = [abs(p - reference) for p in probabilities]
        average = sum(conflicts) / 3
        distances = [abs(c - average) for c in conflicts]
        assert [t[k] for t in pair.combiner.slm_dist_to_avg] == pytest.approx(distances, abs=1e-6)
        printed = re.findall(r"Reference opinion: b = (\S+), d = (\S+),", pair.printout)[k]
        if mode == 2:
            assert printed == ("0", "0")
        else:
            assert [float(x) for x in printed] == pytest.approx([reference, 1 - reference], abs=1e-5)


def information_base_rates(printout):
    blocks = re.findall(r"Information opinions:\n((?:Model .*\n)+)", printout)
    return [re.findall(r", a = (\S+)$", block, re.M) for block in blocks]


@pytest.mark.parametrize(
    "modified_beliefs, picked",
    [
        ((0.6, 0.8, 0.8), 1),
        ((math.nan, 0.5, 0.7), 2),
        ((0.9, math.nan, 0.3), 0),
        ((-1.0, -1.0, -1.5), None),
        ((math.nan, math.nan, math.nan), None),
    ],
    ids=["tie-goes-to-first", "nan-skipped", "first-highest", "none-above-minus-one", "all-nan"],
)
def test_trust_mode_base_rate_is_most_trusted_models_probability(modified_beliefs, picked):
    pair = Pair(debugging=True, conflict_threshold=1.0, base_rate_choice=1)
    for name in "ABC":
        pair.add(make_model(name, trust=(0.6, 0.2, 0.2)))
    pair.run([[0.9], [0.8], [0.7]])  # every model's trust is 0.6: A is picked, base rate 0.9
    for i, belief in enumerate(modified_beliefs):
        pair.set_modified_trust(i, belief, 0.2)

    probabilities = (0.3, 0.4, 0.5)
    pair.run([[p] for p in probabilities])
    expected = "%g" % (probabilities[picked] if picked is not None else F(0.9))  # no pick: rates stay
    assert information_base_rates(pair.printout) == [[expected] * 3]


def test_other_mode_keeps_each_models_own_base_rate_and_uses_the_first():
    # A flow start gives the registered models the base rate 0.49; a model
    # added afterwards keeps its 0. Mode 2 sets no base rate of its own.
    pair = Pair(debugging=True, multi_flow=True, conflict_threshold=1.0, base_rate_choice=2)
    pair.add(make_model("A", trust=(0.6, 0.2, 0.2)))
    pair.run([[0.5]], ids=[1])
    pair.set(multi_flow=False)
    pair.add(make_model("B", trust=(0.5, 0.25, 0.25)))
    pair.run([[0.7], [0.2]])

    assert information_base_rates(pair.printout) == [["0.49", "0"]]
    assert re.search(r"\* Final opinion:b = .*, a = (\S+)$", pair.printout, re.M).group(1) == "0.49"


# --- fusion weights and the weighted-sum way --------------------------------


@pytest.mark.parametrize(
    "trusts, samples, expected",
    [
        # one model: weights t, 1 - t; p = t*prob + a*(1 - t), a the previous prediction
        ([(0.6, 0.2, 0.2)], [(0.5,), (0.9,)], [0.3, 0.6 * 0.9 + 0.3 * 0.4]),
        # two models of trust 0.5: weights 0.25, 0.25, 0.5; the first sample
        # makes the previous prediction 0.5, the base rate of the second
        ([(0.5, 0.25, 0.25)] * 2, [(1.0, 1.0), (0.8, 0.4)], [0.5, 0.55]),
    ],
    ids=["one-model", "two-equal-models"],
)
def test_weighted_sum_with_trust_weights(trusts, samples, expected):
    pair = Pair(debugging=True)
    for i, trust in enumerate(trusts):
        pair.add(make_model(f"M{i}", trust=trust))
    out = pair.run(np.array(samples).T)
    assert out.tolist() == pytest.approx(expected, abs=1e-6)
    assert ways(pair) == ["weighted sum"] * len(samples)


@pytest.mark.parametrize(
    "trust_beliefs",
    [(1.0, 1.0, 0.6), (0.3, 1.0, 0.9, 1.0, 1.0), (1.0, 1.0)],
    ids=["two-of-three", "three-of-five", "two-of-two"],
)
def test_models_trusted_fully_share_the_weight(trust_beliefs):
    pair = Pair(debugging=True, conflict_threshold=1.0)
    for i, belief in enumerate(trust_beliefs):
        pair.add(make_model(f"M{i}", trust=(1.0, 0.0, 0.0)) if belief == 1.0 else make_model(f"M{i}", mcc=belief))
    probabilities = np.linspace(0.15, 0.85, len(trust_beliefs))
    out = pair.run([[p] for p in probabilities])

    certain = [p for p, t in zip(probabilities, trust_beliefs) if t == 1.0]
    assert out[0] == pytest.approx(np.mean(certain), abs=1e-6)  # the first sample's base rate is 0
    assert pair.combiner.slm_uncertainty[-1][0] == pytest.approx(0.0, abs=1e-6)


# Each weight is its own product over the other models' factors; the module
# works several of them out side by side, so trusts that differ model by model
# (and models past any multiple of a block) show whether each weight skips its
# own factor and only that. Beliefs near 1 underflow the products; one fully
# trusted model zeroes every product but its own (two would share the weight
# without any product).
below_one = st.floats(0.0, 1.0, exclude_max=True, width=32)
near_one = st.floats(float(F(0.999)), 1.0, exclude_max=True, width=32)


@settings(max_examples=80, deadline=None)
@given(beliefs=st.lists(st.one_of(below_one, near_one), min_size=1, max_size=40), certain=st.integers(-1, 39))
def test_trust_weights_of_many_models_match_float32_reference(beliefs, certain):
    if certain < len(beliefs):
        beliefs[certain] = 1.0
    pair = Pair(debugging=True, conflict_threshold=1.0)
    for i, b in enumerate(beliefs):
        pair.add(make_model(f"M{i:02d}", trust=(b, 0.0, float(F(1) - F(b)))))
    pair.run([[p] for p in np.linspace(0.1, 0.9, len(beliefs))])  # compares outputs and traces


def float32_denominator(trust_beliefs):
    t = [F(x) for x in trust_beliefs]
    total = F(0)
    for i in range(len(t)):
        product = F(1)
        for j in range(len(t)):
            if j != i:
                product = product * (F(1) - t[j])
        total = total + product
    return total


# trust_from_mcc(1.0) gives the belief 100/102; n such models make every
# product of n - 1 factors 2/102 tiny.
@pytest.mark.parametrize(
    "n_models, denominator_kind",
    [(24, "normal"), (25, "subnormal"), (30, "zero")],
)
def test_many_confident_models_keep_finite_weights(n_models, denominator_kind):
    pair = Pair(debugging=True, conflict_threshold=1.0)
    for i in range(n_models):
        pair.add(make_model(f"M{i:02d}", mcc=1.0))
    denominator = float32_denominator([m.trust.b for m in pair.models])
    kind = "zero" if denominator == 0 else "subnormal" if denominator < np.finfo(np.float32).tiny else "normal"
    assert kind == denominator_kind

    probabilities = np.linspace(0.3, 0.5, n_models)
    out = pair.run([[p] for p in probabilities])
    trust = pair.models[0].trust.b
    # Equal trusts: each weight is t/n, the uncertainty weight 1 - t; base rate 0.
    assert out[0] == pytest.approx(trust * np.mean(probabilities), rel=1e-3)


def test_many_confident_models_fuse_while_one_is_in_conflict():
    pair = Pair(base_rate_choice=1)
    for i in range(30):
        pair.add(make_model(f"M{i:02d}", mcc=1.0))
    predictions = np.full((30, 2), 0.4)
    predictions[0] = 0.95
    out = pair.run(predictions)
    assert pair.total_conflicts() > 0
    assert np.isfinite(out).all()


def test_weighted_sum_equals_fusion_of_trust_discounted_opinions():
    # No conflict and every modified trust equal to the trust: the precomputed
    # weights give what averaging fusion of the discounted opinions gives.
    trusts = [(0.6, 0.2, 0.2), (0.5, 0.25, 0.25), (0.8, 0.1, 0.1), (0.3, 0.3, 0.4)]
    samples = [(0.2, 0.3, 0.25, 0.35), (0.7, 0.6, 0.65, 0.75)]
    pair = Pair(conflict_threshold=1.0)
    for i, trust in enumerate(trusts):
        pair.add(make_model(f"M{i}", trust=trust))
    out = pair.run(np.array(samples).T)

    base_rate = 0.0  # previous prediction, 0 on a new combiner
    for probabilities, result in zip(samples, out):
        discounted = []
        for p, trust in zip(probabilities, trusts):
            opinion = opix_cpp.Opinion()
            opix_cpp.Opinion(p, 1 - p, 0, base_rate).trust_discounting(opix_cpp.Opinion(*trust), opinion)
            discounted.append(opinion)
        fused = opix_cpp.average_fusion(discounted)
        assert result == pytest.approx(fused.b + base_rate * fused.u, abs=2e-6)
        base_rate = float(result)


# --- the two ways: trust against modified trust -------------------------------


@pytest.mark.parametrize(
    "pattern, depends_on_modified_trust",
    [("-", False), ("C", True)],
    ids=["weighted-sum-way", "fusion-way"],
)
def test_fusion_way_discounts_by_modified_trust_weighted_sum_uses_trust(pattern, depends_on_modified_trust):
    outputs = []
    for e_belief in (0.2, 0.7):  # E's modified trust set apart, or equal to its trust
        pair = scene("")
        pair.set_modified_trust(4, e_belief, 0.9 - e_belief)
        outputs.append(run_scene(pair, pattern)[0])
    assert (outputs[0] != outputs[1]) == depends_on_modified_trust


def test_fusion_way_with_two_dogmatic_opinions_takes_the_mean_of_their_beliefs():
    # B and C trusted with modified belief 1: their discounted opinions keep
    # u = 0, and averaging fusion falls to the mean of those two beliefs.
    pair = scene("")
    pair.set_modified_trust(1, 1.0, 0.0)
    pair.set_modified_trust(2, 1.0, 0.0)
    out = pair.run([[0.8], [0.3], [0.4], [0.35], [0.35]])  # only A in conflict
    assert pair.models[0].pcumulative_conflict == 1
    assert out[0] == pytest.approx(0.35, abs=1e-7)


def test_fusion_refusing_a_sample_stops_the_batch_where_it_failed():
    # In sample 1 A is in conflict, so the sample is fused; the others'
    # modified trusts, set above 1 by hand, make the fused belief exceed 1,
    # which averaging fusion refuses. Samples before it keep their results,
    # the rest is untouched.
    pair = scene("")
    for other in range(1, 5):
        pair.set_modified_trust(other, 1.5, 0.0)
    predictions = [[0.5, 0.0, 0.5]] + [[0.5, 1.0, 0.5]] * 4
    with pytest.raises(ValueError, match=re.escape("b, d, u, a must be in range [0;1] and b+d+u=1")):
        pair.run(predictions)
    assert pair.output[0] != UNTOUCHED and pair.output[1:].tolist() == [UNTOUCHED] * 2
    assert pair.models[0].ncumulative_conflict == 1  # nothing rolled back


# The same refusal met at the sample after a run of quiet samples long enough
# to go eight at a time, with probabilities and with labels: the samples before
# it keep their results.
@pytest.mark.parametrize("predict", [False, True], ids=["probabilities", "labels"])
@pytest.mark.parametrize("mode", [0, 1])
def test_fusion_refusing_a_sample_after_a_quiet_stretch_stops_the_batch_there(mode, predict):
    pair = Pair(base_rate_choice=mode)
    pair.add(make_model("A", trust=TRUST_A))
    for name in "BCDE":
        pair.add(make_model(name, trust=TRUST_OTHERS))
    for other in range(1, 5):
        pair.set_modified_trust(other, 1.5, 0.0)
    a = [0.5] * 10 + [0.0] + [0.5] * 5
    others = [0.5] * 16
    with pytest.raises(ValueError, match=re.escape("b, d, u, a must be in range [0;1] and b+d+u=1")):
        pair.run([a] + [others] * 4, predict=predict)
    sentinel = 7 if predict else UNTOUCHED
    assert sentinel not in pair.output[:10].tolist() and pair.output[10:].tolist() == [sentinel] * 6


# A batch that stops at a refused fusion leaves every model and the combiner
# as the stages left them at the failing sample, whichever way the samples
# before it went, and the next batch goes on from there. Flow B's members all
# vote 1.0, and B's third sample puts member 0 in conflict, so B's samples
# fuse from then on; with 60 or 90 models of equal trust, rounding in the
# fusion of so many agreeing opinions soon refuses its result. B comes every
# fourth sample among five flows whose members nearly agree, on
# probabilities high enough that member 0's 0.0 departs from them too, which
# the combiner evaluates side by side. The live state at the error is B's, filed
# by the next batch's first sample under the flow of the last sample that
# completed: a next batch that starts with B starts it afresh, one that starts
# with that flow goes on with B's state. Each batch runs on a combiner that
# takes its short ways, one that takes none (debugging on) and the reference.
# With labels, true labels are counted and the batches write labels, which
# leaves the quiet samples in blocks.
REFUSED_FUSION = {
    f"{flows}-{start}-{labels}-{n}": (flows == "flows", start, labels == "labels", n)
    for flows, start in [("flows", "B-first"), ("flows", "last-completed-first"), ("no-flows", "")]
    for labels in ("labels", "probabilities")
    for n in (60, 90)
}


@pytest.mark.parametrize("flows, start, labels, n_models", REFUSED_FUSION.values(), ids=REFUSED_FUSION.keys())
def test_batch_after_a_refused_fusion_goes_on_from_the_failing_sample(flows, start, labels, n_models):
    samples = 160
    rng = np.random.default_rng(0)
    in_b = np.arange(samples) % 4 == 0
    ids = np.where(in_b, 0, 1 + np.cumsum(~in_b) % 5)
    centre = rng.uniform(0.75, 0.9, samples)
    agreeing = np.clip(centre + rng.normal(0.0, 0.003, (n_models, samples)), 0.0, 1.0).astype(np.float32)
    first = agreeing.copy()
    first[:, in_b] = 1.0
    first[0, np.flatnonzero(in_b)[2]] = 0.0
    true_labels = rng.random(samples) < 0.5 if labels else None

    settings = dict(multi_flow=flows, compare_to_true_labels=labels, m=0.5, r=1.0, trust_restore_speed=0.05)
    pairs = [Pair(debugging=debugging, **settings) for debugging in (False, True)]
    for pair in pairs:
        for i in range(n_models):
            pair.add(make_model(f"M{i}", trust=(0.52, 0.47, 0.01)))
        with pytest.raises(ValueError, match=re.escape("b, d, u, a must be in range [0;1] and b+d+u=1")):
            pair.run(first, ids=ids, labels=true_labels, predict=labels)
    fast, step_by_step = (pair.output for pair in pairs)
    np.testing.assert_array_equal(fast, step_by_step)
    failed = int(np.argmax(fast == (7 if labels else UNTOUCHED)))
    assert failed > 8 and (not flows or in_b[failed]), "a sample of B after its conflict refuses its fusion"

    next_ids = ids.copy()
    next_ids[0] = 0 if start == "B-first" else ids[failed - 1]
    outputs = [pair.run(agreeing, ids=next_ids, labels=true_labels, predict=labels) for pair in pairs]
    np.testing.assert_array_equal(*outputs)


@pytest.mark.parametrize("mode", [0, 1])
def test_rounding_past_one_is_clamped(mode):
    # Weights (1, 0, 0) in float32 sum to a final uncertainty of 0 only up to
    # rounding; the projected probability then lands an ulp above 1.
    pair = Pair(base_rate_choice=mode)
    for name, mcc in zip("ABC", (1.0, 0.0, 0.0)):
        pair.add(make_model(name, mcc=mcc))
    out = pair.run([[1.0, 1.0], [1.0, 1.0], [0.0, 0.0]])
    assert np.all((out >= 0) & (out <= 1))


# --- effective weights -----------------------------------------------------------


@pytest.mark.parametrize("mode", [0, 1])
def test_effective_weights_spread_the_probability_over_its_sources(mode):
    # Every modified trust follows the trust (no preset), B is the most trusted
    # model throughout and never in conflict.
    pair = Pair(debugging=True, base_rate_choice=mode)
    for name, trust in zip("ABCD", [TRUST_A, (0.9, 0.05, 0.05), (0.5, 0.3, 0.2), (0.4, 0.3, 0.3)]):
        pair.add(make_model(name, trust=trust))
    samples = [(0.8, 0.3, 0.3, 0.3), (0.5, 0.5, 0.5, 0.5), (0.45, 0.55, 0.5, 0.6)]
    out = pair.run(np.array(samples).T)
    assert pair.total_conflicts() == 1

    weights = np.array(pair.combiner.slm_weights)
    final_u = np.array(pair.combiner.slm_uncertainty[-1])
    previous = np.concatenate([[0.0], out[:-1]])
    for k, probabilities in enumerate(samples):
        spread = float(np.dot(probabilities, weights[:4, k]))
        if mode == 0:  # the base rate, the previous prediction, gets the last weight
            assert weights[4, k] == final_u[k]
            assert weights[:, k].sum() == pytest.approx(1.0, abs=1e-5)
            assert out[k] == pytest.approx(spread + previous[k] * weights[4, k], abs=1e-5)
        else:  # the picked model carries the base-rate share itself
            assert len(weights) == 4
            assert weights[:, k].sum() == pytest.approx(1.0, abs=1e-5)
            assert out[k] == pytest.approx(spread, abs=1e-5)


# --- traces -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, lists",
    [(0, (2, 2, 3, 3)), (1, (2, 2, 3, 2)), (2, (2, 2, 3, 2))],
)
def test_traces_hold_one_list_per_member_and_one_value_per_sample(mode, lists):
    pair = Pair(debugging=True, base_rate_choice=mode)
    pair.add(make_model("A", trust=TRUST_A))
    pair.add(make_model("B", trust=TRUST_OTHERS))
    pair.run([[0.9, 0.2, 0.6], [0.1, 0.3, 0.6]])

    traces = [getattr(pair.combiner, t) for t in TRACES]
    assert tuple(len(t) for t in traces) == lists
    assert all(len(values) == 3 for trace in traces for values in trace)
    assert min(min(values) for values in pair.combiner.slm_dist_to_avg) >= 0.0
    assert ("Previous prediction:" in pair.printout) == (mode == 0)


def test_traces_belong_to_the_last_batch_only():
    pair = scene("C-", base_rate_choice=0)
    assert all(getattr(pair.combiner, t) for t in TRACES)

    pair.combiner.slm_weights = [[1.0, 2.0]]  # assigned from Python: dropped at the next batch start
    pair.reference.slm_weights = [[1.0, 2.0]]
    pair.set(enable_debugging=False)
    run_scene(pair, "-")
    assert [getattr(pair.combiner, t) for t in TRACES] == [[], [], [], []]


# --- empty batches and refused batches ---------------------------------------------


@pytest.mark.parametrize("debugging", [False, True])
def test_empty_batch_resets_the_batch_and_evaluates_nothing(debugging):
    pair = scene("C", base_rate_choice=0)
    pair.set(enable_debugging=debugging)
    pair.run(samples=0)

    assert pair.printout == ""
    assert all(getattr(m, c) == 0 for m in pair.models for c in COUNTERS)
    expected_lists = (5, 5, 6, 6) if debugging else (0, 0, 0, 0)
    assert tuple(len(getattr(pair.combiner, t)) for t in TRACES) == expected_lists
    assert all(values == [] for t in TRACES for values in getattr(pair.combiner, t))
    # The conflict state was left alone: A still recovers in the next batch.
    pair.set(enable_debugging=True)
    run_scene(pair, "-")
    assert ways(pair) == ["fusion"]


def test_batch_without_models_is_refused_unless_empty(c_stdout):
    combiner = make_combiner(base_rate_choice=0)
    combiner.enable_debugging = True
    combiner.slm_weights = [[0.25]]
    out = np.full(3, UNTOUCHED, dtype=np.float32)

    with c_stdout() as printed, pytest.raises(ValueError):
        combiner.predict_proba(out)
    assert printed.text == ""
    assert out.tolist() == [UNTOUCHED] * 3
    assert combiner.slm_weights == [[0.25]]
    with pytest.raises(ValueError):
        combiner.predict(np.zeros(3, dtype=np.uint8))

    combiner.predict_proba(np.zeros(0, dtype=np.float32))  # an empty batch runs as usual
    assert (combiner.slm_weights, combiner.slm_uncertainty, combiner.slm_dist_to_avg) == ([[]], [[]], [])


def shorten_cache(pair):
    pair.models[1].prediction_cache = np.zeros(3, dtype=np.float32)
    pair.reference.models[1].predictions = np.zeros(3, dtype=np.float32)


def add_model_without_cache(pair):
    pair.add(make_model("F", trust=TRUST_OTHERS))


def arrays(ids=None, labels=None, flows=False, compare=False):
    """Switches flows and label comparison, and assigns the two arrays when given."""

    def setup(pair):
        pair.set(multi_flow=flows, compare_to_true_labels=compare)
        if ids is not None:
            pair.combiner.id_list = pair.reference.id_list = np.array(ids, dtype=np.int64)
        if labels is not None:
            pair.combiner.true_labels = pair.reference.true_labels = np.array(labels, dtype=bool)

    return setup


REFUSALS = {
    "cache-short": (shorten_cache, 'prediction_cache of model "B" holds 3 entries but the batch has 5 samples'),
    "cache-unset": (add_model_without_cache,
                    'prediction_cache of model "F" is not set (0 entries) but the batch has 5 samples'),
    "id-list-unset": (arrays(flows=True),
                      "id_list is not set (0 entries) but the batch has 5 samples (multi_flow is on)"),
    "id-list-short": (arrays(ids=[1, 2], flows=True),
                      "id_list holds 2 entries but the batch has 5 samples (multi_flow is on)"),
    "labels-unset": (
        arrays(compare=True),
        "true_labels is not set (0 entries) but the batch has 5 samples (compare_to_true_labels is on)",
    ),
    "labels-short": (
        arrays(labels=[True] * 4, compare=True),
        "true_labels holds 4 entries but the batch has 5 samples (compare_to_true_labels is on)",
    ),
}


@pytest.mark.parametrize("predict", [False, True], ids=["predict_proba", "predict"])
@pytest.mark.parametrize("break_inputs, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_batch_reading_past_an_array_is_refused_before_anything_changes(break_inputs, message, predict):
    pair = scene("C-C")  # conflict counts, counters and traces that a start would reset
    pair.load([[0.5] * 5] * 5)
    break_inputs(pair)

    # Pair.run checks that the output, the counters, the traces and the trust
    # are what the reference has without evaluating anything.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        pair.run(samples=5, predict=predict)
    assert pair.printout == ""

    # Given complete inputs, the next batch goes on from where sample "C-C" left.
    predictions = [[0.5] * 5] * len(pair.models)
    pair.run(predictions, ids=[4, 4, 5, 4, 5], labels=[True] * 5)


ACCEPTED = {
    "caches-longer-than-batch": lambda pair: pair.load([[0.5] * 9] * 5),
    "arrays-as-long-as-batch": arrays(ids=[1] * 5, labels=[True] * 5, flows=True, compare=True),
    "arrays-longer-than-batch": arrays(ids=[1] * 8, labels=[True] * 8, flows=True, compare=True),
    "short-arrays-left-unread": arrays(ids=[1], labels=[True], flows=False, compare=False),
}


@pytest.mark.parametrize("setup", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_batch_within_its_arrays_is_accepted(setup):
    pair = scene("")
    pair.load([[0.5] * 5] * 5)
    setup(pair)
    pair.run(samples=5)


BAD_OUTPUTS = {
    "proba-float64": ("predict_proba", np.zeros(4, dtype=np.float64)),
    "proba-strided": ("predict_proba", np.zeros(8, dtype=np.float32)[::2]),
    "proba-uint8": ("predict_proba", np.zeros(4, dtype=np.uint8)),
    "proba-2d": ("predict_proba", np.zeros((1, 4), dtype=np.float32)),
    "proba-list": ("predict_proba", [0.0] * 4),
    "labels-bool": ("predict", np.zeros(4, dtype=bool)),
    "labels-int64": ("predict", np.zeros(4, dtype=np.int64)),
    "labels-float32": ("predict", np.zeros(4, dtype=np.float32)),
    "labels-strided": ("predict", np.zeros(8, dtype=np.uint8)[::2]),
}


@pytest.mark.parametrize("method, out", BAD_OUTPUTS.values(), ids=BAD_OUTPUTS.keys())
def test_output_array_of_another_type_or_layout_is_refused(method, out):
    pair = scene("C-", base_rate_choice=0)
    pair.load([[0.5] * 4] * 5)
    before = np.array(out, copy=True)
    traces = [getattr(pair.combiner, t) for t in TRACES]

    with pytest.raises(TypeError):
        getattr(pair.combiner, method)(out)
    np.testing.assert_array_equal(np.asarray(out), before)
    assert [getattr(pair.combiner, t) for t in TRACES] == traces  # the batch never started

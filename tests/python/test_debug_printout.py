"""The debugging printout, byte for byte.

The module writes it with printf and puts to file descriptor 1, past Python's
sys.stdout; floats appear in printf's %g and %.3g forms, which Python's own
'%g' and '%.3g' reproduce for the float32 values widened to double.
"""

import numpy as np
import pytest

from evaluation_support import Pair, make_combiner, make_model, random_pair, random_predictions

# Two models (A with pclass_bonus 0.125), mode 0, flows 3, 3, 8; the class-1
# probabilities are A: 0.9375, 0.75, 0.25 and B: 0.5, 0.75, 0.25.
PRIOR_MODE = [
    # Sample 0, flow 3 afresh: base rate and reference 0.49; A and B both in conflict.
    '--------------------------------------------',
    'Iteration 0',
    'Flow ID: 3 ',
    '* Initialization',
    'Information opinions:',
    'Model A: b = 0.9375, d = 0.0625, u = 0, a = 0.49',
    'Model B: b = 0.5, d = 0.5, u = 0, a = 0.49',
    '',
    '* Before trust update',
    'Discounted information opinions:',
    'Model A: b = 0.703125, d = 0.046875, u = 0.25, a = 0.49',
    'Model B: b = 0.25, d = 0.25, u = 0.5, a = 0.49',
    'Reference opinion: b = 0.49, d = 0.51, u = 0, a = 0',
    '* Conflict statistics',
    'Conflict:0.447 0.01 ',
    'Average conflict = 0.229',
    'Distance to average: 0.219 -0.219 ',
    '',
    'Model A: Conflict count = 1, curr_penalty = 0.25, bonus = 0.125',
    'Model B: Conflict count = 1, curr_penalty = 0.25, bonus = 0',
    '',
    '* After trust update',
    'Discounted information opinions:',
    'Model A: b = 0.585938, d = 0.0390625, u = 0.375, a = 0.49',
    'Model B: b = 0.125, d = 0.125, u = 0.75, a = 0.49',
    '',
    '* Effective weights:',
    'Model A: 0.417',
    'Model B: 0.0833',
    'Previous prediction: 0.5',
    '',
    '* Final opinion:b = 0.432292, d = 0.0677084, u = 0.5, a = 0.49',
    'Base rate contribution = 0.245',
    'Class 1 Probability = 0.677',
    # Sample 1, flow 3 resumed: everybody agrees, both counts decay to 0.5 (fusion way).
    '--------------------------------------------',
    'Iteration 1',
    'Flow ID: 3 ',
    '* Initialization',
    'Information opinions:',
    'Model A: b = 0.75, d = 0.25, u = 0, a = 0.677292',
    'Model B: b = 0.75, d = 0.25, u = 0, a = 0.677292',
    '',
    '* Before trust update',
    'Discounted information opinions:',
    'Model A: b = 0.46875, d = 0.15625, u = 0.375, a = 0.677292',
    'Model B: b = 0.1875, d = 0.0625, u = 0.75, a = 0.677292',
    'Reference opinion: b = 0.677292, d = 0.322708, u = 0, a = 0',
    '* Conflict statistics',
    'Conflict:0.0727 0.0727 ',
    'Average conflict = 0.0727',
    'Distance to average: 0 0 ',
    '',
    'Model A: Conflict count = 0.5, curr_penalty = 0.167, bonus = 0.125',
    'Model B: Conflict count = 0.5, curr_penalty = 0.167, bonus = 0',
    '',
    '* After trust update',
    'Discounted information opinions:',
    'Model A: b = 0.53125, d = 0.177083, u = 0.291667, a = 0.677292',
    'Model B: b = 0.25, d = 0.0833333, u = 0.666667, a = 0.677292',
    '',
    '* Effective weights:',
    'Model A: 0.493',
    'Model B: 0.101',
    'Previous prediction: 0.406',
    '',
    '* Final opinion:b = 0.445652, d = 0.148551, u = 0.405797, a = 0.677292',
    'Base rate contribution = 0.275',
    'Class 1 Probability = 0.72',
    # Sample 2, flow 8 afresh: no conflict (weighted-sum way).
    '--------------------------------------------',
    'Iteration 2',
    'Flow ID: 8 ',
    '* Initialization',
    'Information opinions:',
    'Model A: b = 0.25, d = 0.75, u = 0, a = 0.49',
    'Model B: b = 0.25, d = 0.75, u = 0, a = 0.49',
    '',
    '* Before trust update',
    'Discounted information opinions:',
    'Model A: b = 0.1875, d = 0.5625, u = 0.25, a = 0.49',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 0.49',
    'Reference opinion: b = 0.49, d = 0.51, u = 0, a = 0',
    '* Conflict statistics',
    'Conflict:0.24 0.24 ',
    'Average conflict = 0.24',
    'Distance to average: 0 0 ',
    '',
    'Model A: Conflict count = 0, curr_penalty = 0, bonus = 0',
    'Model B: Conflict count = 0, curr_penalty = 0, bonus = 0',
    '',
    '* After trust update',
    'Discounted information opinions:',
    'Model A: b = 0.1875, d = 0.5625, u = 0.25, a = 0.49',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 0.49',
    '',
    '* Effective weights:',
    'Model A: 0.5',
    'Model B: 0.167',
    'Previous prediction: 0.333',
    '',
    '* Final opinion:b = 0.166667, d = 0.5, u = 0.333333, a = 0.49',
    'Base rate contribution = 0.163',
    'Class 1 Probability = 0.33',
]

# Three models (A with pclass_bonus 0.125), mode 1, flows 3, 8; the class-1
# probabilities are A: 1, 0.5, B: 0.25, 0.25 and C: 0.25, 0.75. (With two models
# mode 1 can put neither in conflict: both sit at the same distance from the mean.)
TRUST_MODE = [
    # Sample 0, flow 3 afresh: A, the most trusted, sets the base rate; A in conflict above the average.
    '--------------------------------------------',
    'Iteration 0',
    'Flow ID: 3 ',
    '* Initialization',
    'Information opinions:',
    'Model A: b = 1, d = 0, u = 0, a = 1',
    'Model B: b = 0.25, d = 0.75, u = 0, a = 1',
    'Model C: b = 0.25, d = 0.75, u = 0, a = 1',
    '',
    '* Before trust update',
    'Discounted information opinions:',
    'Model A: b = 0.75, d = 0, u = 0.25, a = 1',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 1',
    'Model C: b = 0.125, d = 0.375, u = 0.5, a = 1',
    'Reference opinion: b = 0.5, d = 0.5, u = 0, a = 0',
    '* Conflict statistics',
    'Conflict:0.5 0.25 0.25 ',
    'Average conflict = 0.333',
    'Distance to average: 0.167 -0.0833 -0.0833 ',
    '',
    'Model A: Conflict count = 1, curr_penalty = 0.25, bonus = 0.125',
    'Model B: Conflict count = 0, curr_penalty = 0, bonus = 0',
    'Model C: Conflict count = 0, curr_penalty = 0, bonus = 0',
    '',
    '* After trust update',
    'Discounted information opinions:',
    'Model A: b = 0.625, d = 0, u = 0.375, a = 1',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 1',
    'Model C: b = 0.125, d = 0.375, u = 0.5, a = 1',
    '',
    '* Effective weights:',
    'Model A: 0.7',
    'Model B: 0.15',
    'Model C: 0.15',
    '',
    '* Final opinion:b = 0.325, d = 0.225, u = 0.45, a = 1',
    'Base rate contribution = 0.45',
    'Class 1 Probability = 0.775',
    # Sample 1, flow 8 afresh: A in conflict below the average.
    '--------------------------------------------',
    'Iteration 1',
    'Flow ID: 8 ',
    '* Initialization',
    'Information opinions:',
    'Model A: b = 0.5, d = 0.5, u = 0, a = 0.5',
    'Model B: b = 0.25, d = 0.75, u = 0, a = 0.5',
    'Model C: b = 0.75, d = 0.25, u = 0, a = 0.5',
    '',
    '* Before trust update',
    'Discounted information opinions:',
    'Model A: b = 0.375, d = 0.375, u = 0.25, a = 0.5',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 0.5',
    'Model C: b = 0.375, d = 0.125, u = 0.5, a = 0.5',
    'Reference opinion: b = 0.5, d = 0.5, u = 0, a = 0',
    '* Conflict statistics',
    'Conflict:0 0.25 0.25 ',
    'Average conflict = 0.167',
    'Distance to average: -0.167 0.0833 0.0833 ',
    '',
    'Model A: Conflict count = 1, curr_penalty = 0.25, bonus = 0.125',
    'Model B: Conflict count = 0, curr_penalty = 0, bonus = 0',
    'Model C: Conflict count = 0, curr_penalty = 0, bonus = 0',
    '',
    '* After trust update',
    'Discounted information opinions:',
    'Model A: b = 0.3125, d = 0.3125, u = 0.375, a = 0.5',
    'Model B: b = 0.125, d = 0.375, u = 0.5, a = 0.5',
    'Model C: b = 0.375, d = 0.125, u = 0.5, a = 0.5',
    '',
    '* Effective weights:',
    'Model A: 0.7',
    'Model B: 0.15',
    'Model C: 0.15',
    '',
    '* Final opinion:b = 0.275, d = 0.275, u = 0.45, a = 0.5',
    'Base rate contribution = 0.225',
    'Class 1 Probability = 0.5',
]

A_WITH_BONUS = dict(name="A", trust=(0.75, 0.125, 0.125), bonuses=(0.0, 0.125))
SMALL_CASES = {
    "prior-mode": (
        0,
        [dict(A_WITH_BONUS, predictions=[0.9375, 0.75, 0.25]),
         dict(name="B", trust=(0.5, 0.25, 0.25), predictions=[0.5, 0.75, 0.25])],
        [3, 3, 8],
        PRIOR_MODE,
    ),
    "trust-mode": (
        1,
        [dict(A_WITH_BONUS, predictions=[1.0, 0.5]),
         dict(name="B", trust=(0.5, 0.25, 0.25), predictions=[0.25, 0.25]),
         dict(name="C", trust=(0.5, 0.25, 0.25), predictions=[0.25, 0.75])],
        [3, 8],
        TRUST_MODE,
    ),
}


@pytest.mark.parametrize("mode, models, ids, expected_lines", SMALL_CASES.values(), ids=SMALL_CASES.keys())
def test_printout_of_a_small_case(mode, models, ids, expected_lines, c_stdout):
    combiner = make_combiner(base_rate_choice=mode)
    combiner.enable_debugging = True
    combiner.multi_flow = True
    combiner.id_list = np.array(ids, dtype=np.int64)
    registered = [make_model(**arguments) for arguments in models]
    for model in registered:
        combiner.add_model(model)

    with c_stdout() as printed:
        combiner.predict_proba(np.zeros(len(ids), dtype=np.float32))
    assert printed.text == "\n".join(expected_lines) + "\n"


@pytest.mark.parametrize("multi_flow", [False, True], ids=["one-flow", "flows"])
@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("seed", range(3))
def test_printout_matches_float32_reference(seed, mode, multi_flow):
    pair, rng = random_pair(300 + seed, 4, mode, debugging=True, multi_flow=multi_flow)
    for _ in range(2):
        pair.run(random_predictions(rng, 4, 6), ids=rng.integers(-2, 2, 6))
        assert pair.printout == pair.expected_printout


@pytest.mark.parametrize("debugging", [False, True])
def test_printout_bypasses_sys_stdout(debugging, capsys):
    pair = Pair(debugging=debugging)
    pair.add(make_model("A", trust=(0.6, 0.2, 0.2)))
    pair.run([[0.3, 0.8]])
    assert bool(pair.printout) == debugging
    assert capsys.readouterr().out == ""


def test_conflict_statistics_show_signed_distances_on_both_sides(c_stdout):
    # The previous prediction is made exactly 0.5 by a lone, fully trusted
    # model; then three models vote 0.5, 0.6 and 1.0 in mode 0: conflicts 0,
    # 0.1 and 0.5, average 0.2; the first and the third are in conflict.
    combiner = make_combiner(base_rate_choice=0)
    combiner.enable_debugging = True
    models = [make_model("X", trust=(1.0, 0.0, 0.0), predictions=[0.5])]
    combiner.add_model(models[0])
    with c_stdout():
        combiner.predict_proba(np.zeros(1, dtype=np.float32))

    models += [make_model("Y", trust=(0.6, 0.2, 0.2), predictions=[0.6]),
               make_model("Z", trust=(0.6, 0.2, 0.2), predictions=[1.0])]
    for model in models[1:]:
        combiner.add_model(model)
    with c_stdout() as printed:
        combiner.predict_proba(np.zeros(1, dtype=np.float32))

    assert (
        "* Conflict statistics\n"
        "Conflict:0 0.1 0.5 \n"
        "Average conflict = 0.2\n"
        "Distance to average: -0.2 -0.1 0.3 \n"
        "\n"
        "Model X: Conflict count = 1, curr_penalty = 0.25, bonus = 0\n"
        "Model Y: Conflict count = 0, curr_penalty = 0, bonus = 0\n"
        "Model Z: Conflict count = 1, curr_penalty = 0.25, bonus = 0\n"
    ) in printed.text
    assert [d for (d,) in combiner.slm_dist_to_avg] == pytest.approx([0.2, 0.1, 0.3], abs=1e-6)  # without sign

"""Per-flow evaluation state (multi_flow) and what a batch hands on to the next."""

import re

import numpy as np
import pytest

from evaluation_support import Pair, fields, make_model, random_pair, random_predictions
from reference_model import FLOW_START, INT64_MIN

# --- the float32 reference over random flows ------------------------------------


@pytest.mark.parametrize("mode, n_models", [(0, 3), (1, 4), (2, 3)])
@pytest.mark.parametrize("seed", range(4))
def test_flows_match_float32_reference(seed, mode, n_models):
    pair, rng = random_pair(200 + seed, n_models, mode, compare_to_true_labels=True)
    conflicts = 0
    for batch in range(5):
        # Now and then a batch without flows; every other batch with the printout and traces.
        pair.set(multi_flow=bool(rng.random() < 0.75), enable_debugging=batch % 2 == 1)
        samples = 10
        pair.run(
            random_predictions(rng, n_models, samples),
            ids=rng.integers(0, 3, samples),
            labels=rng.random(samples) < 0.5,
        )
        conflicts += pair.total_conflicts()
    assert conflicts > 0, "the scenario should put models in conflict"


# --- a probe: five models, A the one that falls into conflict --------------------
#
# Mode 0, so each sample's reference belief is the previous prediction of its
# flow (0.49 when the flow starts afresh); the printout shows it. A's penalty,
# traced per sample, shows its conflict count: m = 0.5, r = 1, the count decays
# by 0.25 per agreeing sample.

VOTES = {"C": (0.95, 0.45), "-": (0.6, 0.6)}  # "C": A in conflict; "-": all agree


def probe():
    pair = Pair(debugging=True, multi_flow=True, base_rate_choice=0, trust_restore_speed=0.25)
    pair.add(make_model("A", trust=(0.6, 0.2, 0.2)))
    for name in "BCDE":
        pair.add(make_model(name, trust=(0.7, 0.2, 0.1)))
    return pair


def run_probe(pair, pattern, ids=None):
    if not pattern:
        return pair.run(samples=0)
    a_row = [VOTES[s][0] for s in pattern]
    others = [VOTES[s][1] for s in pattern]
    return pair.run([a_row] + [others] * 4, ids=ids)


def reference_beliefs(printout):
    return [float(b) for b in re.findall(r"^Reference opinion: b = (\S+),", printout, re.M)]


def penalty(count):
    return count * 0.5 / (count + 1.0)


# Flow ids 7, 7, 9, 7 in one batch, after a batch whose last sample belonged to
# flow 5, or to flow 7 itself. Sample 0 puts A in conflict, the rest agree.
@pytest.mark.parametrize(
    "last_flow, a_counts",
    [
        (5, [1.0, 0.75, 0.0, 0.5]),  # 7 starts afresh; 9 afresh; 7 resumes from sample 1
        (7, [2.0, 1.75, 0.0, 1.5]),  # 7 goes on from the previous batch
    ],
    ids=["previous-batch-ended-with-5", "previous-batch-ended-with-7"],
)
def test_flows_within_a_batch(last_flow, a_counts):
    pair = probe()
    previous = run_probe(pair, "C", ids=[last_flow])[-1]

    out = run_probe(pair, "C---", ids=[7, 7, 9, 7])
    first = FLOW_START if last_flow == 5 else previous
    assert reference_beliefs(pair.printout) == pytest.approx([first, out[0], FLOW_START, out[1]], rel=1e-5)
    assert pair.combiner.slm_penalties[0] == pytest.approx([penalty(c) for c in a_counts], abs=1e-6)
    assert re.findall(r"^Flow ID: (.*)$", pair.printout, re.M) == ["7 ", "7 ", "9 ", "7 "]


def test_flows_three_four_three_resume_the_first_flows_prediction():
    pair = probe()
    out = run_probe(pair, "---", ids=[3, 4, 3])
    assert reference_beliefs(pair.printout) == pytest.approx([FLOW_START, FLOW_START, out[0]], rel=1e-5)


# Earlier batches put A in conflict on every sample ("C"); the final batch
# agrees. Whether its last sample goes on from the state that was live before
# the batch (same reference belief, A still penalised) or starts afresh.
NO_FLOWS = None
CARRY_OVER = {
    "last-flow-carries": ([[7, 9]], [9], True),
    "earlier-flow-starts-afresh": ([[7, 9]], [7], False),
    "flows-off-in-between": ([[7], NO_FLOWS], [7], True),
    "new-flow-after-flows-off": ([[7], NO_FLOWS], [8], False),
    "empty-batch-in-between": ([[7], []], [7], True),
    "first-flow-sample-files-under-most-negative-id": ([NO_FLOWS], [5, INT64_MIN], True),
    "first-flow-sample-other-ids": ([NO_FLOWS], [5, 6], False),
}


@pytest.mark.parametrize("earlier, final_ids, continues", CARRY_OVER.values(), ids=CARRY_OVER.keys())
def test_only_the_live_flow_carries_into_the_next_batch(earlier, final_ids, continues):
    pair = probe()
    outputs = [np.float32(0.0)]
    for ids in earlier:
        pair.set(multi_flow=ids is not NO_FLOWS)
        pattern = "CC" if ids is NO_FLOWS else "C" * len(ids)
        out = run_probe(pair, pattern, ids=ids)
        outputs.extend(out)

    pair.set(multi_flow=True)
    run_probe(pair, "-" * len(final_ids), ids=final_ids)
    last_belief = reference_beliefs(pair.printout)[-1]
    last_penalty = pair.combiner.slm_penalties[0][-1]
    if continues:
        assert last_belief == pytest.approx(outputs[-1], rel=1e-5)
        assert last_penalty > 0
    else:
        assert last_belief == pytest.approx(FLOW_START, rel=1e-5)
        assert last_penalty == 0


def test_without_flows_the_live_state_runs_on_across_batches():
    pair = probe()
    pair.set(multi_flow=False)
    pair.combiner.id_list = np.array([1], dtype=np.int64)  # shorter than the batches: never read
    first = run_probe(pair, "C-")
    second = run_probe(pair, "--")
    assert "Flow ID" not in pair.printout
    # Mode 0: each sample is measured against the one before it, over the batch boundary.
    assert reference_beliefs(pair.printout) == pytest.approx([first[-1], second[0]], rel=1e-5)
    assert pair.combiner.slm_penalties[0] == pytest.approx([penalty(0.5), penalty(0.25)], abs=1e-6)


def test_refused_batch_keeps_the_flow_state():
    pair = probe()
    run_probe(pair, "C", ids=[7])
    pair.load([[0.6, 0.6]] * 5, ids=[7])
    with pytest.raises(ValueError, match="id_list holds 1 entries but the batch has 2 samples"):
        pair.run(samples=2)
    run_probe(pair, "-", ids=[7])
    assert pair.combiner.slm_penalties[0] == pytest.approx([penalty(0.75)])


# A dogmatic trust (u = 0): its modified belief is the trust less 0.05 whenever
# modify_trust builds it, but a flow start copies the trust as it is.
@pytest.mark.parametrize(
    "ids, expected",
    [
        (None, (0.95, 0.05, 0.3, 0.2)),  # no flows: as set before the batch
        ([1], (1.0, 0.0, 0.0, 0.0)),  # fresh flow: all four fields copied from the trust
        ([1, 1], (0.95, 0.05, 0.0, 0.0)),  # resumed flow: b and d rebuilt from trust and penalty
        ([1, 2], (1.0, 0.0, 0.0, 0.0)),
        ([1, 2, 1], (0.95, 0.05, 0.0, 0.0)),
    ],
    ids=["flows-off", "fresh", "resumed", "fresh-second-flow", "resumed-after-other-flow"],
)
def test_flow_start_copies_the_trust_and_resumption_rebuilds_it(ids, expected):
    pair = Pair(multi_flow=ids is not None)
    model = pair.add(make_model("A", trust=(1.0, 0.0, 0.0)))
    pair.set_modified_trust(0, 0.95, 0.05, 0.3, 0.2)
    samples = len(ids) if ids else 2
    pair.run([[0.7] * samples], ids=ids)
    assert fields(model.modified_trust) == pytest.approx(expected, abs=1e-7)



# Long batches of interleaved flows, mostly quiet, so that most flow switches
# file and bring back models at rest, now and then one in conflict or
# recovering. The models do not always start at rest: a modified trust set
# apart from the trust before a batch, or a dogmatic trust (a fresh flow copies
# it, while a recovered flow holds the trust less 0.05). With 6 flows, nearly
# every run of eight samples meets a flow twice; with 40, most runs meet eight
# different flows, which are evaluated side by side.
@pytest.mark.parametrize("flows", [6, 40])
@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("start", ["at-rest", "modified-apart", "dogmatic"])
def test_flows_of_long_mostly_quiet_batches_match_reference(mode, start, flows):
    rng = np.random.default_rng([7, mode, len(start), flows])
    pair = Pair(multi_flow=True, base_rate_choice=mode, compare_to_true_labels=True, r=2.0)
    trusts = [(0.6, 0.2, 0.2), (0.7, 0.2, 0.1), (0.5, 0.3, 0.2), (0.8, 0.1, 0.1)]
    if start == "dogmatic":
        trusts[1] = (0.97, 0.03, 0.0)
    for i, trust in enumerate(trusts):
        pair.add(make_model(f"M{i}", trust=trust, bonuses=(0.05, 0.1)))
    conflicts = 0
    for samples in (700, 300, 257):
        if start == "modified-apart":
            pair.set_modified_trust(2, 0.3, 0.5, 0.2)
        centre = rng.uniform(0.0, 1.0, samples)
        predictions = np.clip(centre + rng.normal(0.0, 0.01, (len(trusts), samples)), 0.0, 1.0)
        outliers = rng.random((len(trusts), samples)) < 0.01
        predictions[outliers] = rng.uniform(0.0, 1.0, outliers.sum())
        # The middle batch makes labels, which leave the stretches in blocks.
        pair.run(predictions.astype(np.float32), ids=rng.integers(0, flows, samples), labels=rng.random(samples) < 0.5,
                 predict=samples == 300)
        conflicts += pair.total_conflicts()
    assert conflicts > 0, "the batches should put models in conflict"

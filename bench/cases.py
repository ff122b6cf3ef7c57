"""The benchmark's cases: the rows it times, their input data and combiners, and the goals they are judged by
(docs/benchmark.md says where each goal comes from)."""

import gc
import json
import sys
from functools import partial

import numpy as np
import threadpoolctl

import opix_cpp
from harness import Timed, peak_added, touched, warm_up

MEMBER_COUNTS = (2, 5, 10, 20)
MODES = (0, 1)
FLOW_COUNTS = (10, 1_000, 100_000)
FLOW_MEMBERS = 5           # members of the flow rows
FLIP_SHARE = 0.05          # share of samples on which one member flips to the other side
NOISE = 0.03               # members' deviation from the common base probability (uniform, +-)
SEED = 20240611

# Speed goals (ratios from one run at N = 10^6): the combiner's CPU time at most `limit` times that of numpy
# soft voting over the same (n, N) matrix on one BLAS thread. docs/benchmark.md says where each comes from.
# (n, mode, members disagree on 5% of the samples, interleaved flows, limit)
SPEED_GOALS = ((5, 0, False, 0, 3.0),
               (5, 1, False, 0, 2.5),
               (5, 0, True, 0, 8.0),
               (20, 0, False, 0, 3.0),
               (5, 0, True, 1_000, 15.0))
FLAT_TOLERANCE = 1.25      # "flat": ns per sample at N at most this times the figure at N/10
MEMORY_SLOPE_KIB = 256     # "O(n + flows), not O(N)": added peak memory may grow by at most this from N/10 to N

# Table C: (n, mode, disagreeing members, flows)
GROWTH_CASES = ((5, 0, False, 0), (5, 0, True, 0), (5, 1, True, 0), (20, 0, True, 0),
                (5, 0, True, 1_000), (5, 0, True, 100_000))


# ----------------------------------------------------------------------------------------------
# Input data
# ----------------------------------------------------------------------------------------------

def mccs_for(n):
    """A different MCC per member, from 0.9 (first) down to 0.5 (last)."""
    return np.linspace(0.9, 0.5, n)


def make_predictions(n, n_samples, seed=SEED):
    """Class-1 probabilities of n members for n_samples samples, as two (n, N) float32 matrices.

    Agreeing members: every member's probability is a common per-sample base
    probability (a confident classifier's output: 0.70-0.95 for a class-1
    sample, 0.05-0.30 for a class-0 sample) plus uniform noise of +-NOISE, so
    that no member's conflict departs from the average by more than
    2 * NOISE < 0.15 (the default conflict_threshold).

    Disagreeing members: the same matrix, except that on a seeded random
    FLIP_SHARE of the samples one randomly chosen member flips to the other
    side (p -> 1 - p).

    Returns (agree, disagree, flipped share); each row is C-contiguous, so it
    can serve as a member's prediction_cache without a copy.
    """
    rng = np.random.default_rng([seed, n, n_samples])
    positive = rng.random(n_samples, dtype=np.float32) < 0.5
    base = rng.random(n_samples, dtype=np.float32) * np.float32(0.25)
    base = np.where(positive, np.float32(0.70) + base, np.float32(0.05) + base).astype(np.float32)
    agree = rng.random((n, n_samples), dtype=np.float32)
    agree *= np.float32(2 * NOISE)
    agree -= np.float32(NOISE)
    agree += base
    np.clip(agree, 0.0, 1.0, out=agree)
    disagree = agree.copy()
    flipped = np.flatnonzero(rng.random(n_samples) < FLIP_SHARE)
    who = rng.integers(0, n, flipped.size)
    disagree[who, flipped] = np.float32(1.0) - disagree[who, flipped]
    return agree, disagree, flipped.size / n_samples


def flow_ids(n_samples, n_flows, seed=SEED):
    """int64 flow id per sample: n_flows arbitrary 64-bit ids, interleaved at random.

    Each sample draws its flow uniformly, so consecutive samples almost always
    belong to different flows and nearly every sample files one flow's state
    and brings back another's.
    """
    rng = np.random.default_rng([seed, n_flows, n_samples, 7])
    ids = rng.choice(np.iinfo(np.int64).max, size=n_flows, replace=False).astype(np.int64)
    return np.ascontiguousarray(ids[rng.integers(0, n_flows, n_samples)])


def build_combiner(matrix, mode):
    """`OPIX_cpp()` with its defaults (mode 1: base_rate_choice set to 1 afterwards, r stays 5).

    Returns the combiner and its members; the caller keeps the members alive.
    """
    combiner = opix_cpp.OPIX_cpp()
    combiner.base_rate_choice = mode
    members = []
    for i, mcc in enumerate(mccs_for(matrix.shape[0])):
        model = opix_cpp.BSL_SM_cpp()
        model.name = f"member{i}"
        model.trust_from_mcc(float(mcc))
        model.prediction_cache = matrix[i]          # shared with numpy, not copied
        combiner.add_model(model)
        members.append(model)
    return combiner, members


def soft_voting_weights(n):
    w = mccs_for(n)
    return (w / w.sum()).astype(np.float32)


def conflicts(members):
    return sum(m.pcumulative_conflict + m.ncumulative_conflict for m in members)


# ----------------------------------------------------------------------------------------------
# The rows: tables A (no flows), B (interleaved flows) and C (growth)
# ----------------------------------------------------------------------------------------------

def _switched(combiner, multi_flow, out):
    def call():
        combiner.multi_flow = multi_flow
        combiner.predict_proba(out)
    return call


def _tiles(row, matrix, ids, length):
    """The row's batch cut into tiles of `length` samples, each on a combiner of its own (with the row's
    settings), so that the tiles together go through the same data as the row's one long batch."""
    tiles = []
    for start in range(0, matrix.shape[1], length):
        window = slice(start, start + length)
        tile = _case(row["n"], row["mode"], row["disagree"], row["flows"], matrix[:, window], row["flipped_share"])
        if row["flows"]:
            tile["combiner"].id_list = np.ascontiguousarray(ids[window])
            tile["combiner"].multi_flow = True
        warm_up(tile["combiner"])
        tiles.append(tile)
    return tiles


def _one_after_another(tiles, out):
    calls = [partial(tile["combiner"].predict_proba, out) for tile in tiles]

    def call():
        for predict in calls:
            predict()
    return call


def _case(n, mode, disagree, flows, matrix, flipped):
    combiner, members = build_combiner(matrix, mode)
    return {"n": n, "mode": mode, "disagree": disagree, "flows": flows,
            "flipped_share": flipped if disagree else 0.0, "combiner": combiner, "members": members}


def build_rows(n_main, n_small, step, core_check):
    """Every row of the three tables, each with its combiner, members and `Timed` calls; and the flow ids by count."""
    speed_goal_cases = {goal_case[:4] for goal_case in SPEED_GOALS}
    data = {n: make_predictions(n, n_main) for n in MEMBER_COUNTS}
    ids = {flows: flow_ids(n_main, flows) for flows in FLOW_COUNTS}
    batch, flow_rows, growth = [], [], []

    for n in MEMBER_COUNTS:
        agree, disagree, flipped = data[n]
        w = soft_voting_weights(n)
        out_np = touched(n_main, np.float32)
        for mode in MODES:
            for is_disagree, matrix in ((False, agree), (True, disagree)):
                row = _case(n, mode, is_disagree, 0, matrix, flipped)
                out = touched(n_main, np.float32)
                warm_up(row["combiner"])
                row["timed"] = Timed(step, partial(row["combiner"].predict_proba, out),
                                     budgeted=[("numpy", partial(np.dot, w, matrix, out=out_np))],
                                     check=core_check if (n, mode, is_disagree, 0) in speed_goal_cases else None)
                batch.append(row)

    n = FLOW_MEMBERS
    agree, disagree, flipped = data[n]
    w = soft_voting_weights(n)
    out_np = touched(n_main, np.float32)
    for mode in MODES:
        for is_disagree, matrix in ((False, agree), (True, disagree)):
            for flows in FLOW_COUNTS:
                row = _case(n, mode, is_disagree, flows, matrix, flipped)
                combiner = row["combiner"]
                combiner.id_list = ids[flows]
                out = touched(n_main, np.float32)
                warm_up(combiner)
                # primary: multi_flow on; once: the same batch, same combiner, multi_flow off
                row["timed"] = Timed(step, _switched(combiner, True, out),
                                     once=[("no_flow", _switched(combiner, False, out))],
                                     budgeted=[("numpy", partial(np.dot, w, matrix, out=out_np))],
                                     check=core_check if (n, mode, is_disagree, flows) in speed_goal_cases else None)
                flow_rows.append(row)

    for n, mode, is_disagree, flows in GROWTH_CASES:
        agree, disagree, flipped = data[n]
        row = _case(n, mode, is_disagree, flows, disagree if is_disagree else agree, flipped)
        combiner = row["combiner"]
        if flows:
            combiner.id_list = ids[flows]
            combiner.multi_flow = True
        out_big = touched(n_main, np.float32)
        warm_up(combiner)
        row["tiles"] = _tiles(row, disagree if is_disagree else agree, ids.get(flows), n_small)
        row["timed"] = Timed(step, partial(combiner.predict_proba, out_big),
                             once=[("small", _one_after_another(row["tiles"], touched(n_small, np.float32)))],
                             check=core_check if flows <= 1_000 else None)
        growth.append(row)

    return batch, flow_rows, growth, ids


def count_conflicts(rows):
    """The counters of one more primary call (a flow row's last timed call ran with multi_flow off)."""
    for row in rows:
        row["timed"].calls[0][1]()
        row["conflicts"] = conflicts(row["members"])


def memory_child(case):
    """One measured call in this fresh process; prints its figures as JSON."""
    n, n_samples, mode, flows = case["n"], case["N"], case["mode"], case["flows"]
    agree, disagree, _ = make_predictions(n, case["data_N"])
    matrix = disagree if case["disagree"] else agree
    del agree, disagree                         # (the other matrix; freed before the peak reset)
    combiner, members = build_combiner(matrix, mode)
    if flows:
        combiner.id_list = flow_ids(case["data_N"], flows)
        combiner.multi_flow = True
    out = touched(n_samples, np.float32)
    warm_up(combiner, samples=16)
    w = soft_voting_weights(n)
    view = np.ascontiguousarray(matrix[:, :n_samples])
    out_np = touched(n_samples, np.float32)
    gc.collect()
    gc.disable()
    combiner_kib, method = peak_added(lambda: combiner.predict_proba(out))
    with threadpoolctl.threadpool_limits(1):
        np.dot(w, view, out=out_np)             # warm-up of the BLAS call
        numpy_kib, _ = peak_added(lambda: np.dot(w, view, out=out_np))
    json.dump({"combiner_kib": combiner_kib, "numpy_kib": numpy_kib, "method": method,
               "conflicts": conflicts(members)}, sys.stdout)

#!/usr/bin/env python3
"""Speed and memory of opix_cpp's batch prediction, next to numpy soft voting on one BLAS thread.

Prints tables measured in one process, so that the ratios hold on a noisy
machine (every figure of a row is timed in alternation with the figures it is
compared with):

  A. `predict_proba` on N samples for n = 2, 5, 10, 20 members, in mode 0
     ("prior") and mode 1 ("trust"), with members that agree and with members
     that disagree on about 5% of the samples (the fusion way active);
  B. the same with `multi_flow` on over 10, 1,000 and 100,000 interleaved
     flows, next to the same batch without flows;
  C. growth: cost per sample in batches of N/10 and of N samples (over the
     same N samples), and the peak memory that one call adds beyond the
     caller's arrays (measured in fresh child processes);

then the goals as ratios from this run, each with PASS or MISS (or SHARED: a
miss measured only on a shared core, see CoreCheck).

Every timed call records its wall time and the CPU time of the calling thread.
The baseline, numpy soft voting (np.dot), runs inside
threadpoolctl.threadpool_limits(1), so that its work, like the combiner's (the
module starts no threads), runs on the calling thread; the ratios compare CPU
time on both sides, which a loaded machine does not inflate the way it
inflates wall time. What CPU time does not show is a core shared with another
thread (a virtual machine's, with another tenant's on its host): so every
round of a goal row is bracketed by a core check (CoreCheck), and a goal row
none of whose rounds ran on a steady core gets more rounds.

Needs threadpoolctl (`pip install threadpoolctl`; scikit-learn brings it, so the
[sklearn] and [test] extras have it).

Run:  python3 bench/benchmark.py [--quick] [--repeats K] [--json PATH]

--quick      N = 10^5 (growth from 10^4) and 2 rounds: a smoke run of well under a minute
--repeats K  best of K rounds per figure (default 5; 2 with --quick)
--json PATH  also write every raw figure to PATH
"""

import argparse
import gc
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from functools import partial

import numpy as np

try:
    import threadpoolctl
except ImportError:
    sys.exit("bench/benchmark.py holds numpy's BLAS to one thread with threadpoolctl, which is not installed: "
             "pip install threadpoolctl (scikit-learn brings it too)")

import opix_cpp

MEMBER_COUNTS = (2, 5, 10, 20)
MODES = (0, 1)
FLOW_COUNTS = (10, 1_000, 100_000)
FLOW_MEMBERS = 5           # members of the flow rows
FLIP_SHARE = 0.05          # share of samples on which one member flips to the other side
NOISE = 0.03               # members' deviation from the common base probability (uniform, +-)
SEED = 20240611

# Speed goals (ratios from one run at N = 10^6): the combiner's CPU time at most `limit` times that of numpy
# soft voting over the same (n, N) matrix on one BLAS thread. README, "Benchmark", says where each comes from.
# (n, mode, members disagree on 5% of the samples, interleaved flows, limit)
SPEED_GOALS = ((5, 0, False, 0, 3.0),
               (5, 1, False, 0, 2.5),
               (5, 0, True, 0, 8.0),
               (20, 0, False, 0, 3.0),
               (5, 0, True, 1_000, 15.0))
FLAT_TOLERANCE = 1.25      # "flat": ns per sample at N at most this times the figure at N/10
MEMORY_SLOPE_KIB = 256     # "O(n + flows), not O(N)": added peak memory may grow by at most this from N/10 to N

CLOCK_STEPS = 100          # a timed sample lasts at least this many steps of the thread CPU clock: 1% error at most
STEADY_SLACK = 1.15        # a round of a goal row is steady when its core checks took at most this times their best
EXTRA_SECONDS = 10         # more rounds, for at most this long, for a goal row none of whose rounds was steady
MEMORY_CHILDREN = 3        # child processes per memory figure (the smallest figure is kept)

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


def touched(shape, dtype):
    """An output array whose pages are already mapped (np.empty leaves them untouched)."""
    a = np.empty(shape, dtype=dtype)
    a.fill(0)
    return a


def conflicts(members):
    return sum(m.pcumulative_conflict + m.ncumulative_conflict for m in members)


# ----------------------------------------------------------------------------------------------
# Timing
# ----------------------------------------------------------------------------------------------

def _interpreter_work():
    """A fixed piece of pure-Python work: the interpreter's loop is branchy code that keeps the
    processor's execution units busy, as the combiner's per-sample work does."""
    s = 0
    for i in range(3_000):
        s = (s + i * 7) ^ (s >> 3)
    return s


class CoreCheck:
    """The CPU time of a fixed piece of pure-Python work, read just before and just after a goal
    row's combiner calls in every round.

    On a virtual machine the core may be shared with another tenant's thread (its sibling
    hyperthread on the host). That slows code that keeps the execution units busy, the interpreter
    and the combiner's per-sample work alike (by 1.5 to 1.8 times), while numpy's soft voting,
    which waits on memory, slows far less; the thread's CPU clock counts the slowed time in full,
    so the ratios then measure the neighbour. A round is steady when both readings took at most
    STEADY_SLACK times the fastest reading of the run (so a core shared for the whole run goes
    unnoticed).
    """

    def __init__(self, clock_step):
        # timed as any call is, several in a row where the clock is coarse
        self.timed = Timed(clock_step, _interpreter_work)

    @property
    def best(self):
        return self.timed.best_cpu.get("primary", math.inf)

    def read(self):
        self.timed._time("primary", _interpreter_work)
        return self.timed.last_cpu


class Timed:
    """One row's timed calls, measured one round at a time.

    In every round the primary call runs once; each call of `once` runs once
    after it; each call of `budgeted` runs as many times as fit in the primary
    call's wall time of that round (at least once), so that it is exposed to the
    machine's noise for as long as the primary call. A timed sample records the
    wall time and the calling thread's CPU time. A reading of the CPU clock is
    off by up to one step of it (`thread_clock_step`), so a call shorter than
    CLOCK_STEPS steps is timed several times in a row in one sample, and the
    sample divided by that count; the first sample of each call, a single call,
    tells the count. Every figure is the best (smallest) time per call in ns
    over all samples, wall and CPU time each. With a `check` (CoreCheck), the
    primary and `once` calls of every round are bracketed by two readings of
    it, which tell whether the round was steady.
    """

    def __init__(self, clock_step, primary, once=(), budgeted=(), check=None):
        self.clock_step = clock_step
        self.calls = [("primary", primary)] + list(once)
        self.budgeted = list(budgeted)
        self.check = check
        self.checks = []                # (before, after, the primary call's CPU time) per round
        self.extra_rounds = 0
        self.last_cpu = None            # of the latest timed sample, per call
        self.group = {}
        self.best_wall = {}
        self.best_cpu = {}
        self.counts = {}

    def _sample(self, name, call, group):
        t0, c0 = time.perf_counter_ns(), time.thread_time_ns()
        for _ in range(group):
            call()
        c1, t1 = time.thread_time_ns(), time.perf_counter_ns()
        self.counts[name] = self.counts.get(name, 0) + group
        return t1 - t0, c1 - c0

    def _time(self, name, call):
        group = self.group.get(name)
        if group is None:
            wall, cpu = self._sample(name, call, 1)
            # The CPU time where the clock resolves it (wall time is inflated on a loaded machine), else the wall time
            estimate = min(wall, max(cpu, self.clock_step))
            group = self.group[name] = max(1, math.ceil(CLOCK_STEPS * self.clock_step / max(1, estimate)))
            if group > 1:                       # too short a sample to keep
                wall, cpu = self._sample(name, call, group)
        else:
            wall, cpu = self._sample(name, call, group)
        self.best_wall[name] = min(wall / group, self.best_wall.get(name, math.inf))
        self.best_cpu[name] = min(cpu / group, self.best_cpu.get(name, math.inf))
        self.last_cpu = cpu / group
        return wall

    def round(self):
        before = self.check.read() if self.check else None
        budget = primary_cpu = None
        for name, call in self.calls:
            dt = self._time(name, call)
            if budget is None:
                budget, primary_cpu = dt, self.last_cpu
        if self.check:
            self.checks.append((before, self.check.read(), primary_cpu))
        for name, call in self.budgeted:
            spent = samples = 0
            while samples == 0 or (spent < budget and samples < 10_000):
                spent += self._time(name, call)
                samples += 1

    def steady_rounds(self):
        return sum(max(before, after) <= STEADY_SLACK * self.check.best for before, after, _ in self.checks)


def thread_clock_step():
    """The median step of the calling thread's CPU clock as a busy loop reads it, in ns.

    The stated resolution (time.get_clock_info) is often 1 ns while the clock
    moves in far coarser steps: on kernels that account CPU time per scheduler
    tick it moves by a whole tick (1-10 ms). The step seen here bounds the
    error of one reading, so a timed sample must last many steps.
    """
    steps = []
    last = time.thread_time_ns()
    end = time.perf_counter_ns() + 500_000_000
    while len(steps) < 201 and time.perf_counter_ns() < end:
        now = time.thread_time_ns()
        if now != last:
            steps.append(now - last)
            last = now
    if len(steps) < 3:
        sys.exit("time.thread_time_ns() barely moves (fewer than 3 steps in a 0.5 s busy loop): "
                 "this system cannot measure the CPU time of a thread")
    return int(statistics.median(steps))


def measure(rows, rounds):
    """Round-robin over all rows: a burst of load on a shared machine costs each row at most one
    round, instead of all the repeats of the rows that happen to run during it. Then a goal row none
    of whose rounds was steady (its core shared meanwhile) gets more rounds, for up to EXTRA_SECONDS,
    until one is."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            t0 = time.perf_counter()
            for row in rows:
                row["timed"].round()
            print(f"  round {r + 1}/{rounds}: {time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
        for row in rows:
            timed = row["timed"]
            end = time.perf_counter() + EXTRA_SECONDS
            while timed.check and timed.steady_rounds() == 0 and time.perf_counter() < end:
                timed.round()
                timed.extra_rounds += 1
        extra = sum(row["timed"].extra_rounds for row in rows)
        if extra:
            print(f"  {extra} more rounds of goal rows that had no steady round", file=sys.stderr, flush=True)
    finally:
        if gc_was_enabled:
            gc.enable()


def warm_up(combiner, samples=1_000):
    """One untimed call on a short batch: first-call work stays out of the figures."""
    short = touched(samples, np.float32)
    combiner.predict_proba(short)


# ----------------------------------------------------------------------------------------------
# Peak memory added by one call (child process)
# ----------------------------------------------------------------------------------------------
#
# tracemalloc sees only Python's allocator, not the C++ heap, so the added memory
# is measured as the growth of the process's peak resident set size (RSS) in
# fresh child processes:
#   1. the child builds the caller's arrays (prediction caches, flow ids, and an
#      output array whose pages it has written, so that the call's writes map no
#      new pages), registers the members and warms the combiner up on a batch
#      of 16 samples (first-call work; so short a batch leaves no freed block
#      behind, say of the flow table, that the measured call could reuse unseen);
#   2. it returns the C heap's free pages to the system (glibc's malloc_trim, so
#      that a block the call takes from memory freed earlier still counts), then
#      resets the kernel's peak-RSS mark to the current RSS by writing "5" to
#      /proc/self/clear_refs (Linux >= 4.0), reads VmRSS, makes the one measured
#      call and reads VmHWM from /proc/self/status: added = VmHWM - VmRSS before;
#   3. this is done in MEMORY_CHILDREN children, one measured call each, and the
#      smallest figure is kept, which drops a stray page of the interpreter's own.
# Where clear_refs cannot be written the child falls back to getrusage's
# ru_maxrss, which only holds when the child's peak so far equals its current
# RSS, and says so in the "method" field. The same is done for numpy's
# np.dot(w, P, out=out) on one BLAS thread as a control (expected: 0 KiB added).
# Figures are in KiB at page granularity (4 KiB).

def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def _release_free_heap():
    """Give the C heap's free pages back to the system (glibc malloc_trim), so that memory the
    call takes from blocks freed earlier (numpy temporaries, the warm-up) shows up as new RSS."""
    try:
        import ctypes
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak():
    _release_free_heap()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return "VmHWM after clear_refs"
    except OSError:
        return "ru_maxrss"


def _peak_added(call):
    method = _reset_peak()
    if method == "ru_maxrss":
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        call()
        return max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before), method
    before = _status_kib("VmRSS")
    call()
    return max(0, _status_kib("VmHWM") - before), method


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
    combiner_kib, method = _peak_added(lambda: combiner.predict_proba(out))
    with threadpoolctl.threadpool_limits(1):
        np.dot(w, view, out=out_np)             # warm-up of the BLAS call
        numpy_kib, _ = _peak_added(lambda: np.dot(w, view, out=out_np))
    json.dump({"combiner_kib": combiner_kib, "numpy_kib": numpy_kib, "method": method,
               "conflicts": conflicts(members)}, sys.stdout)


def measure_memory(case):
    """The smallest figures of MEMORY_CHILDREN fresh child processes (drops a stray page of the interpreter's)."""
    runs = []
    for _ in range(MEMORY_CHILDREN):
        result = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", json.dumps(case)],
                                capture_output=True, text=True, check=True)
        runs.append(json.loads(result.stdout))
    return {"combiner_kib": min(r["combiner_kib"] for r in runs), "numpy_kib": min(r["numpy_kib"] for r in runs),
            "method": runs[0]["method"], "each_child_kib": [r["combiner_kib"] for r in runs]}


# ----------------------------------------------------------------------------------------------
# Report helpers
# ----------------------------------------------------------------------------------------------

def environment(pools_found):
    env = {
        "python": sys.version.split()[0],
        "numpy": np.__version__,
        "opix_cpp": getattr(opix_cpp, "__file__", "?"),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "loadavg_at_start": os.getloadavg(),
        "OPENBLAS_CORETYPE": os.environ.get("OPENBLAS_CORETYPE"),
        "OPENBLAS_L2_SIZE": os.environ.get("OPENBLAS_L2_SIZE"),
    }
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    env["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    env["threadpools_found"] = pools_found
    env["threadpools"] = thread_pools()
    env["thread_clock"] = {"implementation": time.get_clock_info("thread_time").implementation,
                           "stated_resolution_ns": time.get_clock_info("thread_time").resolution * 1e9,
                           "observed_step_ns": thread_clock_step()}
    return env


def thread_pools():
    return [{k: pool.get(k) for k in ("internal_api", "num_threads", "version", "architecture")}
            for pool in threadpoolctl.threadpool_info()]


def fmt_n(value):
    return f"10^{len(str(value)) - 1}" if value >= 10 and str(value).strip("0") == "1" else f"{value:,}"


def members_label(disagree):
    return "5% flip" if disagree else "agree"


# ----------------------------------------------------------------------------------------------
# Main run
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


def run(args, pools_found):
    """The whole run; the caller holds numpy's BLAS to one thread meanwhile."""
    n_main = 100_000 if args.quick else 1_000_000
    n_small = n_main // 10
    rounds = args.repeats or (2 if args.quick else 5)
    env = environment(pools_found)
    if any(pool["num_threads"] != 1 for pool in env["threadpools"]):
        sys.exit(f"threadpool_limits(1) left a thread pool at more than one thread: {env['threadpools']}")
    clock = env["thread_clock"]
    step = clock["observed_step_ns"]
    report = {"config": {"N": n_main, "N_small": n_small, "rounds": rounds, "quick": args.quick,
                         "flip_share": FLIP_SHARE, "noise": NOISE, "seed": SEED},
              "environment": env, "batch": [], "flows": [], "growth": [], "goals": []}
    t_start = time.perf_counter()

    print(f"opix_cpp benchmark: N = {fmt_n(n_main)} samples, best of {rounds} rounds per figure"
          f"{' (quick run)' if args.quick else ''}")
    print(f"python {env['python']}, numpy {env['numpy']}, {env.get('cpu', env['machine'])}, {env['cpus']} cpus, "
          f"load average {env['loadavg_at_start'][0]:.2f} at start")
    print(f"OPENBLAS_CORETYPE={env['OPENBLAS_CORETYPE']}, OPENBLAS_L2_SIZE={env['OPENBLAS_L2_SIZE']} (left as set); "
          f"numpy thread pools: {env['threadpools_found']}")
    print(f"timed inside threadpoolctl.threadpool_limits(1): numpy thread pools' num_threads "
          f"{[pool['num_threads'] for pool in env['threadpools']]}")
    print("combiner: OPIX_cpp() defaults (conflict_threshold 0.15, m 0.5, r 5, trust_restore_speed 0.5); "
          "mode 1 rows set base_rate_choice = 1")
    print("members: trust_from_mcc with MCC 0.9 (first) down to 0.5 (last); numpy soft voting: "
          "np.dot(w, P, out=out), w = MCCs / sum, P the same (n, N) float32 matrix")
    print("timing: wall time (time.perf_counter_ns) and CPU time of the calling thread (time.thread_time_ns) of")
    print(f"every call; all rows measured round-robin in one process; each figure is the best of {rounds} rounds;")
    print("numpy (and the N/10 calls of table C) get, in each round, as many calls as fit in the wall time of the")
    print("row's combiner call, so that both sides meet the machine's noise for as long. The module starts no threads")
    print("and numpy runs on one, so the calling thread's CPU time is each side's whole work; the ratios (x numpy,")
    print("ratio) use it.")
    print(f"thread CPU clock: {clock['implementation']}, stated resolution {clock['stated_resolution_ns']:g} ns, "
          f"observed step {step / 1e3:.1f} us: calls shorter than {CLOCK_STEPS * step / 1e6:.2f} ms "
          f"({CLOCK_STEPS} steps) are timed several in a row")
    print(flush=True)

    # ---- build every row ------------------------------------------------------------------------
    core_check = CoreCheck(step)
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

    print(f"measuring {len(batch) + len(flow_rows) + len(growth)} rows, {rounds} rounds "
          f"(setup {time.perf_counter() - t_start:.0f} s)", file=sys.stderr, flush=True)
    measure(batch + flow_rows + growth, rounds)

    # counters of one more primary call (a flow row's last timed call ran with multi_flow off)
    for row in batch + flow_rows + growth:
        row["timed"].calls[0][1]()
        row["conflicts"] = conflicts(row["members"])

    def figures(row, **extra):
        timed = row["timed"]
        keep = {k: v for k, v in row.items() if k not in ("combiner", "members", "timed")}
        keep.update({"N": n_main, "best_wall_ns": dict(timed.best_wall), "best_cpu_ns": dict(timed.best_cpu),
                     "calls": dict(timed.counts), "calls_per_sample": dict(timed.group)})
        if timed.check:
            keep.update({"rounds": len(timed.checks), "steady_rounds": timed.steady_rounds(),
                         "core_checks_and_primary_cpu_ns": timed.checks})
        keep.update(extra)
        return keep

    def speed_figures(row, conf):
        """The figures that tables A and B share; ratios in CPU time, the wall-time ratio beside as a check."""
        wall, cpu = row["timed"].best_wall, row["timed"].best_cpu
        return {"opix_wall_ns": wall["primary"], "opix_cpu_ns": cpu["primary"], "numpy_wall_ns": wall["numpy"],
                "numpy_cpu_ns": cpu["numpy"], "ns_per_sample": cpu["primary"] / n_main,
                "x_numpy": cpu["primary"] / cpu["numpy"], "x_numpy_wall": wall["primary"] / wall["numpy"],
                "conflicts_per_sample": conf / n_main}

    def speed_line(row, out, x_no_flow="", check=""):
        flows = f"{row['flows']:,}" if row["flows"] else "-"
        print(f"{row['n']:>3} {row['mode']:>4} {members_label(row['disagree']):>8} {flows:>7} "
              f"{out['opix_wall_ns'] / 1e6:>8.3f} {out['opix_cpu_ns'] / 1e6:>8.3f} {out['ns_per_sample']:>9.2f} "
              f"{out['numpy_wall_ns'] / 1e6:>8.3f} {out['numpy_cpu_ns'] / 1e6:>9.3f} {out['x_numpy']:>7.2f} "
              f"{x_no_flow:>9} {100 * row['flipped_share']:>6.2f} {100 * out['conflicts_per_sample']:>6.2f} "
              f"{check:>6}")

    head = (f"{'n':>3} {'mode':>4} {'members':>8} {'flows':>7} {'opix ms':>8} {'cpu ms':>8} {'ns/sample':>9} "
            f"{'numpy ms':>8} {'np cpu ms':>9} {'x numpy':>7} {'x no-flow':>9} {'flip%':>6} {'conf%':>6} "
            f"{'check':>6}")
    units = ("   opix ms, numpy ms: wall time of one call; cpu ms, np cpu ms: CPU time of the calling thread in it;\n"
             "   ns/sample = cpu ms / N; x numpy = cpu ms / np cpu ms (numpy soft voting of the same matrix, one BLAS\n"
             "   thread, timed in the same rounds).")

    # ---- A. batches without flows -------------------------------------------------------------
    print(f"A. predict_proba on {fmt_n(n_main)} samples, no flows")
    print(head)
    for row in batch:
        conf = row["conflicts"]
        if not row["disagree"]:
            check = "ok" if conf == 0 else "NO"
        elif conf > 0:
            check = "ok"
        else:
            check = "n/a*" if (row["n"] == 2 and row["mode"] == 1) else "NO"
        out = figures(row, **speed_figures(row, conf), check=check)
        report["batch"].append(out)
        speed_line(row, out, check=check)
    print(units)
    print("   flip% = samples on which one member flips to the other side.")
    print("   conf% = conflicts counted by the members' counters (pcumulative + ncumulative, summed over")
    print("   members) per 100 samples; check = ok when it is 0 for agreeing rows and > 0 for the 5% flip rows.")
    if any(r["check"] == "n/a*" for r in report["batch"]):
        print("   n/a*: with two members, mode 1 measures both against their mean, so their conflicts are always")
        print("   equal and neither departs from the average: no conflict can arise there.")
    print()

    # ---- B. interleaved flows ----------------------------------------------------------------
    print(f"B. predict_proba on {fmt_n(n_main)} samples, n = {FLOW_MEMBERS}, multi_flow on, flows interleaved at "
          f"random")
    print(head)
    for row in flow_rows:
        timed = row["timed"]
        x_no_flow = timed.best_cpu["primary"] / timed.best_cpu["no_flow"]
        out = figures(row, **speed_figures(row, row["conflicts"]), no_flow_wall_ns=timed.best_wall["no_flow"],
                      no_flow_cpu_ns=timed.best_cpu["no_flow"], x_no_flow=x_no_flow)
        report["flows"].append(out)
        speed_line(row, out, x_no_flow=f"{x_no_flow:.2f}")
    print(units)
    print("   x no-flow = cpu ms / that of the same batch on the same combiner with multi_flow off, timed in the same")
    print("   rounds (information: no goal).")
    print()

    # ---- C. growth: N/10 against N, and peak memory added by the call --------------------------
    print(f"C. growth from {fmt_n(n_small)} to {fmt_n(n_main)} samples: cost per sample, and peak memory added by one "
          f"call", flush=True)
    for row in growth:
        row["memory"] = {size: measure_memory({"n": row["n"], "mode": row["mode"], "disagree": row["disagree"],
                                               "flows": row["flows"], "N": size, "data_N": n_main})
                         for size in (n_small, n_main)}
    small, big = fmt_n(n_small), fmt_n(n_main)
    print(f"{'n':>3} {'mode':>4} {'members':>8} {'flows':>7} {'cpu@' + small:>9} {'cpu@' + big:>9} {'ratio':>6} "
          f"{'wall@' + small:>10} {'wall@' + big:>10} {'ratio':>6} {'KiB@' + small:>10} {'KiB@' + big:>10} "
          f"{'B/sample':>9} {'numpy KiB':>10}")
    for row in growth:
        wall, cpu = row["timed"].best_wall, row["timed"].best_cpu
        # both figures cover the same N samples: one batch of N, or N / (N/10) batches of N/10
        ns_small, ns_big = cpu["small"] / n_main, cpu["primary"] / n_main
        wall_small, wall_big = wall["small"] / n_main, wall["primary"] / n_main
        memory = row["memory"]
        k_small, k_big = memory[n_small]["combiner_kib"], memory[n_main]["combiner_kib"]
        per_sample = (k_big - k_small) * 1024 / (n_main - n_small)
        report["growth"].append(figures(
            row, N_small=n_small, ns_per_sample_small=ns_small, ns_per_sample=ns_big, ratio=ns_big / ns_small,
            wall_ns_per_sample_small=wall_small, wall_ns_per_sample=wall_big, wall_ratio=wall_big / wall_small,
            added_kib_small=k_small, added_kib=k_big, added_bytes_per_sample=per_sample,
            numpy_added_kib_small=memory[n_small]["numpy_kib"], numpy_added_kib=memory[n_main]["numpy_kib"],
            memory_method=memory[n_main]["method"]))
        flows_text = f"{row['flows']:,}" if row["flows"] else "-"
        numpy_text = f"{memory[n_small]['numpy_kib']}/{memory[n_main]['numpy_kib']}"
        print(f"{row['n']:>3} {row['mode']:>4} {members_label(row['disagree']):>8} {flows_text:>7} {ns_small:>9.2f} "
              f"{ns_big:>9.2f} {ns_big / ns_small:>6.2f} {wall_small:>10.2f} {wall_big:>10.2f} "
              f"{wall_big / wall_small:>6.2f} {k_small:>10,} {k_big:>10,} {per_sample:>9.3f} {numpy_text:>10}")
    print("   cpu@N, wall@N: ns per sample in batches of N (CPU time of the calling thread, wall time), best of the")
    print(f"   rounds; both go through the same {big} samples, as one batch or as {n_main // n_small} batches on "
          f"combiners of their")
    print("   own, timed together, so that both read the same memory as often;")
    print(f"   ratio = the figure at {big} / the figure at {small} (flat: about 1).")
    print(f"   KiB@N: peak RSS the call adds beyond the caller's arrays, in a fresh child process "
          f"({report['growth'][0]['memory_method']});")
    print(f"   B/sample = (KiB@{big} - KiB@{small}) * 1024 / samples added; "
          f"numpy KiB: np.dot as control, at {small}/{big}.")
    for out in report["growth"]:
        if out["flows"] > 1_000:
            seen_small = np.unique(ids[out["flows"]][:n_small]).size
            seen = np.unique(ids[out["flows"]]).size
            out["flows_seen_small"], out["flows_seen"] = int(seen_small), int(seen)
            print(f"   {out['flows']:,} flows: the flow table keeps one saved state per flow seen in the batch "
                  f"({seen_small:,} at {small} samples, {seen:,} at {big}),")
            print(f"   so this memory follows the number of flows, not of samples: about "
                  f"{out['added_kib'] * 1024 / seen:.0f} bytes per flow at n = {out['n']}.")
    print()

    # ---- goals ---------------------------------------------------------------------------------
    goals = report["goals"]

    # A shared core slows the combiner far more than numpy, so it can only push a ratio up: a pass
    # stands whatever the core did, but a miss from a row none of whose rounds was steady shows the
    # neighbour as much as the combiner, and is not judged (SHARED).
    def goal(text, value, limit, unit="x", wall=None, out=None):
        steady = (out["steady_rounds"], out["rounds"]) if out else None
        verdict = "PASS" if value <= limit else "SHARED" if steady and steady[0] == 0 else "MISS"
        goals.append({"goal": text, "value": value, "limit": limit, "unit": unit, "pass": value <= limit,
                      "verdict": verdict, "wall_value": wall, "steady": steady})

    def case_text(out):
        return (f"n={out['n']} mode {out['mode']} {members_label(out['disagree'])}"
                f"{', ' + format(out['flows'], ',') + ' flows' if out['flows'] else ''}")

    print(f"Goals (ratios from this run, N = {fmt_n(n_main)}, CPU time of the calling thread, numpy on one BLAS thread"
          f"{'; quick run: the goals are set for 10^6' if args.quick else ''})")
    speed_rows = {(out["n"], out["mode"], out["disagree"], out["flows"]): out
                  for out in report["batch"] + report["flows"]}
    for n, mode, disagree, flows, limit in SPEED_GOALS:
        out = speed_rows[(n, mode, disagree, flows)]
        goal(f"{case_text(out)}: opix / numpy soft voting", out["x_numpy"], limit, wall=out["x_numpy_wall"], out=out)
    for out in report["growth"]:
        if out["flows"] <= 1_000:
            goal(f"flat ns/sample {small} -> {big}: {case_text(out)}", out["ratio"], FLAT_TOLERANCE,
                 wall=out["wall_ratio"], out=out)
    for out in report["growth"]:
        if out["flows"] <= 1_000:
            goal(f"memory O(n + flows) {small} -> {big}: {case_text(out)}",
                 float(out["added_kib"] - out["added_kib_small"]), MEMORY_SLOPE_KIB, "KiB")
    width = max(len(g["goal"]) for g in goals)
    for g in goals:
        unit = g["unit"] if g["unit"] == "x" else " " + g["unit"]
        wall_text = f"; wall time {g['wall_value']:.2f}{unit}" if g["wall_value"] is not None else ""
        steady_text = f"; steady rounds {g['steady'][0]} of {g['steady'][1]}" if g["steady"] else ""
        print(f"  {g['verdict']:<6}  {g['goal']:<{width}} {g['value']:>7.2f}{unit} "
              f"(at most {g['limit']:g}{unit}{wall_text}{steady_text})")
    print(f"  flat: ratio at most {FLAT_TOLERANCE:g} (room for noise); O(n + flows): the added peak may grow by at "
          f"most {MEMORY_SLOPE_KIB} KiB over {n_main - n_small:,} more samples")
    print(f"  steady round: a fixed piece of pure-Python work, run just before and just after the row's combiner "
          f"calls, took")
    print(f"  at most {STEADY_SLACK:g}x its fastest time in this run (best {core_check.best / 1e3:.0f} us): the core was "
          f"not shared meanwhile with another")
    print(f"  thread, which slows the combiner's per-sample work far more than numpy's; a goal row with no steady "
          f"round gets more")
    print(f"  rounds, for up to {EXTRA_SECONDS} s, until one is; a figure is the best of all its rounds; SHARED: a miss "
          f"with no")
    print(f"  steady round, not judged (a shared core can only push a ratio up)")
    report["core_check"] = {"best_cpu_ns": core_check.best, "calls_per_sample": core_check.timed.group["primary"],
                            "steady_slack": STEADY_SLACK}
    shared = sum(g["verdict"] == "SHARED" for g in goals)
    print(f"  {sum(g['pass'] for g in goals)} of {len(goals)} goals met"
          f"{f', {shared} not judged (SHARED)' if shared else ''}; run took "
          f"{time.perf_counter() - t_start:.0f} s, load average {os.getloadavg()[0]:.2f} at the end")

    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1, default=str)
        print(f"raw figures written to {args.json}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="N = 10^5 and 2 rounds: a fast smoke run")
    parser.add_argument("--repeats", type=int, default=None, help="best of K rounds per figure (default 5; 2 with --quick)")
    parser.add_argument("--json", metavar="PATH", help="write the raw figures to PATH as JSON")
    parser.add_argument("--memory-child", metavar="CASE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(json.loads(args.memory_child))
        return
    if args.repeats is not None and args.repeats < 1:
        parser.error("--repeats must be at least 1")
    pools_found = thread_pools()
    with threadpoolctl.threadpool_limits(1):
        run(args, pools_found)


if __name__ == "__main__":
    main()

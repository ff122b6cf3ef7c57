"""The benchmark's harness: timing a row's calls round-robin in one process, by wall time and by the calling
thread's CPU time, with a check that the core was not shared meanwhile; peak memory in fresh child processes; the
machine's description (docs/benchmark.md says why pyperf is not underneath)."""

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

import numpy as np
import threadpoolctl

import opix_cpp

CLOCK_STEPS = 100          # a timed sample lasts at least this many steps of the thread CPU clock: 1% error at most
STEADY_SLACK = 1.15        # a round of a goal row is steady when its core checks took at most this times their best
EXTRA_SECONDS = 10         # more rounds, for at most this long, for a goal row none of whose rounds was steady
MEMORY_CHILDREN = 3        # child processes per memory figure (the smallest figure is kept)


def touched(shape, dtype):
    """An output array whose pages are already mapped (np.empty leaves them untouched)."""
    a = np.empty(shape, dtype=dtype)
    a.fill(0)
    return a


def warm_up(combiner, samples=1_000):
    """One untimed call on a short batch: first-call work stays out of the figures."""
    short = touched(samples, np.float32)
    combiner.predict_proba(short)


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


def peak_added(call):
    method = _reset_peak()
    if method == "ru_maxrss":
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        call()
        return max(0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before), method
    before = _status_kib("VmRSS")
    call()
    return max(0, _status_kib("VmHWM") - before), method


def measure_memory(case):
    """The smallest figures of MEMORY_CHILDREN fresh child processes (drops a stray page of the interpreter's)."""
    runs = []
    for _ in range(MEMORY_CHILDREN):
        benchmark = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark.py")
        result = subprocess.run([sys.executable, benchmark, "--memory-child", json.dumps(case)],
                                capture_output=True, text=True, check=True)
        runs.append(json.loads(result.stdout))
    return {"combiner_kib": min(r["combiner_kib"] for r in runs), "numpy_kib": min(r["numpy_kib"] for r in runs),
            "method": runs[0]["method"], "each_child_kib": [r["combiner_kib"] for r in runs]}


# ----------------------------------------------------------------------------------------------
# The machine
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

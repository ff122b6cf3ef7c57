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
  D. streams: opix.Stream fed micro-batches of 1,000 against one opix.combine
     over the same samples, a checkpoint of 10^4 flows written and read, and
     the resident memory of a kept flow (bench/stream_cases.py);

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

The cases (rows, data, goals) are in bench/cases.py, the timing and memory
machinery in bench/harness.py, the printout in bench/report.py.

Run:  python3 bench/benchmark.py [--quick] [--repeats K] [--json PATH]

--quick      N = 10^5 (growth from 10^4) and 2 rounds: a smoke run of well under a minute, which prints
             the figures without the explanations beside them
--repeats K  best of K rounds per figure (default 5; 2 with --quick)
--json PATH  also write every raw figure to PATH
"""

import argparse
import json
import os
import sys
import time

try:
    import threadpoolctl
except ImportError:
    sys.exit("bench/benchmark.py holds numpy's BLAS to one thread with threadpoolctl, which is not installed: "
             "pip install threadpoolctl (scikit-learn brings it too)")

import cases
import harness
import report
import stream_cases


def run(args, pools_found):
    """The whole run; the caller holds numpy's BLAS to one thread meanwhile."""
    n_main = 100_000 if args.quick else 1_000_000
    n_small = n_main // 10
    rounds = args.repeats or (2 if args.quick else 5)
    env = harness.environment(pools_found)
    if any(pool["num_threads"] != 1 for pool in env["threadpools"]):
        sys.exit(f"threadpool_limits(1) left a thread pool at more than one thread: {env['threadpools']}")
    step = env["thread_clock"]["observed_step_ns"]
    t_start = time.perf_counter()
    report.print_header(env, n_main, rounds, args.quick)

    core_check = harness.CoreCheck(step)
    batch, flow_rows, growth, ids = cases.build_rows(n_main, n_small, step, core_check)
    print(f"measuring {len(batch) + len(flow_rows) + len(growth)} rows, {rounds} rounds "
          f"(setup {time.perf_counter() - t_start:.0f} s)", file=sys.stderr, flush=True)
    streams = stream_cases.build_rows(n_main, step, core_check)
    harness.measure(batch + flow_rows + growth + streams, rounds)
    cases.count_conflicts(batch + flow_rows + growth)
    print("measuring peak memory in child processes", file=sys.stderr, flush=True)
    for row in growth:
        row["memory"] = {size: harness.measure_memory({"n": row["n"], "mode": row["mode"], "disagree": row["disagree"],
                                                       "flows": row["flows"], "N": size, "data_N": n_main})
                         for size in (n_small, n_main)}

    bytes_per_flow = stream_cases.measure_memory(os.path.abspath(__file__))
    figures = report.print_report(args, env, (batch, flow_rows, growth), ids, core_check, n_main, n_small, rounds,
                                  t_start, (streams, bytes_per_flow))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1, default=str)
        print(f"raw figures written to {args.json}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="N = 10^5 and 2 rounds: a fast smoke run")
    parser.add_argument("--repeats", type=int, default=None,
                        help="best of K rounds per figure (default 5; 2 with --quick)")
    parser.add_argument("--json", metavar="PATH", help="write the raw figures to PATH as JSON")
    parser.add_argument("--memory-child", metavar="CASE", help=argparse.SUPPRESS)
    parser.add_argument("--stream-memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.stream_memory_child:
        stream_cases.memory_child()
        return
    if args.memory_child:
        cases.memory_child(json.loads(args.memory_child))
        return
    if args.repeats is not None and args.repeats < 1:
        parser.error("--repeats must be at least 1")
    pools_found = harness.thread_pools()
    with threadpoolctl.threadpool_limits(1):
        run(args, pools_found)


if __name__ == "__main__":
    main()

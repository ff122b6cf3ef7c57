#!/usr/bin/env python3
"""Paired timing of two builds of opix_cpp over the benchmark's rows (tables A and B of bench/benchmark.py).

Each build is a folder that holds a built module, for instance

  pip install --no-deps --target build/before path/to/the/other/checkout
  pip install --no-deps --target build/after .

Child processes of the two alternate (before, after, after, before, ...), each timing every row's
`predict_proba` on N samples `--repeats` times on the calling thread's CPU clock; the table gives each side's
best figure per row over all rounds and their ratio. A process imports one build only, so the two never share
an interpreter, and alternating them spreads a busy machine's load over both sides alike.
docs/benchmark.md says how far code placement alone moves a row.

Run:  python3 bench/compare_builds.py BEFORE AFTER [--rounds R] [--samples N] [--repeats K] [--rows REGEX]
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(build, samples, repeats, rows_pattern):
    """Times every row with the module in `build`; prints {row: best milliseconds} as JSON."""
    sys.path.insert(0, build)
    import numpy as np

    import cases
    import opix_cpp

    if not os.path.abspath(opix_cpp.__file__).startswith(os.path.abspath(build)):
        sys.exit(f"{build} holds no opix_cpp module (imported {opix_cpp.__file__})")
    keep = re.compile(rows_pattern)
    data = {n: cases.make_predictions(n, samples) for n in cases.MEMBER_COUNTS}
    rows = []
    for n in cases.MEMBER_COUNTS:
        agree, disagree, _ = data[n]
        for mode in cases.MODES:
            for name, matrix in (("agree", agree), ("disagree", disagree)):
                rows.append((f"n={n} mode={mode} {name}", matrix, mode, 0))
    agree, disagree, _ = data[cases.FLOW_MEMBERS]
    for mode in cases.MODES:
        for name, matrix in (("agree", agree), ("disagree", disagree)):
            for flows in cases.FLOW_COUNTS:
                rows.append((f"n={cases.FLOW_MEMBERS} mode={mode} {name} flows={flows}", matrix, mode, flows))
    out = np.zeros(samples, np.float32)
    best = {}
    for name, matrix, mode, flows in rows:
        if not keep.search(name):
            continue
        combiner, members = cases.build_combiner(matrix, mode)
        if flows:
            combiner.id_list = cases.flow_ids(samples, flows)
            combiner.multi_flow = True
        combiner.predict_proba(np.zeros(1_000, np.float32))  # first-call work stays out of the figures
        figures = []
        for _ in range(repeats):
            start = time.thread_time_ns()
            combiner.predict_proba(out)
            figures.append(time.thread_time_ns() - start)
        best[name] = min(figures) / 1e6
    print(json.dumps(best))


def processor():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def one_side(build, args):
    command = [sys.executable, os.path.abspath(__file__), "--child", build, "--samples", str(args.samples),
               "--repeats", str(args.repeats), "--rows", args.rows]
    env = dict(os.environ, PYTHONPATH=HERE)
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before", nargs="?")
    parser.add_argument("after", nargs="?")
    parser.add_argument("--rounds", type=int, default=10, help="processes per side (default 10)")
    parser.add_argument("--samples", type=int, default=1_000_000, help="samples per batch (default 10^6)")
    parser.add_argument("--repeats", type=int, default=5, help="timed batches per row and process (default 5)")
    parser.add_argument("--rows", default=".", help="only the rows whose name this regular expression finds")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.samples, args.repeats, args.rows)
        return
    if not (args.before and args.after):
        parser.error("BEFORE and AFTER are the folders of the two builds")
    load_at_start = os.getloadavg()[0]
    results = {args.before: [], args.after: []}
    for round_index in range(args.rounds):
        order = (args.before, args.after) if round_index % 2 == 0 else (args.after, args.before)
        for build in order:
            results[build].append(one_side(build, args))
        print(f"round {round_index + 1} of {args.rounds}", file=sys.stderr, flush=True)
    best = {build: {row: min(figures[row] for figures in runs) for row in runs[0]} for build, runs in results.items()}
    print(f"{processor()}, {os.cpu_count()} cores; load average "
          f"{load_at_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end; {args.rounds} rounds of "
          f"{args.repeats} batches of {args.samples} samples, best CPU time per side")
    print(f"{'row':40s} {'before ms':>10s} {'after ms':>10s} {'ratio':>7s}")
    for row, before in best[args.before].items():
        after = best[args.after][row]
        print(f"{row:40s} {before:10.3f} {after:10.3f} {after / before:7.3f}")


if __name__ == "__main__":
    main()

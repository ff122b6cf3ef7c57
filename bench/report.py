"""The benchmark's report: the header, tables A, B and C, the goals with their verdicts, and the raw figures as
JSON. A quick run prints the figures only; the full run explains every column beside them (docs/benchmark.md says
the same)."""

import os
import time

import numpy as np

from cases import FLAT_TOLERANCE, FLIP_SHARE, FLOW_MEMBERS, MEMORY_SLOPE_KIB, NOISE, SEED, SPEED_GOALS
from harness import CLOCK_STEPS, EXTRA_SECONDS, STEADY_SLACK
from stream_cases import print_table as print_stream_table


def _silent(*args, **kwargs):
    pass


def fmt_n(value):
    return f"10^{len(str(value)) - 1}" if value >= 10 and str(value).strip("0") == "1" else f"{value:,}"


def members_label(disagree):
    return "5% flip" if disagree else "agree"


def print_header(env, n_main, rounds, quick):
    """The run's size and machine; and, in a full run, how it times."""
    note = _silent if quick else print
    clock = env["thread_clock"]
    step = clock["observed_step_ns"]
    print(f"opix_cpp benchmark: N = {fmt_n(n_main)} samples, best of {rounds} rounds per figure"
          f"{' (quick run)' if quick else ''}")
    print(f"python {env['python']}, numpy {env['numpy']}, {env.get('cpu', env['machine'])}, {env['cpus']} cpus, "
          f"load average {env['loadavg_at_start'][0]:.2f} at start")
    note(f"OPENBLAS_CORETYPE={env['OPENBLAS_CORETYPE']}, OPENBLAS_L2_SIZE={env['OPENBLAS_L2_SIZE']} (left as set); "
          f"numpy thread pools: {env['threadpools_found']}")
    note(f"timed inside threadpoolctl.threadpool_limits(1): numpy thread pools' num_threads "
          f"{[pool['num_threads'] for pool in env['threadpools']]}")
    note("combiner: OPIX_cpp() defaults (conflict_threshold 0.15, m 0.5, r 5, trust_restore_speed 0.5); "
          "mode 1 rows set base_rate_choice = 1")
    note("members: trust_from_mcc with MCC 0.9 (first) down to 0.5 (last); numpy soft voting: "
          "np.dot(w, P, out=out), w = MCCs / sum, P the same (n, N) float32 matrix")
    note("timing: wall time (time.perf_counter_ns) and CPU time of the calling thread (time.thread_time_ns) of")
    note(f"every call; all rows measured round-robin in one process; each figure is the best of {rounds} rounds;")
    note("numpy (and the N/10 calls of table C) get, in each round, as many calls as fit in the wall time of the")
    note("row's combiner call, so that both sides meet the machine's noise for as long. The module starts no threads")
    note("and numpy runs on one, so the calling thread's CPU time is each side's whole work; the ratios (x numpy,")
    note("ratio) use it.")
    note(f"thread CPU clock: {clock['implementation']}, stated resolution {clock['stated_resolution_ns']:g} ns, "
          f"observed step {step / 1e3:.1f} us: calls shorter than {CLOCK_STEPS * step / 1e6:.2f} ms "
          f"({CLOCK_STEPS} steps) are timed several in a row")
    print(flush=True)


def print_report(args, env, rows, ids, core_check, n_main, n_small, rounds, t_start, streams):
    """Tables A, B and C, then the goals; returns the raw figures (and writes them to --json)."""
    note = _silent if args.quick else print
    batch, flow_rows, growth = rows
    report = {"config": {"N": n_main, "N_small": n_small, "rounds": rounds, "quick": args.quick,
                         "flip_share": FLIP_SHARE, "noise": NOISE, "seed": SEED},
              "environment": env, "batch": [], "flows": [], "growth": [], "goals": []}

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
    note(units)
    note("   flip% = samples on which one member flips to the other side.")
    note("   conf% = conflicts counted by the members' counters (pcumulative + ncumulative, summed over")
    note("   members) per 100 samples; check = ok when it is 0 for agreeing rows and > 0 for the 5% flip rows.")
    if any(r["check"] == "n/a*" for r in report["batch"]):
        note("   n/a*: with two members, mode 1 measures both against their mean, so their conflicts are always")
        note("   equal and neither departs from the average: no conflict can arise there.")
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
    note(units)
    note("   x no-flow = cpu ms / that of the same batch on the same combiner with multi_flow off, timed in the same")
    note("   rounds (information: no goal).")
    print()

    # ---- C. growth: N/10 against N, and peak memory added by the call --------------------------
    print(f"C. growth from {fmt_n(n_small)} to {fmt_n(n_main)} samples: cost per sample, and peak memory added by one "
          f"call", flush=True)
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
    note("   cpu@N, wall@N: ns per sample in batches of N (CPU time of the calling thread, wall time), best of the")
    note(f"   rounds; both go through the same {big} samples, as one batch or as {n_main // n_small} batches on "
          f"combiners of their")
    note("   own, timed together, so that both read the same memory as often;")
    note(f"   ratio = the figure at {big} / the figure at {small} (flat: about 1).")
    note(f"   KiB@N: peak RSS the call adds beyond the caller's arrays, in a fresh child process "
          f"({report['growth'][0]['memory_method']});")
    note(f"   B/sample = (KiB@{big} - KiB@{small}) * 1024 / samples added; "
          f"numpy KiB: np.dot as control, at {small}/{big}.")
    for out in report["growth"]:
        if out["flows"] > 1_000:
            seen_small = np.unique(ids[out["flows"]][:n_small]).size
            seen = np.unique(ids[out["flows"]]).size
            out["flows_seen_small"], out["flows_seen"] = int(seen_small), int(seen)
            note(f"   {out['flows']:,} flows: the flow table keeps one saved state per flow seen in the batch "
                  f"({seen_small:,} at {small} samples, {seen:,} at {big}),")
            note(f"   so this memory follows the number of flows, not of samples: about "
                  f"{out['added_kib'] * 1024 / seen:.0f} bytes per flow at n = {out['n']}.")
    print()

    stream_rows, bytes_per_flow = streams
    stream_goals = print_stream_table(stream_rows, bytes_per_flow, n_main, note)
    report["streams"] = [{k: v for k, v in row.items() if k != "timed"} | {"best_cpu_ns": dict(row["timed"].best_cpu)}
                         for row in stream_rows] + [{"bytes_per_flow": bytes_per_flow}]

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
    for text, value, limit, unit, out in stream_goals:
        goal(text, value, limit, unit, out=out)
    width = max(len(g["goal"]) for g in goals)
    for g in goals:
        unit = g["unit"] if g["unit"] == "x" else " " + g["unit"]
        wall_text = f"; wall time {g['wall_value']:.2f}{unit}" if g["wall_value"] is not None else ""
        steady_text = f"; steady rounds {g['steady'][0]} of {g['steady'][1]}" if g["steady"] else ""
        print(f"  {g['verdict']:<6}  {g['goal']:<{width}} {g['value']:>7.2f}{unit} "
              f"(at most {g['limit']:g}{unit}{wall_text}{steady_text})")
    note(f"  flat: ratio at most {FLAT_TOLERANCE:g} (room for noise); O(n + flows): the added peak may grow by at "
         f"most {MEMORY_SLOPE_KIB} KiB over {n_main - n_small:,} more samples")
    note("  steady round: a fixed piece of pure-Python work, run just before and just after the row's combiner "
         "calls, took")
    note(f"  at most {STEADY_SLACK:g}x its fastest time in this run (best {core_check.best / 1e3:.0f} us): "
         "the core was not shared meanwhile with another")
    note("  thread, which slows the combiner's per-sample work far more than numpy's; a goal row with no steady "
         "round gets more")
    note(f"  rounds, for up to {EXTRA_SECONDS} s, until one is; a figure is the best of all its rounds; SHARED: a miss "
         "with no")
    note("  steady round, not judged (a shared core can only push a ratio up)")
    report["core_check"] = {"best_cpu_ns": core_check.best, "calls_per_sample": core_check.timed.group["primary"],
                            "steady_slack": STEADY_SLACK}
    shared = sum(g["verdict"] == "SHARED" for g in goals)
    print(f"  {sum(g['pass'] for g in goals)} of {len(goals)} goals met"
          f"{f', {shared} not judged (SHARED)' if shared else ''}; run took "
          f"{time.perf_counter() - t_start:.0f} s, load average {os.getloadavg()[0]:.2f} at the end")

    return report

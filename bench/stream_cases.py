"""Table D, streams: opix.Stream in micro-batches against one opix.combine over the same stream, a checkpoint of
10^4 flows written and read, and the memory a kept flow takes (docs/benchmark.md says where each goal comes from)."""

import ctypes
import json
import subprocess
import sys
from functools import partial

import numpy as np

import opix
from cases import FLOW_MEMBERS, flow_ids, make_predictions, mccs_for
from harness import Timed, _status_kib

MICRO_BATCH = 1_000
STREAM_FLOWS = (0, 1_000)          # no flows; interleaved flows as in table B
CHECKPOINT_FLOWS = 10_000
MEMORY_FLOWS = 200_000             # enough that a page or two of the interpreter's weigh nothing per flow
# Goals: Stream's rows/s at least this share of one opix.combine's; checkpoint and restore at most this many ms;
# a kept flow at most this many bytes (n = 5).
STREAM_SHARE = 0.9
CHECKPOINT_MS = 50.0
FLOW_BYTES = 120.0


def _in_micro_batches(matrix, ids, trust):
    def call():
        stream = opix.Stream(trust, flows=ids is not None)
        for start in range(0, matrix.shape[1], MICRO_BATCH):
            piece = slice(start, start + MICRO_BATCH)
            stream.combine(matrix[:, piece], None if ids is None else ids[piece])
    return call


def build_rows(n_main, step, core_check):
    """The timed rows of table D: (case, Timed) for the micro-batches and for the checkpoint."""
    n = FLOW_MEMBERS
    trust = mccs_for(n).tolist()
    agree, disagree, _ = make_predictions(n, n_main)
    rows = []
    for flows in STREAM_FLOWS:
        ids = flow_ids(n_main, flows) if flows else None
        for is_disagree, matrix in ((False, agree), (True, disagree)):
            whole = partial(opix.combine, matrix, trust, flow_ids=ids)
            goal_row = is_disagree and flows == max(STREAM_FLOWS)
            rows.append({"kind": "micro-batches", "n": n, "flows": flows, "disagree": is_disagree,
                         "timed": Timed(step, _in_micro_batches(matrix, ids, trust), once=[("combine", whole)],
                                        check=core_check if goal_row else None), "goal": goal_row})

    # Every flow ten times, interleaved at random.
    samples = 10 * CHECKPOINT_FLOWS
    ids = np.random.default_rng(CHECKPOINT_FLOWS).permutation(np.tile(np.arange(CHECKPOINT_FLOWS) * 7919, 10))
    stream = opix.Stream(trust)
    stream.combine(disagree[:, :samples], ids)
    data = stream.checkpoint()
    rows.append({"kind": "checkpoint", "n": n, "flows": len(stream.flows), "bytes": len(data),
                 "timed": Timed(step, stream.checkpoint, once=[("restore", partial(opix.Stream.restore, data))])})
    return rows


def memory_child():
    """Resident bytes per kept flow, in this fresh process: RSS before and after a stream keeps MEMORY_FLOWS
    flows, the batch's arrays made and touched beforehand and the C heap's free pages given back both times."""
    n = FLOW_MEMBERS
    matrix = np.ascontiguousarray(make_predictions(n, MEMORY_FLOWS)[1])
    ids = np.arange(MEMORY_FLOWS, dtype=np.int64) * 7919
    stream = opix.Stream(mccs_for(n).tolist())
    stream.combine(matrix[:, :16], ids[:16] - 1)       # first-call work
    stream.forget(ids[:16] - 1)
    trim = ctypes.CDLL(None).malloc_trim
    trim(0)
    before = _status_kib("VmRSS")
    stream.combine(matrix, ids)
    trim(0)
    after = _status_kib("VmRSS")
    json.dump({"bytes_per_flow": (after - before) * 1024 / len(stream.flows), "flows": len(stream.flows)}, sys.stdout)


def measure_memory(benchmark):
    runs = [json.loads(subprocess.run([sys.executable, benchmark, "--stream-memory-child"], capture_output=True,
                                      text=True, check=True).stdout) for _ in range(3)]
    return min(run["bytes_per_flow"] for run in runs)


def print_table(rows, bytes_per_flow, n_main, note):
    """Table D; returns the goals as (text, value, limit, unit, the row's figures or None)."""
    goals = []
    print(f"D. streams: opix.Stream, n = {FLOW_MEMBERS}, mode 0")
    print(f"{'case':<44} {'rows/s':>12} {'one combine':>12} {'share':>6}")
    for row in rows:
        cpu = row["timed"].best_cpu
        if row["kind"] == "checkpoint":
            write_ms, read_ms = cpu["primary"] / 1e6, cpu["restore"] / 1e6
            print(f"checkpoint of {row['flows']:,} flows ({row['bytes']:,} bytes): written {write_ms:.2f} ms, "
                  f"read {read_ms:.2f} ms")
            goals.append((f"checkpoint of {row['flows']:,} flows written", write_ms, CHECKPOINT_MS, "ms", None))
            goals.append((f"checkpoint of {row['flows']:,} flows read", read_ms, CHECKPOINT_MS, "ms", None))
            continue
        stream_rate, whole_rate = n_main / cpu["primary"] * 1e9, n_main / cpu["combine"] * 1e9
        flows_text = f"{row['flows']:,} flows" if row["flows"] else "no flows"
        members = "disagree 5%" if row["disagree"] else "agree"
        text = f"micro-batches of {MICRO_BATCH:,}, {flows_text}, {members}"
        print(f"{text:<44} {stream_rate:>12,.0f} {whole_rate:>12,.0f} {stream_rate / whole_rate:>6.2f}")
        row["share"] = stream_rate / whole_rate
        if row["goal"]:
            steady = {"steady_rounds": row["timed"].steady_rounds(), "rounds": len(row["timed"].checks)}
            # As a ratio of CPU times, the form the goals block judges: at most 1 / share.
            goals.append((f"Stream {text} / one opix.combine", cpu["primary"] / cpu["combine"], 1 / STREAM_SHARE,
                          "x", steady))
    print(f"memory per kept flow: {bytes_per_flow:.0f} bytes (resident, {MEMORY_FLOWS:,} flows, smallest of 3 "
          f"fresh processes)")
    goals.append((f"memory per kept flow, n = {FLOW_MEMBERS}", bytes_per_flow, FLOW_BYTES, "B", None))
    note(f"   rows/s from CPU time over the same {n_main:,} samples: one Stream fed slices of {MICRO_BATCH:,}, and one")
    note("   opix.combine over all of them; share = Stream / combine (the goal: at least "
         f"{STREAM_SHARE:g}, judged below as its inverse ratio of times).")
    print()
    return goals

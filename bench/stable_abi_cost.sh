#!/usr/bin/env bash
# What the stable ABI costs: bench/benchmark.py on CPython 3.12 against the
# cp312-abi3 wheel that users of 3.12 and later get, and against a build of
# the same sources for 3.12 alone (cp312-cp312), in alternation, then the CPU
# time per sample of every row of its tables A and B side by side.
#
#   bash bench/stable_abi_cost.sh [ROUNDS] [BENCHMARK-OPTION...]
#
# ROUNDS: benchmark runs per build (default 2), alternating, each row's best
# kept; the options go to bench/benchmark.py (e.g. --quick). The builds, their
# environments and the raw figures stay in build/abi-cost.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
# shellcheck source=scripts/wheels.sh
source "$REPO/scripts/wheels.sh"
ROUNDS="${1:-2}"
shift || true
OUT="$REPO/build/abi-cost"
PY="$(find_python 3.12)"

declare -A wheel
wheel[abi3]="$(build_wheel "$PY" abi-cost-abi3)"
wheel[cp312]="$(build_wheel "$PY" abi-cost-cp312 --config-settings=wheel.py-api=)"
for build in abi3 cp312; do
  rm -rf "$OUT/venv-$build"
  "$PY" -m venv "$OUT/venv-$build"
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$OUT/venv-$build/bin/python" -m pip install -q "${wheel[$build]}" threadpoolctl
  echo "[abi_cost] $build: $(basename "${wheel[$build]}")"
done

for round in $(seq "$ROUNDS"); do
  for build in abi3 cp312; do
    echo "[abi_cost] round $round, $build"
    (cd "$OUT" && "$OUT/venv-$build/bin/python" "$REPO/bench/benchmark.py" --json "$OUT/$build-$round.json" "$@" \
      >"$OUT/$build-$round.txt")
  done
done

"$PY" - "$OUT" "$ROUNDS" <<'EOF'
import json
import sys

out, rounds = sys.argv[1], int(sys.argv[2])


def best(build):
    rows = {}
    for r in range(1, rounds + 1):
        report = json.load(open(f"{out}/{build}-{r}.json"))
        for row in report["batch"] + report["flows"]:
            key = (row["n"], row["mode"], row["disagree"], row["flows"])
            rows[key] = min(rows.get(key, float("inf")), row["ns_per_sample"])
    return rows, report["environment"]


abi3, environment = best("abi3")
cp312, _ = best("cp312")
print(f"Stable ABI cost on CPython 3.12: CPU ns per sample, best of {rounds} runs of each build")
print(f"  {environment}")
print(f"  {'n':>3} {'mode':>4} {'members':>9} {'flows':>8} {'cp312':>8} {'abi3':>8} {'abi3/cp312':>11}")
ratios = []
for key in sorted(abi3):
    n, mode, disagree, flows = key
    ratio = abi3[key] / cp312[key]
    ratios.append(ratio)
    print(f"  {n:>3} {mode:>4} {'disagree' if disagree else 'agree':>9} {flows:>8,} {cp312[key]:>8.2f} "
          f"{abi3[key]:>8.2f} {ratio:>11.3f}")
ratios.sort()
print(f"  abi3/cp312: median {ratios[len(ratios) // 2]:.3f}, from {ratios[0]:.3f} to {ratios[-1]:.3f} "
      f"over {len(ratios)} rows")
EOF

#!/usr/bin/env bash
# The Python test suite on the versions users run, each in a new virtual
# environment against a wheel built here (scripts/test_wheel.sh); no root needed:
#
#   bash scripts/check_versions.sh
#
# - CPython 3.12 and 3.13 with the newest numpy, pandas and the rest that the
#   package index serves, both against the one cp312-abi3 wheel;
# - CPython 3.11 with the oldest version of every library the metadata admits
#   (numpy, pandas and each extra's libraries at their floors), against the
#   cp311 wheel.
# The suite only: the sanitizer builds and the C++ tests are test_all.sh's
# other steps. Prints each step's time and the total.
#
# Environment: OPIX_PY311, OPIX_PY312, OPIX_PY313, the interpreters (default:
# pythonX.Y on PATH, else pyenv's).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
# shellcheck source=scripts/wheels.sh
source "$REPO/scripts/wheels.sh"
log() { printf '[check_versions] %s\n' "$*"; }

t_start=$SECONDS
py311="${OPIX_PY311:-$(find_python 3.11)}"
py312="${OPIX_PY312:-$(find_python 3.12)}"
py313="${OPIX_PY313:-$(find_python 3.13)}"
times=()

t0=$SECONDS
wheel311="$(build_wheel "$py311" "host-3.11")"
wheel312="$(build_wheel "$py312" "host-3.12")"
times+=("wheels built: $((SECONDS - t0)) s")
log "built $(basename "$wheel311") and $(basename "$wheel312")"

t0=$SECONDS
bash "$REPO/scripts/test_wheel.sh" "$py312" "$wheel312" "$REPO/build/versions/3.12-newest"
times+=("3.12, newest: $((SECONDS - t0)) s")

t0=$SECONDS
bash "$REPO/scripts/test_wheel.sh" "$py313" "$wheel312" "$REPO/build/versions/3.13-newest"
times+=("3.13, newest: $((SECONDS - t0)) s")

t0=$SECONDS
mapfile -t oldest < <(lowest_requirements)
log "oldest admitted: ${oldest[*]}"
bash "$REPO/scripts/test_wheel.sh" "$py311" "$wheel311" "$REPO/build/versions/3.11-oldest" "${oldest[@]}"
times+=("3.11, oldest: $((SECONDS - t0)) s")

for line in "${times[@]}"; do log "$line"; done
log "all passed in $((SECONDS - t_start)) s"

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
# pythonX.Y on PATH, else pyenv's). Outside CI (CI=true) a missing 3.12 or 3.13
# is skipped with a warning.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
# shellcheck source=scripts/wheels.sh
source "$REPO/scripts/wheels.sh"
log() { printf '[check_versions] %s\n' "$*"; }

t_start=$SECONDS
# A version this machine lacks (a user's Debian 12 has only 3.11) is skipped
# with a warning; CI, whose machines have them all, must run every one.
python_or_skip() {
  local version="$1" given="$2"
  if [ -n "$given" ]; then printf '%s\n' "$given"; return 0; fi
  find_python "$version" && return 0
  if [ "${CI:-}" = true ]; then return 1; fi
  log "WARNING: no CPython $version on this machine: its run is skipped (CI runs it)" >&2
}
py311="${OPIX_PY311:-$(find_python 3.11)}"
py312="$(python_or_skip 3.12 "${OPIX_PY312:-}")"
py313="$(python_or_skip 3.13 "${OPIX_PY313:-}")"
times=()

t0=$SECONDS
wheel311="$(build_wheel "$py311" "host-3.11")"
log "built $(basename "$wheel311")"
# The stable-ABI wheel serves 3.12 and 3.13 alike; either builds it.
abi3_builder="${py312:-$py313}"
if [ -n "$abi3_builder" ]; then
  wheel312="$(build_wheel "$abi3_builder" "host-3.12")"
  log "built $(basename "$wheel312")"
fi
times+=("wheels built: $((SECONDS - t0)) s")

for version in 3.12 3.13; do
  python="$py312"
  [ "$version" = 3.13 ] && python="$py313"
  [ -n "$python" ] || continue
  t0=$SECONDS
  bash "$REPO/scripts/test_wheel.sh" "$python" "$wheel312" "$REPO/build/versions/$version-newest"
  times+=("$version, newest: $((SECONDS - t0)) s")
done

t0=$SECONDS
mapfile -t oldest < <(lowest_requirements)
log "oldest admitted: ${oldest[*]}"
bash "$REPO/scripts/test_wheel.sh" "$py311" "$wheel311" "$REPO/build/versions/3.11-oldest" "${oldest[@]}"
times+=("3.11, oldest: $((SECONDS - t0)) s")

for line in "${times[@]}"; do log "$line"; done
log "all passed in $((SECONDS - t_start)) s"

#!/usr/bin/env bash
# Sets up everything and runs every test of opix_cpp, in this order:
#   1. system packages (GoogleTest, debootstrap, ...) with apt-get, when missing
#   2. Python test dependencies and the package itself with pip, then pytest;
#      then the finalizer and input-safety cases against an ASan+UBSan build
#   3. the C++ core tests under AddressSanitizer+UBSan, then ThreadSanitizer
#   4. the C++ core tests cross-built for aarch64, under qemu-user (scripts/check_aarch64.sh)
#   5. the CPython 3.14 check (scripts/check_py314.sh)
# Stops at the first failure. Run as root from anywhere:
#   bash scripts/test_all.sh
#
# OPIX_AARCH64_ALLOW_SKIP=1 and OPIX_PY314_ALLOW_SKIP=1 turn "that check could
# not run because the package registry did not answer" (status 77) into a warning.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

export DEBIAN_FRONTEND=noninteractive
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
PY="${PYTHON:-python3}"

STEP="setup"
banner() {
  STEP="$*"
  printf '\n%s\n' '=========================================================================='
  printf '==== %s\n' "$*"
  printf '%s\n' '=========================================================================='
}
on_exit() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    printf '\n[test_all] FAILED (status %s) in step: %s\n' "$status" "$STEP" >&2
  fi
}
trap on_exit EXIT

# shellcheck source=scripts/debian_packages.sh
source scripts/debian_packages.sh
CHECK_NAME="test_all"

# Runs a check script; its status 77 (the registry did not answer) stops
# everything unless the variable named by $2 is 1, which makes it a warning.
run_check() {
  local script="$1" allow_skip="$2" status=0
  bash "$script" || status=$?
  if [ "$status" -eq "$EXIT_CANNOT_RUN" ] && [ "${!allow_skip:-0}" = 1 ]; then
    echo "[test_all] WARNING: $script could not run (registry did not answer); skipped because $allow_skip=1" >&2
  elif [ "$status" -ne 0 ]; then
    exit "$status"
  fi
}

# ---------------------------------------------------------------------------
banner "1/5 system packages (apt-get)"
need=(libgtest-dev googletest debootstrap)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
# Java runs the local Spark session of the Spark adapter's tests.
command -v java >/dev/null 2>&1 || need+=(default-jre-headless)
apt_install_missing "${need[@]}"

# ---------------------------------------------------------------------------
banner "2/5 Python: dependencies, build and install, pytest ($("$PY" --version 2>&1))"
# scikit-learn, matplotlib and mypy serve the companion package's tests, and
# so do pandas, Dask and PySpark (the extras dask and spark; pandas below 3,
# which PySpark 4 does not fully support yet).
"$PY" -m pip install numpy pytest hypothesis 'nanobind>=2.12,<3.2' scikit-build-core \
  'scikit-learn>=1.6' 'matplotlib>=3.8' 'mypy>=1.10' \
  'pandas>=2.2,<3' 'dask[dataframe,distributed]>=2025.1' 'pyarrow>=15' 'pyspark>=4.0,<5'
"$PY" -m pip install -v .
# Imported from outside the source tree, so it is the installed module.
(cd / && "$PY" -c 'import opix_cpp; print("[test_all] imported", opix_cpp.__file__)')
# pytest's status 5 ("no tests collected") is non-zero and stops here too.
# nanobind reports instances still alive when the interpreter exits; in the
# suite that means a leak (or a module-level object a test should make itself).
pytest_log="$(mktemp)"
"$PY" -m pytest -q tests/python 2>&1 | tee "$pytest_log"
if grep -q "nanobind: leaked" "$pytest_log"; then
  echo "[test_all] nanobind reported leaked objects at interpreter exit (see above)" >&2
  exit 1
fi
rm -f "$pytest_log"

# ---------------------------------------------------------------------------
banner "2/5 Python: finalizer and input-safety cases against the module built with ASan + UBSan"
# CPython itself is not instrumented, so the sanitizer runtimes come in by
# LD_PRELOAD (libstdc++ too, or the first C++ exception aborts), for the stub
# generator at build time as well; leaks are the interpreter's, not ours.
sanitizer_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
asan_dir=build/py-asan
cmake -S . -B "$asan_dir" -G Ninja -DOPIX_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPIX_SANITIZE=address,undefined
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0 cmake --build "$asan_dir"
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$REPO/$asan_dir" \
  "$PY" -c 'import opix_cpp, sys; sys.exit("not the sanitizer build: " + opix_cpp.__file__) if "/py-asan/" not in opix_cpp.__file__ else None'
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$REPO/$asan_dir" \
  "$PY" -m pytest -q -p no:cacheprovider tests/python/test_reentrancy.py tests/python/test_input_safety.py

# ---------------------------------------------------------------------------
cpp_sanitized() {
  local dir="$1" sanitize="$2"
  shift 2
  # A build folder made by another generator cannot be reused with Ninja.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DOPIX_BUILD_TESTS=ON -DOPIX_SANITIZE="$sanitize"
  cmake --build "$dir"
  "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"
}

banner "3/5 C++ core tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  cpp_sanitized build/cpp-asan address,undefined env

banner "3/5 C++ core tests under ThreadSanitizer"
# ThreadSanitizer aborts ("unexpected memory mapping") on kernels whose mmap
# randomisation is wider than its runtime expects; running without address
# space randomisation (setarch -R, inherited by ctest's children) avoids it.
tsan_wrap=(env)
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  tsan_wrap=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=halt_on_error=1 cpp_sanitized build/cpp-tsan thread "${tsan_wrap[@]}"

# ---------------------------------------------------------------------------
banner "4/5 C++ core tests for aarch64 (cross-built, under qemu-user)"
run_check scripts/check_aarch64.sh OPIX_AARCH64_ALLOW_SKIP

# ---------------------------------------------------------------------------
banner "5/5 CPython 3.14 (Debian testing, in a debootstrap root)"
run_check scripts/check_py314.sh OPIX_PY314_ALLOW_SKIP

STEP="done"
echo "[test_all] all steps passed"

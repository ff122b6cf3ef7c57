#!/usr/bin/env bash
# Sets up everything and runs every test of opix_cpp. Two ways:
#
#   bash scripts/test_all.sh          everything, as CI runs it (root: apt-get, debootstrap, chroot)
#   bash scripts/test_all.sh --fast   no root and no apt-get: steps 2 (without the sanitizer
#                                     build) and 3 (a plain build, and only where GoogleTest is
#                                     installed already)
#
# The full run, in this order (stops at the first failure):
#   1. system packages with apt-get, those that are missing: GoogleTest, debootstrap,
#      qemu-user, Java, and g++, python3-dev, python3-venv where needed
#   2. a virtual environment (build/test-venv) with the package and its [test]
#      extra, then pytest, ruff over the Python folders and mypy --strict
#      over python/opix; then the finalizer and input-safety cases against a
#      build with AddressSanitizer + UBSan
#      and the suite on CPython 3.12 and 3.13 with the newest libraries and on 3.11
#      with the oldest the metadata admits (scripts/check_versions.sh)
#   3. the C++ core tests under AddressSanitizer+UBSan, then ThreadSanitizer
#   4. the C++ core tests cross-built for aarch64, under qemu-user (scripts/check_aarch64.sh,
#      which installs g++-aarch64-linux-gnu, qemu-user and googletest)
#   5. the CPython 3.14 check (scripts/check_py314.sh: a Debian root of 1.0 to
#      1.7 GB as measured, at /var/tmp/opix_cpp-py314-root, kept for the next run)
# Every build treats warnings as errors (OPIX_WERROR=ON) and uses Ninja; CMake
# and Ninja come from PyPI into the virtual environment, whose bin/ leads PATH.
# Run with sudo, it hands everything it wrote in the source tree back to
# $SUDO_USER on every exit. What the run leaves behind, and how to remove it, is
# in docs/developing.md; the apt packages it installed are listed in
# build/apt-installed-by-test_all.txt. It ends by printing how long it took and
# the load average.
#
# Environment: PYTHON, the interpreter the virtual environment is made from
# (default python3); OPIX_TEST_VENV, where it lives (default build/test-venv).
# OPIX_AARCH64_ALLOW_SKIP=1 and OPIX_PY314_ALLOW_SKIP=1 turn "that check could
# not run because the package registry did not answer" (status 77) into a warning.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

FAST=0
case "${1:-}" in
  "") ;;
  --fast) FAST=1 ;;
  *) echo "usage: bash scripts/test_all.sh [--fast]" >&2; exit 2 ;;
esac

export DEBIAN_FRONTEND=noninteractive
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export OPIX_APT_RECORD="$REPO/build/apt-installed-by-test_all.txt"
PY="${PYTHON:-python3}"
VENV="${OPIX_TEST_VENV:-$REPO/build/test-venv}"
VPY="$VENV/bin/python"

STEP="setup"
banner() {
  STEP="$*"
  printf '\n%s\n' '=========================================================================='
  printf '==== %s\n' "$*"
  printf '%s\n' '=========================================================================='
}
# Under sudo, what the run wrote in the source tree goes back to the user who
# called it, so that the next run as that user can write there again.
give_back_to_sudo_user() {
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ] || return 0
  local paths=() path
  for path in "$REPO/build" "$VENV" "$REPO/.pytest_cache" "$REPO/.hypothesis"; do
    [ -e "$path" ] && paths+=("$path")
  done
  while IFS= read -r -d '' path; do paths+=("$path"); done \
    < <(find "$REPO/tests" "$REPO/python" "$REPO/bench" "$REPO/examples" -xdev -name __pycache__ -type d -print0)
  [ "${#paths[@]}" -eq 0 ] || chown -R -h "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "${paths[@]}"
}
on_exit() {
  local status=$?
  give_back_to_sudo_user || echo "[test_all] WARNING: could not hand the build folders back to ${SUDO_USER:-}" >&2
  if [ "$status" -ne 0 ]; then
    printf '\n[test_all] FAILED (status %s) in step: %s\n' "$status" "$STEP" >&2
  fi
  printf '[test_all] took %d min %02d s; load average %s at the start, %s at the end (%s cores)\n' \
    $((SECONDS / 60)) $((SECONDS % 60)) "$LOAD_AT_START" "$(cut -d' ' -f1 /proc/loadavg)" "$(nproc)"
}
LOAD_AT_START="$(cut -d' ' -f1 /proc/loadavg)"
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

# Every build folder is made with Ninja. One made with another generator (by an
# earlier version of this script, or by hand) cannot be reused: it is removed.
fresh_unless_ninja() {
  local dir="$1"
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    echo "[test_all] $dir was made with another generator than Ninja: removing it"
    rm -rf "$dir"
  fi
}
export CMAKE_GENERATOR=Ninja

# ---------------------------------------------------------------------------
if [ "$FAST" = 0 ]; then
  banner "1/5 system packages (apt-get)"
  need=(libgtest-dev googletest debootstrap)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  # Java runs the local Spark session of the Spark adapter's tests.
  command -v java >/dev/null 2>&1 || need+=(default-jre-headless)
  # qemu-user runs the core tests on an emulated x86-64 without AVX2 (step 3)
  # and on aarch64 (step 4).
  command -v qemu-x86_64 >/dev/null 2>&1 || need+=(qemu-user)
  # Debian's own python3 needs its headers and venv packaged apart.
  if [ "$(readlink -f "$(command -v "$PY")")" = "$(readlink -f /usr/bin/python3 2>/dev/null)" ]; then
    need+=(python3-dev python3-venv)
  fi
  apt_install_missing "${need[@]}"
fi

# ---------------------------------------------------------------------------
banner "2/5 Python: a virtual environment, the package with its [test] extra, pytest, ruff, mypy ($("$PY" --version 2>&1))"
if [ ! -x "$VPY" ]; then
  "$PY" -m venv "$VENV"
fi
echo "[test_all] virtual environment: $VENV"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# The build requirements first, so that the package builds without pip's
# build isolation: the build folder then stays valid from run to run. Every
# package built from source builds in this environment then, and PySpark comes
# from PyPI as source only: it needs setuptools and wheel here.
# CMake and Ninja too, so that a machine with only the compiler and the Python
# headers runs every build of this script; from here on they lead PATH.
"$VPY" -m pip install 'nanobind>=2.12,<3.2' 'scikit-build-core>=0.11,<2' setuptools wheel 'cmake>=3.18' ninja
export PATH="$VENV/bin:$PATH"
fresh_unless_ninja build/test-wheel
"$VPY" -m pip install -v --no-build-isolation \
  --config-settings=build-dir=build/test-wheel --config-settings=cmake.define.OPIX_WERROR=ON '.[test]'
# Imported from outside the source tree, so it is the installed module.
(cd / && "$VPY" -c 'import opix_cpp; print("[test_all] imported", opix_cpp.__file__)')
# pytest's status 5 ("no tests collected") is non-zero and stops here too.
# nanobind reports instances still alive when the interpreter exits; in the
# suite that means a leak (or a module-level object a test should make itself).
pytest_log="$(mktemp)"
"$VPY" -m pytest -q tests/python 2>&1 | tee "$pytest_log"
if grep -q "nanobind: leaked" "$pytest_log"; then
  echo "[test_all] nanobind reported leaked objects at interpreter exit (see above)" >&2
  exit 1
fi
rm -f "$pytest_log"
# The lint rules and mypy's settings are in pyproject.toml, the C++ layout in
# .clang-format; mypy finds the module's stub in the installed package. Their
# caches stay in build/.
STEP="2/5 Python: ruff"
"$VPY" -m ruff check --cache-dir build/ruff-cache python tests bench examples
STEP="2/5 Python: mypy"
"$VPY" -m mypy --cache-dir build/mypy-cache python/opix
STEP="2/5 C++ layout: clang-format"
# The tracked files, or outside a git checkout (an unpacked sdist) the sources'
# folders.
{ git ls-files -z '*.cpp' '*.hpp' 2>/dev/null ||
  find bindings opinion model ensemble support tests/cpp \( -name '*.cpp' -o -name '*.hpp' \) -print0; } |
  xargs -0 "$VENV/bin/clang-format" --dry-run --Werror

if [ "$FAST" = 1 ]; then
  banner "3/5 C++ core tests (plain build, where GoogleTest is installed)"
  configure_log="$(mktemp)"
  fresh_unless_ninja build/cpp-fast
  if cmake -S . -B build/cpp-fast -G Ninja -DOPIX_BUILD_TESTS=ON -DOPIX_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$configure_log" 2>&1; then
    rm -f "$configure_log"
    cmake --build build/cpp-fast
    ctest --test-dir build/cpp-fast --output-on-failure --no-tests=error -j "$(nproc)"
  elif grep -q "GTest" "$configure_log"; then
    rm -f "$configure_log"
    echo "[test_all] GoogleTest is not installed: the C++ core tests are skipped (the full run installs it)"
  else
    cat "$configure_log" >&2
    rm -f "$configure_log"
    exit 1
  fi
  STEP="done"
  echo "[test_all] the fast part passed (the full run adds the sanitizers, aarch64 and CPython 3.14)"
  exit 0
fi

banner "2/5 Python: finalizer, input-safety and stream-state cases against the modules built with ASan + UBSan"
# CPython itself is not instrumented, so the sanitizer runtimes come in by
# LD_PRELOAD (libstdc++ too, or the first C++ exception aborts), for the stub
# generator at build time as well; leaks are the interpreter's, not ours.
sanitizer_preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
asan_dir=build/py-asan
fresh_unless_ninja "$asan_dir"
cmake -S . -B "$asan_dir" -G Ninja -DOPIX_BUILD_PYTHON=ON -DPython_EXECUTABLE="$VPY" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPIX_SANITIZE=address,undefined -DOPIX_WERROR=ON
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0 cmake --build "$asan_dir"
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$REPO/$asan_dir" \
  "$VPY" -c 'import opix_cpp, _opix_stream, sys; sys.exit("not the sanitizer build: " + opix_cpp.__file__ + " " + _opix_stream.__file__) if not all("/py-asan/" in m.__file__ for m in (opix_cpp, _opix_stream)) else None'
LD_PRELOAD="$sanitizer_preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH="$REPO/$asan_dir" \
  "$VPY" -m pytest -q -p no:cacheprovider tests/python/test_reentrancy.py tests/python/test_input_safety.py \
  tests/python/test_stream.py tests/python/test_stream_format.py

banner "2/5 Python: the suite on CPython 3.12 and 3.13 (newest libraries) and 3.11 (oldest admitted), against wheels built here"
versions_t0=$SECONDS
bash scripts/check_versions.sh
echo "[test_all] the other Python versions took $((SECONDS - versions_t0)) s"

# ---------------------------------------------------------------------------
cpp_sanitized() {
  local dir="$1" sanitize="$2"
  shift 2
  fresh_unless_ninja "$dir"
  cmake -S . -B "$dir" -G Ninja -DOPIX_BUILD_TESTS=ON -DOPIX_SANITIZE="$sanitize" -DOPIX_WERROR=ON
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

if [ "$(uname -m)" = x86_64 ]; then
  banner "3/5 C++ core tests on an x86-64 without AVX2 (qemu-x86_64 -cpu Nehalem)"
  # The vectorised loops are compiled for the baseline and for AVX2, and this
  # machine runs the AVX2 ones; on an emulated processor without AVX the
  # baseline ones run, held to the same golden bits.
  fresh_unless_ninja build/cpp-baseline
  cmake -S . -B build/cpp-baseline -G Ninja -DOPIX_BUILD_TESTS=ON -DOPIX_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/cpp-baseline
  for test in build/cpp-baseline/tests/cpp/test_*; do
    if [ -f "$test" ] && [ -x "$test" ]; then qemu-x86_64 -cpu Nehalem "$test" --gtest_brief=1; fi
  done
fi

# ---------------------------------------------------------------------------
banner "4/5 C++ core tests for aarch64 (cross-built, under qemu-user)"
run_check scripts/check_aarch64.sh OPIX_AARCH64_ALLOW_SKIP

# ---------------------------------------------------------------------------
banner "5/5 CPython 3.14 (Debian testing, in a debootstrap root)"
run_check scripts/check_py314.sh OPIX_PY314_ALLOW_SKIP

STEP="done"
echo "[test_all] all steps passed"
echo "[test_all] left behind (docs/developing.md says how to remove it):"
du -sh build "${OPIX_PY314_ROOT:-/var/tmp/opix_cpp-py314-root}" 2>/dev/null | sed 's/^/[test_all]   /' || true
if [ -s "$OPIX_APT_RECORD" ]; then
  echo "[test_all]   apt packages installed by this script: $(sort -u "$OPIX_APT_RECORD" | tr '\n' ' ')"
fi

#!/usr/bin/env bash
# Cross-builds the C++ core and its tests for aarch64 with Debian's cross
# compiler and runs them under qemu-user, the golden bit test included: the
# float32 results on ARM must be the bits written on x86-64.
#
#   bash scripts/check_aarch64.sh
#
# Installs with apt-get what is missing: g++-aarch64-linux-gnu, qemu-user and
# googletest (the sources, built here once with the cross compiler), plus
# cmake and ninja-build when they are not on PATH. Builds below
# build/aarch64/ (OPIX_AARCH64_BUILD moves it).
#
# Exit status: 0 every test passed under qemu; 77 the check could not run
# because the package registry did not answer; anything else is a failure.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
# shellcheck source=scripts/debian_packages.sh
source "$REPO/scripts/debian_packages.sh"
readonly CHECK_NAME="aarch64 check"
readonly BUILD="${OPIX_AARCH64_BUILD:-$REPO/build/aarch64}"
readonly TOOLCHAIN="$REPO/cmake/aarch64-linux-gnu.cmake"
readonly GTEST_PREFIX="$BUILD/googletest-install"

log() { printf '[check_aarch64] %s\n' "$*"; }

die() {
  printf '\n[check_aarch64] FAILED: %s\n' "$*" >&2
  exit 1
}

t0=$SECONDS
pkgs=(g++-aarch64-linux-gnu qemu-user googletest)
command -v cmake >/dev/null 2>&1 || pkgs+=(cmake)
command -v ninja >/dev/null 2>&1 || pkgs+=(ninja-build)
apt_install_missing "${pkgs[@]}" || die "apt-get could not install ${pkgs[*]}"
aarch64-linux-gnu-g++ --version | sed -n 1p
qemu-aarch64 --version | sed -n 1p

# GoogleTest from Debian's sources, rebuilt when the package changes.
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
if [ "$(cat "$GTEST_PREFIX/.built-from" 2>/dev/null)" != "$gtest_version" ]; then
  log "building GoogleTest $gtest_version for aarch64"
  rm -rf "$BUILD/googletest" "$GTEST_PREFIX"
  cmake -S /usr/src/googletest -B "$BUILD/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX"
  cmake --build "$BUILD/googletest" --target install
  printf '%s\n' "$gtest_version" >"$GTEST_PREFIX/.built-from"
else
  log "reusing GoogleTest $gtest_version for aarch64 in $GTEST_PREFIX"
fi

# Optimised, as the module is: GCC contracts multiply-adds only when it
# optimises. -O2 rather than -O3, at which GCC 12 reports a false -Wrestrict
# in the tests' string code.
cmake -S "$REPO" -B "$BUILD/core" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPIX_BUILD_TESTS=ON -DOPIX_WERROR=ON -DGTest_DIR="$GTEST_PREFIX/lib/cmake/GTest"
cmake --build "$BUILD/core"

# Only ARM code makes this a test of ARM: a host binary would pass unnoticed.
[[ "$(aarch64-linux-gnu-readelf -h "$BUILD/core/tests/cpp/test_golden")" == *"Machine:"*"AArch64"* ]] \
  || die "$BUILD/core/tests/cpp/test_golden is not an aarch64 executable"

# CTest runs every test through qemu-aarch64 (the toolchain's emulator).
ctest --test-dir "$BUILD/core" --output-on-failure --no-tests=error -j "$(nproc)"
log "aarch64 tests passed under qemu-user in $((SECONDS - t0)) s"

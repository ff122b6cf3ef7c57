#!/usr/bin/env bash
# Builds and tests opix_cpp under CPython 3.14 taken from Debian's testing
# suite, inside a debootstrap'ed root (run as root).
#
#   scripts/check_py314.sh
#
# Environment:
#   OPIX_PY314_ROOT     where the root lives (default /var/tmp/opix_cpp-py314-root);
#                       a complete root is reused, a half-built one is rebuilt
#   OPIX_PY314_MIRROR   Debian mirror to bootstrap from (default: the one in
#                       this machine's apt sources)
#   OPIX_PY314_SUITE    Debian suite (default testing)
#   OPIX_PY314_TIMEOUT  seconds debootstrap may take before the registry is
#                       taken as not answering (default 2400)
#
# Exit status: 0 all tests passed under 3.14; 77 the check could not run
# because the package registry did not answer; anything else is a failure
# (build failure, test failure, wrong Python version, ...).
set -euo pipefail

readonly ROOT="${OPIX_PY314_ROOT:-/var/tmp/opix_cpp-py314-root}"
readonly SUITE="${OPIX_PY314_SUITE:-testing}"
readonly DEBOOTSTRAP_TIMEOUT="${OPIX_PY314_TIMEOUT:-2400}"
readonly WANT_PY="3.14"
readonly STAMP="$ROOT/.opix-py314-root-complete"
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
# shellcheck source=scripts/debian_packages.sh
source "$REPO/scripts/debian_packages.sh"
readonly CHECK_NAME="CPython 3.14 check"
readonly ROOT_MUST_HAVE="usr/bin/python3"
readonly MIRROR_OVERRIDE="${OPIX_PY314_MIRROR:-}"
readonly MIRROR_OVERRIDE_NAME="OPIX_PY314_MIRROR"

# Everything the build and the tests need inside the root. make and
# ninja-build both: scikit-build-core picks ninja when it is on PATH.
readonly PKGS=(
  python3 python3-dev python3-pip
  python3-numpy python3-pytest python3-hypothesis
  python3-nanobind python3-scikit-build-core
  cmake g++ make ninja-build
)

log() { printf '[check_py314] %s\n' "$*"; }

die() {
  printf '\n[check_py314] FAILED: %s\n' "$*" >&2
  exit 1
}

# shellcheck source=scripts/debian_root.sh
source "$REPO/scripts/debian_root.sh"

# ---------------------------------------------------------------------------
# Running inside the root.
# ---------------------------------------------------------------------------
mount_root() {
  mkdir -p "$ROOT/proc" "$ROOT/dev"
  mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
  # debootstrap makes the device nodes itself unless it ran in a container.
  if [ ! -c "$ROOT/dev/null" ] || [ ! -c "$ROOT/dev/urandom" ]; then
    mountpoint -q "$ROOT/dev" || mount --bind /dev "$ROOT/dev"
  fi
}

in_root() {
  local env=(
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    HOME=/root LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM="${TERM:-dumb}"
    CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)"
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
  )
  # Hypothesis picks its settings profile from CI, as on the host.
  if [ -n "${CI:-}" ]; then env+=(CI="$CI"); fi
  chroot "$ROOT" /usr/bin/env -i "${env[@]}" "$@"
}

copy_sources() {
  local dest="$ROOT/src"
  rm -rf --one-file-system "$dest"
  mkdir -p "$dest"
  if git -C "$REPO" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked and untracked-but-not-ignored files that exist in the work tree.
    git -C "$REPO" ls-files -z -co --exclude-standard \
      | (cd "$REPO" && while IFS= read -r -d '' f; do
           if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
         done) \
      | tar -C "$REPO" --null -T - -cf - \
      | tar -C "$dest" -xf -
  else
    tar -C "$REPO" --exclude=./build --exclude=./.git -cf - . | tar -C "$dest" -xf -
  fi
  [ -f "$dest/pyproject.toml" ] || die "copying the sources to $dest failed (no pyproject.toml there)"
}

main() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and chroot)"

  ensure_root

  mount_root

  local pyver
  pyver="$(in_root python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
    || die "python3 does not run inside $ROOT"
  if [ "$pyver" != "$WANT_PY" ]; then
    die "python3 in Debian $SUITE is $pyver, not $WANT_PY: this check is meant for CPython $WANT_PY"
  fi

  log "versions inside the root:"
  in_root python3 --version
  in_root python3 -c 'import nanobind; print("nanobind", nanobind.__version__)'
  in_root python3 -c 'import scikit_build_core; print("scikit-build-core", scikit_build_core.__version__)'
  in_root python3 -c 'import numpy; print("numpy", numpy.__version__)'
  in_root cmake --version | sed -n 1p
  in_root g++ --version | sed -n 1p
  # shellcheck disable=SC2016  # dpkg-query's own fields, not shell variables
  in_root dpkg-query -W -f='  debian ${Package} ${Version}\n' \
    python3 python3.14 python3-nanobind python3-scikit-build-core python3-numpy \
    python3-pytest python3-hypothesis cmake g++ ninja-build

  log "copying the sources of $REPO to $ROOT/src"
  copy_sources

  log "building and installing opix_cpp with CPython $WANT_PY"
  in_root python3 -m pip uninstall -y --break-system-packages opix_cpp >/dev/null 2>&1 || true
  # Warnings are errors here, as in every build of the test script.
  in_root python3 -m pip install --no-build-isolation --no-index --no-cache-dir \
    --break-system-packages --root-user-action=ignore --config-settings=cmake.define.OPIX_WERROR=ON /src \
    || die "building/installing opix_cpp under CPython $WANT_PY failed"

  in_root /bin/sh -c 'cd / && python3 -c "import opix_cpp; print(\"[check_py314] imported\", opix_cpp.__file__)"' \
    || die "opix_cpp does not import under CPython $WANT_PY"

  log "running pytest under CPython $WANT_PY"
  local status=0
  in_root /bin/sh -c 'cd / && exec python3 -m pytest -q -p no:cacheprovider /src/tests/python' || status=$?
  if [ "$status" -ne 0 ]; then
    die "pytest under CPython $WANT_PY exited with status $status"
  fi
  log "CPython $WANT_PY check passed"
}

main "$@"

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

# ---------------------------------------------------------------------------
# Mounts: every mount below the root is undone on every exit.
# ---------------------------------------------------------------------------
mounts_under() {
  # Mount points at or below $1, deepest first.
  awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

unmount_all_under() {
  local m
  while IFS= read -r m; do
    [ -n "$m" ] || continue
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done < <(mounts_under "$1")
}

cleanup() {
  [ -d "$ROOT" ] && unmount_all_under "$ROOT"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

remove_root() {
  unmount_all_under "$ROOT"
  if [ -n "$(mounts_under "$ROOT")" ]; then
    die "cannot remove $ROOT: something is still mounted below it: $(mounts_under "$ROOT" | tr '\n' ' ')"
  fi
  rm -rf --one-file-system "$ROOT"
}

# ---------------------------------------------------------------------------
# Mirror: from the override, else from this machine's apt sources.
# ---------------------------------------------------------------------------
mirror_from_apt_sources() {
  # The first archive apt-get update fetches binary packages from, as apt itself
  # reads the sources (one-line and deb822 files alike), other than the security
  # one; from the sources alone, so that it needs no earlier apt-get update.
  local uri release
  while read -r uri release; do
    case "$uri $release" in
      *security*) ;;
      http://* | https://* | ftp://* | file:*) printf '%s\n' "$uri"; return 0 ;;
    esac
  done < <(
    # shellcheck disable=SC2016  # apt's own fields, not shell variables
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 'Target-Of: deb' 2>/dev/null
  )
}

find_mirror() {
  if [ -n "${OPIX_PY314_MIRROR:-}" ]; then
    printf '%s\n' "${OPIX_PY314_MIRROR%/}"
    return
  fi
  local m
  m="$(mirror_from_apt_sources)"
  [ -n "$m" ] || die "apt-get indextargets names no Debian mirror (see /etc/apt/sources.list*); set OPIX_PY314_MIRROR"
  printf '%s\n' "${m%/}"
}

# ---------------------------------------------------------------------------
# Building the root.
# ---------------------------------------------------------------------------
ensure_debootstrap() {
  command -v debootstrap >/dev/null 2>&1 && return 0
  command -v apt-get >/dev/null 2>&1 || die "debootstrap is missing and there is no apt-get to install it"
  apt_install_missing debootstrap || die "could not install debootstrap"
  command -v debootstrap >/dev/null 2>&1 || die "debootstrap still missing after apt-get install"
}

fetch_probe() {
  # Quick bounded check that the mirror answers for the suite, so that a dead
  # or black-holed mirror is reported in seconds, not after wget's retries.
  local url="$1"
  if command -v wget >/dev/null 2>&1; then
    wget -q --tries=2 --timeout=20 -O /dev/null "$url"
  elif command -v curl >/dev/null 2>&1; then
    curl -fsS --retry 1 --connect-timeout 20 --max-time 60 -o /dev/null "$url"
  else
    python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read()' "$url"
  fi
}

stamp_content() {
  printf 'suite=%s\npackages=%s\n' "$SUITE" "${PKGS[*]}"
}

root_is_complete() {
  [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(stamp_content)" ] && [ -x "$ROOT/usr/bin/python3" ]
}

build_root() {
  local mirror
  mirror="$(find_mirror)"
  ensure_debootstrap

  log "mirror: $mirror"
  case "$mirror" in
    file:*) ;;
    *)
      if ! fetch_probe "$mirror/dists/$SUITE/Release" >/dev/null 2>&1; then
        cannot_run "the Debian mirror $mirror did not answer for $mirror/dists/$SUITE/Release"
      fi
      ;;
  esac

  if [ -e "$ROOT" ]; then
    log "removing incomplete or outdated root at $ROOT"
    remove_root
  fi
  mkdir -p "$(dirname "$ROOT")"

  local include out status t0
  include="$(IFS=,; printf '%s' "${PKGS[*]}")"
  out="$(mktemp)"
  t0=$SECONDS
  log "debootstrap --variant=minbase --include=$include $SUITE $ROOT $mirror"
  set +e
  timeout --kill-after=30 "$DEBOOTSTRAP_TIMEOUT" \
    debootstrap --variant=minbase --components=main --include="$include" \
    "$SUITE" "$ROOT" "$mirror" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    [ -f "$ROOT/debootstrap/debootstrap.log" ] && cat "$ROOT/debootstrap/debootstrap.log" >>"$out"
    unmount_all_under "$ROOT"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      rm -f "$out"
      cannot_run "debootstrap from $mirror did not finish within ${DEBOOTSTRAP_TIMEOUT}s"
    fi
    if grep -Eq "$FETCH_FAILURE_RE" "$out"; then
      echo "---- fetch errors seen ----" >&2
      grep -E "$FETCH_FAILURE_RE" "$out" | tail -n 10 >&2 || true
      rm -f "$out"
      cannot_run "debootstrap could not fetch from the Debian mirror $mirror (status $status)"
    fi
    echo "---- end of debootstrap's output ----" >&2
    tail -n 25 "$out" >&2 || true
    echo "---- its errors ----" >&2
    grep -E '^E:' "$out" | sort -u >&2 || true
    rm -f "$out"
    die "debootstrap failed with status $status (not a fetch failure; see above)"
  fi
  rm -f "$out"
  log "root built in $((SECONDS - t0)) s"
  stamp_content >"$STAMP"
}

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

  mkdir -p "$(dirname "$ROOT")"
  exec 9>"$ROOT.lock"
  flock 9

  if root_is_complete; then
    log "reusing complete root at $ROOT"
  else
    build_root
  fi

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

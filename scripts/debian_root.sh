# Sourced by the scripts that work in a debootstrap'ed Debian root, after
# scripts/debian_packages.sh; not run by itself. Builds the root once and
# reuses it while it is complete and was built for the same suite and packages.
#
# The caller sets:
#   ROOT                 where the root lives
#   SUITE                Debian suite (bullseye, testing, ...)
#   PKGS                 array of the packages the root must have
#   STAMP                file written once the root is complete
#   ROOT_MUST_HAVE       a path inside the root that a complete root has (e.g. usr/bin/python3)
#   DEBOOTSTRAP_TIMEOUT  seconds debootstrap may take before the archive is taken as not answering
#   MIRROR_OVERRIDE      mirror to use instead of the one in this machine's apt sources (may be
#                        empty), and MIRROR_OVERRIDE_NAME, the variable the user sets it with
# and defines log MESSAGE and die MESSAGE. Sourcing sets the traps that undo
# every mount below the root on exit, however the script ends.

# ---------------------------------------------------------------------------
# Mounts below the root, and removing the root.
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
  if [ -n "${MIRROR_OVERRIDE:-}" ]; then
    printf '%s\n' "${MIRROR_OVERRIDE%/}"
    return
  fi
  local m
  m="$(mirror_from_apt_sources | head -n 1)"
  [ -n "$m" ] || die "apt-get indextargets names no Debian mirror (see /etc/apt/sources.list*); set ${MIRROR_OVERRIDE_NAME:-the mirror override}"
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
  [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(stamp_content)" ] && [ -e "$ROOT/$ROOT_MUST_HAVE" ]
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

# ensure_root: the root, complete, reused or built anew; holds its lock (on
# file descriptor 9) until the script ends, so that two runs never share it.
ensure_root() {
  mkdir -p "$(dirname "$ROOT")"
  exec 9>"$ROOT.lock"
  flock 9
  if root_is_complete; then
    log "reusing complete root at $ROOT"
  else
    build_root
  fi
}

cleanup() {
  [ -d "$ROOT" ] && unmount_all_under "$ROOT"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

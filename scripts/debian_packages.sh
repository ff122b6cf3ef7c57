# Sourced by the scripts that install Debian packages, not run by itself.
# Installs only what is missing, and tells a package archive that did not
# answer (status 77, reported by cannot_run) from every other failure.

readonly EXIT_CANNOT_RUN=77

# Network/fetch failures, as apt-get, debootstrap and wget word them.
readonly FETCH_FAILURE_RE="Failed getting release|Couldn't download|Failure while downloading|Failed to fetch|Temporary failure resolving|Temporary failure in name resolution|Could not resolve|unable to resolve host|Could not connect|Connection refused|Connection timed out|Network is unreachable|No route to host|Unable to establish|Unable to connect|ERROR 5[0-9][0-9]|Some index files failed to download"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deb_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# apt_install_missing PKG...: installs those of the packages that are not
# installed. Exits through cannot_run when the archive did not answer;
# status 1 on any other failure.
apt_install_missing() {
  local need=() pkg out status=0
  for pkg in "$@"; do
    deb_installed "$pkg" || need+=("$pkg")
  done
  if [ "${#need[@]}" -eq 0 ]; then
    echo "all present: $*"
    return 0
  fi
  echo "installing with apt-get: ${need[*]}"
  out="$(mktemp)"
  { as_root apt-get update &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" </dev/null
  } 2>&1 | tee "$out" || status=$?
  if [ "$status" -ne 0 ] && grep -Eq "$FETCH_FAILURE_RE" "$out"; then
    rm -f "$out"
    cannot_run "the package archive did not answer while installing ${need[*]} (see apt-get's output above)"
  fi
  rm -f "$out"
  [ "$status" -eq 0 ] || return 1
  # What this run installed, for whoever wants to remove it again (docs/developing.md, "The test script").
  if [ -n "${OPIX_APT_RECORD:-}" ]; then
    mkdir -p "$(dirname "$OPIX_APT_RECORD")"
    printf '%s\n' "${need[@]}" >>"$OPIX_APT_RECORD"
  fi
}

# cannot_run REASON: the loud, distinct exit of a check that could not run
# because a registry did not answer. CHECK_NAME names the check.
cannot_run() {
  {
    printf '\n'
    printf '%s\n' '##########################################################################'
    printf '%s\n' "${CHECK_NAME:-check} could not run: $*"
    printf '%s\n' '##########################################################################'
  } >&2
  exit "$EXIT_CANNOT_RUN"
}

#!/usr/bin/env bash
# Installs one built wheel of opix_cpp, with its [test] extra, into a new
# virtual environment and runs the Python test suite against it, as a user
# of that wheel would have it: no build folder, no source tree on sys.path.
#
#   bash scripts/test_wheel.sh PYTHON WHEEL VENV [REQUIREMENT...]
#
# PYTHON   the interpreter the environment is made from
# WHEEL    the wheel file
# VENV     where the environment goes (removed first if it exists)
# REQUIREMENT...  resolved together with the wheel, e.g. numpy==1.24.0 to
#          test the oldest versions the metadata admits
#
# Prints the interpreter's, numpy's and pandas's versions and the time the
# install and the suite took.
set -euo pipefail

[ "$#" -ge 3 ] || { echo "usage: bash scripts/test_wheel.sh PYTHON WHEEL VENV [REQUIREMENT...]" >&2; exit 2; }
PY="$1" WHEEL="$2" VENV="$3"
shift 3
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WHEEL="$(cd "$(dirname "$WHEEL")" && pwd)/$(basename "$WHEEL")"
log() { printf '[test_wheel] %s\n' "$*"; }

t0=$SECONDS
rm -rf "$VENV"
"$PY" -m venv "$VENV"
export PIP_DISABLE_PIP_VERSION_CHECK=1
# PySpark comes from PyPI as source only; its build needs setuptools and wheel.
"$VENV/bin/python" -m pip install -q setuptools wheel
"$VENV/bin/python" -m pip install -q "$WHEEL[test]" "$@"
t_install=$((SECONDS - t0))
versions="$("$VENV/bin/python" -c 'import platform, numpy, pandas; print(f"CPython {platform.python_version()}, numpy {numpy.__version__}, pandas {pandas.__version__}")')"
log "$(basename "$WHEEL"): $versions"

# From outside the source tree, the installed module and package are the ones imported.
log_file="$(mktemp)"
t1=$SECONDS
status=0
# PySpark 4.0 (the oldest admitted) leaves an empty artifacts/ in the folder a
# session starts in; one this run made goes again, so nothing is left behind.
artifacts_before=0
[ -e "$REPO/artifacts" ] && artifacts_before=1
(cd "$REPO" && "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/python) 2>&1 | tee "$log_file" || status=$?
t_suite=$((SECONDS - t1))
[ "$artifacts_before" = 1 ] || rmdir "$REPO/artifacts" 2>/dev/null || true
# nanobind reports instances still alive at interpreter exit: in the suite, a leak.
if grep -q "nanobind: leaked" "$log_file"; then
  echo "[test_wheel] nanobind reported leaked objects at interpreter exit (see above)" >&2
  status=1
fi
rm -f "$log_file"
log "$(basename "$WHEEL") on $versions: install ${t_install} s, suite ${t_suite} s, status $status"
exit "$status"

# Sourced by the scripts that build and test wheels of opix_cpp (build_wheels.sh,
# check_versions.sh); not run by itself. REPO must be set.

# find_python VERSION: an interpreter of that CPython version that runs:
# pythonX.Y on PATH, or else the newest pyenv has; fails when there is none.
# (pyenv's shims stand on PATH for every version, runnable or not.)
find_python() {
  local version="$1" candidate
  for candidate in "$(command -v "python$version" 2>/dev/null)" \
      $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$version".*/bin/"python$version" 2>/dev/null | sort -V -r); do
    if [ -n "$candidate" ] && [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$version" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  echo "no CPython $version found (neither python$version on PATH nor in pyenv's versions)" >&2
  return 1
}

# build_wheel PYTHON NAME [CONFIG-SETTING...]: builds the wheel of the work
# tree for that interpreter and prints its path (in build/wheels/out-NAME,
# emptied first). The build requirements live in build/wheels/venv-NAME, kept
# between runs; the build folder build/wheels/build-NAME starts empty every
# time, so that every wheel is a build from scratch. Warnings are errors, as
# in every CI build.
build_wheel() {
  local py="$1" name="$2"
  shift 2
  local venv="$REPO/build/wheels/venv-$name" build_dir="$REPO/build/wheels/build-$name"
  local out="$REPO/build/wheels/out-$name" wheels
  # Called as $(build_wheel ...) || ..., where set -e does not act: every step checks.
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv" || return 1
  # The build requirements as pyproject.toml declares them, nothing else.
  "$venv/bin/python" -c 'import sys, tomllib; print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' \
    "$REPO/pyproject.toml" >"$venv/build-requirements.txt" || return 1
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/python" -m pip install -q -r "$venv/build-requirements.txt" >&2 || return 1
  rm -rf "$build_dir" "$out"
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$out" \
    --config-settings=build-dir="$build_dir" --config-settings=cmake.define.OPIX_WERROR=ON "$@" "$REPO" >&2 || return 1
  wheels=("$out"/*.whl)
  [ "${#wheels[@]}" = 1 ] && [ -f "${wheels[0]}" ] || { echo "expected one wheel in $out, found: ${wheels[*]}" >&2; return 1; }
  printf '%s\n' "${wheels[0]}"
}

# lowest_requirements: NAME==FLOOR for every library that the package or one
# of its user-facing extras requires (not the [test] extra's tools), the
# oldest install the metadata admits.
lowest_requirements() {
  python3 - "$REPO/pyproject.toml" <<'EOF'
import re, sys, tomllib

project = tomllib.load(open(sys.argv[1], "rb"))["project"]
requirements = list(project["dependencies"])
for extra, items in project["optional-dependencies"].items():
    if extra != "test":
        requirements += items
floors = {}
for requirement in requirements:
    name, constraint = re.fullmatch(r"([A-Za-z0-9_.\-]+(?:\[[^\]]*\])?)\s*(.*)", requirement).groups()
    floor = re.search(r">=\s*([0-9][^,;\s]*)", constraint)
    if floor:
        floors[name] = f"{name}=={floor.group(1)}"
print("\n".join(floors.values()))
EOF
}

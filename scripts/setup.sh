#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine:
# Debian packages (the C++ compiler included), a Python 3.12 virtual
# environment, the test dependencies, and the extension module itself
# (pip install .). A second call with nothing changed returns at once.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*" >&2; }

# One persistent build tree, build/wheel (also the default of a plain
# pip install ., see pyproject.toml), so that a later call compiles only what
# changed. It defines the C++ unit tests outside the default target:
# scripts/test.sh builds them in the same tree, reusing what this compiled.
# Every compiler warning is an error here.
build_dir=build/wheel

# Two set-ups at once would build in the same tree: the second waits.
mkdir -p build
exec 9>build/.setup.lock
flock 9

# What the module is built from: every input of the build and this script
# (its package lists). The same sources give the same module in either
# configuration.
source_stamp() {
  find CMakeLists.txt pyproject.toml cmake python src tests/cpp bench scripts/setup.sh \
    -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 2>/dev/null |
    sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
# The stamp of the installed module: the hash of its sources.
stamp_file=.venv/.mivora-installed
stamp=$(source_stamp)
if [ "$(cat "$stamp_file" 2>/dev/null || true)" = "$stamp" ] && [ -f "$build_dir/CMakeCache.txt" ] &&
   [ -x .venv/bin/python ] && .venv/bin/python -c 'import mivora_py' 2>/dev/null; then
  say "everything is up to date: mivora_py and the mivora command in .venv were built from these sources"
  exit 0
fi

need=()
# chromium and chromium-driver: the browser tests of the web explorer.
for pkg in g++ libsqlite3-dev libpcre2-dev pkg-config ninja-build git graphviz chromium chromium-driver; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  say "installing Debian packages: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

find_python() {
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  for p in /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  PYENV_VERSION=3.12 command -v python3.12 || true
}

if [ ! -x .venv/bin/python ]; then
  PY=$(find_python)
  [ -n "$PY" ] || { echo "python3.12 not found" >&2; exit 1; }
  say "creating the virtual environment .venv with $PY"
  "$PY" -m venv .venv
fi
say "installing the build and test tools into .venv (pytest, mypy, networkx, the MCP SDK, watchfiles, the web explorer's starlette, uvicorn and pygments, selenium and pillow for its browser tests, Dask's distributed, scikit-build-core, cmake, ninja)"
.venv/bin/python -m pip install -q --disable-pip-version-check pytest numpy mypy networkx 'mcp==2.3.0' watchfiles starlette uvicorn pygments selenium pillow 'dask[distributed]' scikit-build-core cmake ninja
extra=(-C "build-dir=$build_dir" -C cmake.define.MIVORA_WERROR=ON)
if [ -f "$build_dir/CMakeCache.txt" ]; then
  say "rebuilding the module in $build_dir (only what changed) and reinstalling it"
else
  say "building the module mivora_py in $build_dir for the first time: fetching the tree-sitter grammars and compiling (about 70 s on two idle cores)"
fi
# The build's whole output goes to $build_dir.log; the terminal gets its
# steps and ninja's [done/total] progress lines, and on failure the errors.
log=$build_dir.log
set +e
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation "${extra[@]}" . 2>&1 |
  tee "$log" |
  grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] )'
status=${PIPESTATUS[0]}
set -e
if [ "$status" != 0 ]; then
  if grep -q '^ *FAILED: ' "$log"; then
    sed -n '/^ *FAILED: /,$p' "$log" | head -n 200 >&2
  else
    tail -n 80 "$log" >&2
  fi
  say "the build failed; its whole output is in $log"
  exit "$status"
fi
echo "$stamp" > "$stamp_file"
say "mivora_py and the mivora command are installed in .venv"

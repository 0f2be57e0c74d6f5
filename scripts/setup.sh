#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine:
# Debian packages (the C++ compiler included), a Python 3.12 virtual
# environment, the test dependencies, and the extension module itself
# (pip install .). A second call with nothing changed returns at once.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*" >&2; }

# MIVORA_BUILD_TESTS=1 also builds the C++ unit tests in the same build tree;
# once a build tree has them it keeps them, so that alternating calls with
# and without the variable do not reconfigure and rebuild everything.
build_tests=${MIVORA_BUILD_TESTS:-0}
if grep -qs '^MIVORA_BUILD_TESTS:BOOL=ON' build/wheel/CMakeCache.txt; then
  build_tests=1
fi

# What the installed module was built from: every input of the build, this
# script (its package lists) and the build options. Equal stamps skip the
# whole set-up.
source_stamp() {
  {
    echo "tests=$build_tests"
    find CMakeLists.txt pyproject.toml cmake python src tests/cpp bench scripts/setup.sh \
      -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 2>/dev/null |
      sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}
stamp_file=.venv/.mivora-installed
stamp=$(source_stamp)
if [ -x .venv/bin/python ] && [ -f build/wheel/CMakeCache.txt ] && [ -f "$stamp_file" ] &&
   [ "$(cat "$stamp_file")" = "$stamp" ] && .venv/bin/python -c 'import mivora_py' 2>/dev/null; then
  exit 0
fi

need=()
for pkg in g++ libsqlite3-dev libpcre2-dev pkg-config ninja-build git graphviz; do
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
say "installing the build and test tools into .venv (pytest, mypy, networkx, the MCP SDK, watchfiles, scikit-build-core, cmake, ninja)"
.venv/bin/python -m pip install -q --disable-pip-version-check pytest numpy mypy networkx 'mcp==2.3.0' watchfiles scikit-build-core cmake ninja
extra=()
if [ "$build_tests" = 1 ]; then
  # The test build is also the warning check: every warning fails it.
  extra+=(-C cmake.define.MIVORA_BUILD_TESTS=ON -C cmake.define.MIVORA_WERROR=ON)
fi
if [ -f build/wheel/CMakeCache.txt ]; then
  say "rebuilding the module (only what changed) and reinstalling it"
else
  say "building the module mivora_py for the first time: fetching the tree-sitter grammars and compiling (about two minutes on two cores)"
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation "${extra[@]}" .
echo "$stamp" > "$stamp_file"
say "mivora_py and the mivora command are installed in .venv"

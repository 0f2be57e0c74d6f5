#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh machine:
# Debian packages, a Python 3.12 virtual environment, the test dependencies,
# and the extension module itself (pip install .).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in libsqlite3-dev libpcre2-dev pkg-config ninja-build git; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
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
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check pytest numpy scikit-build-core cmake ninja
# MIVORA_BUILD_TESTS=1 also builds the C++ unit tests in the same build tree.
extra=()
if [ "${MIVORA_BUILD_TESTS:-0}" = 1 ]; then
  extra+=(-C cmake.define.MIVORA_BUILD_TESTS=ON)
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation "${extra[@]}" .
# The MCP server's SDK, pinned as in the optional dependency "mcp" of pyproject.toml.
.venv/bin/python -m pip install -q --disable-pip-version-check 'mcp==2.3.0'

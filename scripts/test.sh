#!/usr/bin/env bash
# Every test: set up, build and run the C++ unit tests, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=$(readlink -f .venv/bin/python)
cmake -S . -B build/tests -G Ninja -DMIVORA_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure
.venv/bin/python -m pytest -q tests

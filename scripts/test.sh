#!/usr/bin/env bash
# Every test: set up and build the module (scripts/setup.sh, build/wheel), build
# the C++ unit tests in the same tree, run them, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/cmake --build build/wheel --target cpp_tests
.venv/bin/ctest --test-dir build/wheel --output-on-failure
.venv/bin/python -m pytest -q tests

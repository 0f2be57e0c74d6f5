#!/usr/bin/env bash
# Every test: set up and build (module and C++ unit tests in build/wheel-tests),
# run the C++ unit tests, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
MIVORA_BUILD_TESTS=1 bash scripts/setup.sh
ctest --test-dir build/wheel-tests --output-on-failure
.venv/bin/python -m pytest -q tests

#!/usr/bin/env bash
# The main job: set up and build, then index a repository (default: this
# checkout) and show what the index holds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python scripts/demo.py "${1:-$PWD}"

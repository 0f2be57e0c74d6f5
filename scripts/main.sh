#!/usr/bin/env bash
# The main job: set up and build (skipped when nothing changed), then index a
# repository (default: the current directory) and show what the index holds.
# A relative REPOSITORY is taken relative to the caller's directory.
set -euo pipefail
repo=${1:-$PWD}
[[ $repo == /* ]] || repo=$PWD/$repo
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python scripts/demo.py "$repo"

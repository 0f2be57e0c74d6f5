#!/usr/bin/env bash
# Builds mivora_py, mivora._graph and the C++ unit tests with sanitizers in a
# build tree of their own and runs the tests under them. Too slow for every
# CI run: run it by hand before closing work that changes C++.
#
#   scripts/sanitize.sh [address] [pytest arguments...]
#       AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize):
#       every C++ test under ctest, then pytest (by default the whole of
#       tests/) with the sanitized modules first on the import path.
#   scripts/sanitize.sh thread [ctest -R regex]
#       ThreadSanitizer (build/sanitize-thread): the C++ unit tests (by
#       default all; nearly every one runs work on several threads: the
#       parallel parse, the store's writer, the search over many projects).
#
# The normal build (build/wheel) and the modules installed in .venv are left
# untouched: the sanitized modules are installed into <tree>/site, which the
# tests find first through PYTHONPATH. The uninstrumented interpreter gets
# the sanitizer runtime through LD_PRELOAD, and every process the tests start
# (the MCP server, the watcher, the mivora command) inherits it with the
# rest of the environment. Any finding stops the process it is in, so a test
# sees it as a failure; each report is written to a file of its own under
# <tree>/logs/reports (whichever process, test or child, it came from), and
# the summary lists them.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=address
case "${1:-}" in
  address|thread) mode=$1; shift ;;
esac

say() { echo "sanitize: $*" >&2; }

if [ ! -x .venv/bin/python ] || [ ! -x .venv/bin/cmake ]; then
  say "run scripts/setup.sh first: the sanitizer build uses its .venv (Python, cmake, pytest)"
  exit 2
fi

if [ "$mode" = address ]; then
  build_dir=build/sanitize
  flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
else
  build_dir=build/sanitize-thread
  flags="-fsanitize=thread"
fi
mkdir -p "$build_dir"
log_dir=$root/$build_dir/logs
reports_dir=$log_dir/reports
rm -rf "$log_dir"
mkdir -p "$reports_dir"

# The grammar archives the normal build already fetched and verified (their
# hashes are checked again at configure time), so that this tree fetches
# nothing it already has.
archives=_deps/tree_sitter/archives
if [ -d "build/wheel/$archives" ]; then
  mkdir -p "$build_dir/$archives"
  cp -n build/wheel/$archives/*.tar.gz "$build_dir/$archives/" 2>/dev/null || true
fi

# Warnings are not errors here: instrumented code draws false positives
# (maybe-uninitialized, stringop) from some compiler releases. The normal
# build keeps them errors.
say "configuring $build_dir ($flags)"
if ! .venv/bin/cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -DMIVORA_BUILD_TESTS=ON -DMIVORA_WERROR=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" >"$log_dir/configure.log" 2>&1; then
  tail -n 40 "$log_dir/configure.log" >&2
  say "configuring failed; see $log_dir/configure.log"
  exit 1
fi

build_targets=(cpp_tests)
[ "$mode" = address ] && build_targets+=(mivora_py _graph)
say "building ${build_targets[*]} (the first build takes many minutes)"
if ! .venv/bin/cmake --build "$build_dir" --target "${build_targets[@]}" >"$log_dir/build.log" 2>&1; then
  grep -A 20 -m 5 'FAILED:' "$log_dir/build.log" >&2 || tail -n 40 "$log_dir/build.log" >&2
  say "the build failed; see $log_dir/build.log"
  exit 1
fi

# The reports written so far under a name prefix: how many.
reports() {
  find "$reports_dir" -name "$1.*" -type f | wc -l
}

summary=()
status=0

# ---------------------------------------------------------------------------
# C++ tests

ctest_args=(--test-dir "$build_dir" --output-on-failure)
if [ "$mode" = thread ]; then
  [ $# -gt 0 ] && ctest_args+=(-R "$1")
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports_dir/ctest"
else
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:log_path=$reports_dir/ctest"
  export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports_dir/ctest"
fi
say "running the C++ tests"
.venv/bin/ctest "${ctest_args[@]}" >"$log_dir/ctest.log" 2>&1
ctest_status=$?
[ "$ctest_status" = 0 ] || status=1
summary+=("ctest ($mode): $(grep -E 'tests passed|tests failed' "$log_dir/ctest.log" | tail -n 1), sanitizer reports: $(reports ctest)")

# ---------------------------------------------------------------------------
# Python tests (address mode)

if [ "$mode" = address ]; then
  # The package from the source tree, with the sanitized _graph in place of
  # the symbolic link to the .venv build; mivora_py beside it.
  site=$root/$build_dir/site
  rm -rf "$site"
  mkdir -p "$site/mivora"
  for entry in python/mivora/*; do
    case "$entry" in *.so|*/__pycache__) continue ;; esac
    ln -s "$root/$entry" "$site/mivora/"
  done
  .venv/bin/cmake --install "$build_dir" --prefix "$site" >"$log_dir/install.log" 2>&1 ||
    { say "installing into $site failed; see $log_dir/install.log"; exit 1; }

  runtime=$(g++ -print-file-name=libasan.so)
  if [ ! -e "$runtime" ]; then
    say "no AddressSanitizer runtime found (g++ -print-file-name=libasan.so)"
    exit 1
  fi
  # The browser and its driver that the explorer's browser tests start cannot
  # run with the runtime preloaded (their memory layout collides with its
  # shadow memory); they reach them without it.
  shims=$root/$build_dir/shims
  rm -rf "$shims"
  mkdir -p "$shims"
  for program in chromium chromedriver; do
    real=$(command -v "$program") || continue
    printf '#!/bin/sh
unset LD_PRELOAD
exec %q "$@"
' "$real" >"$shims/$program"
    chmod +x "$shims/$program"
  done
  # CPython leaves its objects to the operating system at exit, which the
  # leak checker would report by the thousand; malloc in place of pymalloc
  # lets it see every object's memory.
  export ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1:log_path=$reports_dir/pytest"
  export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports_dir/pytest"
  export PYTHONMALLOC=malloc
  export PYTHONPATH=$site
  export PATH=$shims:$PATH
  export LD_PRELOAD=$runtime
  check='import mivora_py, mivora._graph, sys; sys.exit(0 if mivora_py.__file__.startswith(sys.argv[1]) and mivora._graph.__file__.startswith(sys.argv[1]) else 1)'
  if ! .venv/bin/python -c "$check" "$site" >"$log_dir/import.log" 2>&1; then
    cat "$log_dir/import.log" >&2
    say "the sanitized modules do not import from $site"
    exit 1
  fi
  pytest_args=("$@")
  [ ${#pytest_args[@]} -gt 0 ] || pytest_args=(tests)
  say "running pytest ${pytest_args[*]} with the sanitized modules"
  .venv/bin/python -m pytest -q -p no:cacheprovider "${pytest_args[@]}" >"$log_dir/pytest.log" 2>&1
  pytest_status=$?
  unset LD_PRELOAD PYTHONPATH PYTHONMALLOC
  [ "$pytest_status" = 0 ] || status=1
  summary+=("pytest: $(grep -E '(passed|failed|error).* in [0-9.]+s' "$log_dir/pytest.log" | tail -n 1), sanitizer reports: $(reports pytest)")
fi

echo
echo "sanitizer run ($mode) in $build_dir, logs in $log_dir:"
for line in "${summary[@]}"; do echo "  $line"; done
# Each report's first line and the first frame of ours it names.
for report in $(find "$reports_dir" -type f | sort); do
  [ "$status" = 0 ] && status=1
  echo "  report $report:"
  grep -m 1 -E 'ERROR:|WARNING:|runtime error:' "$report" | sed 's/^/    /'
  grep -m 1 -F "$root/" "$report" | sed 's/^/    /'
done
if [ "$status" = 0 ]; then echo "  clean"; else echo "  FAILED: see the logs above"; fi
exit "$status"

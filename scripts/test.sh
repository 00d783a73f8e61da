#!/usr/bin/env bash
# Builds everything and runs every test: first the normal build, then the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then a short run of the fuzz targets, then the
# README's run command headless (scripts/run.sh walks the app). Extra arguments go to both ctest
# runs (e.g. `scripts/test.sh -R async` or `-L unit`).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

jobs="$(nproc)"
# Let ccache reuse objects built in another checkout of the project (CI builds in a fresh clone).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1
export QT_QPA_PLATFORM=offscreen
export QT_QUICK_BACKEND=software
# Tests must never reach a real proxy.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

status=0
run_suite() {
    local preset="$1"
    shift
    echo "== ${preset}: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== ${preset}: tests"
    if ! ctest --preset "$preset" -j "$jobs" "$@"; then
        status=1
    fi
}

run_suite default "$@"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=${root}/tests/support/lsan.supp:print_suppressions=0"
run_suite asan "$@"

# A short run of every fuzz target: each must build, pass its seed corpus and survive a few
# seconds of fuzzing (at most 20,000 inputs).
echo "== fuzz: short run"
if ! ZORV_FUZZ_MAX_SECONDS=4 ZORV_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh 20000; then
    status=1
fi

# The README's run command, once and headless, with the ports of the tests free again: the
# walk must come through every step (connected, held, the page fetched, disconnected). It uses
# the tree built above.
echo "== run.sh: the headless walk"
if ! env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run.sh; then
    echo "The headless walk of scripts/run.sh did not complete."
    status=1
fi

if [ "$status" -ne 0 ]; then
    echo "Some tests failed."
fi
exit "$status"

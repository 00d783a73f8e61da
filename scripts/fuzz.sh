#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for EXECUTIONS inputs (default 1,000,000) on a scratch copy of its
# seed corpus in fuzz/corpus/<target>/, which is never written to. Fails when a target does not
# build or finds a crash, a leak, undefined behaviour or a broken check; the failing input is
# kept under build/fuzz/artifacts/<target>/ and its log is printed.
#
#   scripts/fuzz.sh [EXECUTIONS] [TARGET...]      e.g. scripts/fuzz.sh 200000 json dns_reply
#
# ZORV_FUZZ_MAX_SECONDS caps each target's run time as well (the test script's short run).
# ZORV_FUZZ_JOBS sets the build's parallel jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

all_targets=(subscription helper_wire helper_journal dns_reply json probe_exchange lan_dns)
runs="${1:-1000000}"
if ! [[ "$runs" =~ ^[0-9]+$ ]]; then
    echo "usage: scripts/fuzz.sh [EXECUTIONS] [TARGET...]  (targets: ${all_targets[*]})" >&2
    exit 2
fi
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

bash scripts/install-deps.sh

build="$root/build/fuzz"
jobs="${ZORV_FUZZ_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

echo "== fuzz: configure and build"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
symbolizer="$(command -v llvm-symbolizer-14 || true)"
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zorv-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/$target"
    if [ ! -d "$seeds" ]; then
        echo "fuzz: no seed corpus for '$target'" >&2
        status=1
        continue
    fi
    corpus="$scratch/$target"
    mkdir -p "$corpus"
    cp -R "$seeds/." "$corpus/"
    artifacts="$build/artifacts/$target"
    mkdir -p "$artifacts"
    log="$build/$target.log"
    args=(-runs="$runs" -max_len=4096 -timeout=25 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix="$artifacts/")
    if [ -n "${ZORV_FUZZ_MAX_SECONDS:-}" ]; then args+=(-max_total_time="$ZORV_FUZZ_MAX_SECONDS"); fi
    if [ -f "$root/fuzz/dict/$target.dict" ]; then args+=(-dict="$root/fuzz/dict/$target.dict"); fi
    if "$build/fuzz_$target" "${args[@]}" "$corpus" >"$log" 2>&1; then
        done_line="$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)"
        echo "fuzz: $target passed (${done_line:-no summary}; corpus $(find "$corpus" -type f | wc -l) inputs)"
    else
        status=1
        echo "fuzz: $target FAILED; log: $log, input under $artifacts/" >&2
        grep -vE '^(#[0-9]+|INFO:|	NEW_FUNC)' "$log" | tail -n 60 >&2
    fi
done
exit "$status"

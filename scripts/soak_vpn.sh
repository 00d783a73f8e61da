#!/usr/bin/env bash
# Soak of the session controller over the real host side, core and proxy-lease helper: 1,000
# connect/disconnect cycles (or CYCLES), rotating over the four protocols, through the soak mode
# of bench_vpn_session. Prints the process's children, open descriptors, threads and resident
# memory before and after the cycles (after one warm-up cycle per protocol, each time once the
# session has stopped and things settled). Fails when a cycle failed or when the open
# descriptors, the children or the zombies grew; the memory figures are printed, not judged.
#
# Needs root (the helper refuses anything else) and the loopback ports 2080/2081 for the whole
# run (about two seconds per cycle), so nothing else may use them meanwhile. Not run by CI.
#
# Usage: sudo bash scripts/soak_vpn.sh [CYCLES]
#   ZORV_SOAK_BUILD_DIR  build directory (default build/default; configured when it is new)
#   ZORV_SOAK_JOBS       build jobs (default: the number of processors)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cycles="${1:-1000}"
build_dir="${ZORV_SOAK_BUILD_DIR:-$root/build/default}"
jobs="${ZORV_SOAK_JOBS:-$(nproc)}"

if [ "$(id -u)" -ne 0 ]; then
    echo "soak_vpn: run as root (the proxy-lease helper needs it)" >&2
    exit 77
fi

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# The soak must never reach a real proxy.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake --preset default -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target bench_vpn_session

logs="$(mktemp -d /tmp/zorv-soak-XXXXXX)"
echo "== soak: ${cycles} cycles (logs in ${logs})"
set +e
"$build_dir/bench/bench_vpn_session" --soak --cycles="$cycles" 2>"$logs/stderr.log" |
    tee "$logs/stdout.log"
run_status=${PIPESTATUS[0]}
set -e

# The value of `key` on the "soak <when> ..." line.
figure() {
    awk -v when="$1" -v key="$2" '
        $1 == "soak" && $2 == when {
            for (i = 3; i <= NF; i++) {
                split($i, pair, "=")
                if (pair[1] == key) value = pair[2]
            }
        }
        END { print value }' "$logs/stdout.log"
}

status=0
if [ "$run_status" -ne 0 ]; then
    echo "soak_vpn: the soak run ended with status ${run_status} (see ${logs})"
    status=1
fi
for key in children zombies fds threads rss_kb heap_kb; do
    before="$(figure before "$key")"
    after="$(figure after "$key")"
    if [ -z "$before" ] || [ -z "$after" ]; then
        echo "soak_vpn: no ${key} figures (see ${logs})"
        status=1
        continue
    fi
    echo "${key}: before ${before}, after ${after} (change $((after - before)))"
    case "$key" in
        children | zombies | fds)
            if [ "$after" -gt "$before" ]; then
                echo "soak_vpn: ${key} grew"
                status=1
            fi
            ;;
    esac
done
exit "$status"

#!/usr/bin/env bash
# Builds the development host, the app and the account service stand-in (default preset) when
# needed and runs them. Extra arguments go to zorv-host (see host/README.md).
#
# Unless ZORV_ACCOUNT_ENDPOINT is already set, the account service stand-in is started on a free
# loopback port for the run, the client is pointed at it (ZORV_ACCOUNT_ENDPOINT and
# ZORV_ACCOUNT_CA_FILE) and its demo sign-in is printed; it is stopped when the script ends.
#
# Without a display nobody can see the window, so the host runs offscreen, saves a screenshot
# each time the app settles on a route and quits once the app stays on one route for a while.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default
fi
cmake --build --preset default --target zorv-host zorv_app zorv-account-service

host=build/default/host/zorv-host
service=build/default/host/account_service/zorv-account-service
# How long the service may take to print its address; far more than a start takes.
service_start_limit_s=30
# Offscreen: the host quits once the route has not changed for this many seconds.
idle_seconds=6

service_pid=""
service_dir=""
# Run by the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
  if [ -n "$service_dir" ]; then
    rm -rf "$service_dir"
    service_dir=""
  fi
}
trap stop_service EXIT
# An interrupted run still stops the service (the EXIT trap runs on the way out).
trap 'exit 130' INT
trap 'exit 143' TERM

# The value of one "key=value" line the service printed.
service_value() {
  sed -n "s/^$1=//p" "$service_dir/out" | head -n 1
}

start_service() {
  service_dir="$(mktemp -d "${TMPDIR:-/tmp}/zorv-run-XXXXXX")"
  "$service" --bind 127.0.0.1 --port 0 >"$service_dir/out" 2>"$service_dir/err" &
  service_pid=$!
  # The demo password is the last line it prints once it listens.
  local waited=0
  until grep -q '^demo_password=' "$service_dir/out"; do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "The account service stand-in did not start:" >&2
      cat "$service_dir/err" >&2
      service_pid=""
      exit 1
    fi
    if [ "$waited" -ge $((service_start_limit_s * 10)) ]; then
      echo "The account service stand-in did not report ready within ${service_start_limit_s} s." >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done

  local endpoint ca_file email password
  endpoint="$(service_value base_url)"
  ca_file="$(service_value ca_file)"
  email="$(service_value demo_email)"
  password="$(service_value demo_password)"
  export ZORV_ACCOUNT_ENDPOINT="$endpoint"
  export ZORV_ACCOUNT_CA_FILE="$ca_file"
  echo "Account service stand-in: $endpoint (CA $ca_file), stopped when this script ends."
  echo "Demo sign-in: email $email  password $password"
}

if [ -z "${ZORV_ACCOUNT_ENDPOINT:-}" ]; then
  start_service
else
  echo "Using the account service at $ZORV_ACCOUNT_ENDPOINT (ZORV_ACCOUNT_ENDPOINT is set)."
fi

status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$host" "$@" || status=$?
  exit "$status"
fi

shots="build/screenshots/$(date +%Y%m%d-%H%M%S)"
echo "No display: zorv-host runs offscreen, saves a screenshot each time the app settles on a"
echo "route and quits after ${idle_seconds} s on the same route."
"$host" --route-screenshots "$shots/" --quit-when-idle "$idle_seconds" "$@" || status=$?
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Screenshots: $root/$shots/"
else
  echo "No screenshots were saved (zorv-host exited with $status)." >&2
fi
exit "$status"

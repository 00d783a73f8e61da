#!/usr/bin/env bash
# Builds the development host, the app, the account service stand-in, the demo servers and the
# proxy-lease helper (default preset) when needed and runs them. Extra arguments go to zorv-host
# (see host/README.md).
#
# For the run, on loopback, each stopped when the script ends:
# - the account service stand-in on a free port, unless ZORV_ACCOUNT_ENDPOINT is already set;
#   the client is pointed at it (ZORV_ACCOUNT_ENDPOINT and ZORV_ACCOUNT_CA_FILE) and its demo
#   sign-in is printed; it also serves the update check (ZORV_UPDATE_SERVER) from a release
#   folder whose manifest names the app's own version;
# - the demo servers of its subscription (zorv-demo-servers: shadowsocks, vmess, vless and
#   trojan on the demo nodes' fixed ports); the host gets SSL_CERT_FILE, the system's CAs plus
#   the trojan server's CA, so the VPN core it starts verifies that server. They also answer the
#   app's connection checks over HTTPS: when the public check endpoints cannot be reached within
#   a few seconds (a machine without internet access), the app's checks are pointed at them
#   (ZORV_CHECK_PRIMARY_URL, ZORV_CHECK_FALLBACK_URL, ZORV_CHECK_DNS_NAME, ZORV_CHECK_DNS_SERVER,
#   ZORV_CHECK_CA_FILE);
#   with internet access, or with ZORV_CHECK_PRIMARY_URL already set, they are left alone;
# - the proxy-lease helper sentrel, as root (through sudo for another user), on a stand-in of
#   the network configuration in a fresh directory under /run; the host finds its socket in
#   ZORV_SENTREL_SOCKET and the stand-in in ZORV_SYSTEM_CONFIGURATION_DIR (and, in a root run,
#   the helper's program in ZORV_SENTREL_EXECUTABLE).
#
# The app keeps its sign-in in the Secret Service. When the session has none it can use (no
# session bus, or nothing running org.freedesktop.secrets on it), the host runs inside a private
# session bus with its own unlocked keyring and a throw-away HOME (tests/support/
# with-secret-service.sh), with a display as without one; one line says so.
#
# Without a display nobody can see the window, so the host runs offscreen and walks the app on
# its own (zorv-host --walk): signs in with the demo account, connects to the first server,
# stays connected for walk_hold_s (a health round of the session passes meanwhile), fetches a
# page through the local proxy, disconnects, saves a screenshot per step and says whether the
# fetch came through. Without a demo account (ZORV_ACCOUNT_ENDPOINT set and no
# ZORV_WALK_EMAIL/ZORV_WALK_PASSWORD) it saves a screenshot each time the app settles on a route
# and quits once the app stays on one route for a while.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default
fi
cmake --build --preset default --target zorv-host zorv_app zorv-account-service \
  zorv-demo-servers sentrel sentrelctl

host=build/default/host/zorv-host
service=build/default/host/account_service/zorv-account-service
demo_servers=build/default/tools/demo_servers/zorv-demo-servers
# Real paths: the helper compares them with what /proc says a process runs.
sentrel="$(readlink -f build/default/sentrel/sentrel)"
sentrelctl="$(readlink -f build/default/sentrel/sentrelctl)"
# How long a stand-in may take to say it is ready; far more than a start takes.
start_limit_s=30
# Offscreen: the host quits once the route has not changed for this many seconds.
idle_seconds=6
# The walk stays connected this long: the session checks its listeners 20 s after connecting.
walk_hold_s=25
# How long each public check endpoint may take to answer before the run counts it unreachable.
public_check_limit_s=3
# How long the session bus may take to say whether a Secret Service runs on it.
bus_query_limit_s=3

# sentrel runs as root only.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

run_dir="$(mktemp -d "${TMPDIR:-/tmp}/zorv-run-XXXXXX")"
# The demo account's sign-in, once the account service stand-in printed it.
email=""
password=""
# Process groups of the programs started in the background (each leads its own group).
groups=()
sentrel_dir=""
sentrel_job=""

# Run by the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
stop_all() {
  local group
  for group in "${groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  for group in "${groups[@]}"; do
    wait "$group" 2>/dev/null || true
  done
  groups=()
  if [ -n "$sentrel_dir" ]; then
    if [ -n "$sentrel_job" ]; then
      local pid
      pid="$($SUDO cat "$sentrel_dir/sentrel.pid" 2>/dev/null || true)"
      if [ -n "$pid" ]; then $SUDO kill -TERM "$pid" 2>/dev/null || true; fi
      wait "$sentrel_job" 2>/dev/null || true
      sentrel_job=""
    fi
    $SUDO rm -rf "$sentrel_dir"
    sentrel_dir=""
  fi
  rm -rf "$run_dir"
}
trap stop_all EXIT
# An interrupted run still stops everything (the EXIT trap runs on the way out).
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a program in a process group of its own, its output in $run_dir/<name>.out and .err.
start_group() {
  local name="$1"
  shift
  setsid "$@" >"$run_dir/$name.out" 2>"$run_dir/$name.err" &
  groups+=("$!")
}

# Waits until the program started last prints a line "<key>=...", its last line once ready.
wait_for_line() {
  local name="$1" key="$2" what="$3"
  local pid="${groups[-1]}" waited=0
  until grep -q "^$key=" "$run_dir/$name.out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$what did not start:" >&2
      cat "$run_dir/$name.err" >&2
      exit 1
    fi
    if [ "$waited" -ge $((start_limit_s * 10)) ]; then
      echo "$what did not report ready within ${start_limit_s} s." >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# The value of one "key=value" line a program printed.
printed_value() {
  sed -n "s/^$2=//p" "$run_dir/$1.out" | head -n 1
}

# A release folder whose manifest names the app's own version, so the running app's update
# check finds it up to date (the stand-in serves it as the update server too).
write_release_folder() {
  local version
  version="$(sed -n 's/^project(zorv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
  mkdir -p "$run_dir/releases"
  printf '{"latest":{"macos-universal":"%s"},"releases":[]}\n' "$version" \
    >"$run_dir/releases/version.json"
}

start_service() {
  write_release_folder
  start_group service "$service" --bind 127.0.0.1 --port 0 --release-dir "$run_dir/releases"
  # The demo password is the last line it prints once it listens.
  wait_for_line service demo_password "The account service stand-in"
  local endpoint ca_file
  # The demo sign-in stays known to the script: the walk without a display uses it.
  endpoint="$(printed_value service base_url)"
  ca_file="$(printed_value service ca_file)"
  email="$(printed_value service demo_email)"
  password="$(printed_value service demo_password)"
  export ZORV_ACCOUNT_ENDPOINT="$endpoint"
  export ZORV_ACCOUNT_CA_FILE="$ca_file"
  export ZORV_UPDATE_SERVER="$endpoint"
  echo "Account service stand-in: $endpoint (CA $ca_file), stopped when this script ends."
  echo "Demo sign-in: email $email  password $password"
}

start_demo_servers() {
  start_group demo-servers "$demo_servers" --ca-file "$run_dir/demo-ca.pem"
  wait_for_line demo-servers ca_file "The demo servers"
  # The core verifies the trojan server's certificate against the system's CAs and this one.
  local trust="$run_dir/core-trust.pem"
  if [ -r /etc/ssl/certs/ca-certificates.crt ]; then
    cat /etc/ssl/certs/ca-certificates.crt >"$trust"
  fi
  cat "$run_dir/demo-ca.pem" >>"$trust"
  export SSL_CERT_FILE="$trust"
  echo "Demo servers of the demo subscription (stopped when this script ends):"
  grep -E '^(shadowsocks|vmess|vless|trojan)=' "$run_dir/demo-servers.out" | sed 's/=/ on /; s/^/  /'
  echo "  page to fetch through them: $(printed_value demo-servers page_url)"
}

# Whether this machine reaches the app's public check endpoints (either one will do).
public_checks_reachable() {
  local url
  for url in https://connectivitycheck.gstatic.com/generate_204 https://1.1.1.1/cdn-cgi/trace; do
    if curl --silent --output /dev/null --noproxy '*' --max-time "$public_check_limit_s" "$url"; then
      return 0
    fi
  done
  return 1
}

# The app publishes "connected" only once HTTPS through the tunnel reaches its check endpoints;
# a machine that cannot reach the public ones gets the demo servers' instead.
choose_check_endpoints() {
  if [ -n "${ZORV_CHECK_PRIMARY_URL:-}" ]; then
    echo "The app's connection checks go to $ZORV_CHECK_PRIMARY_URL (ZORV_CHECK_PRIMARY_URL is set)."
    return
  fi
  if public_checks_reachable; then return; fi
  ZORV_CHECK_PRIMARY_URL="$(printed_value demo-servers check_primary_url)"
  ZORV_CHECK_FALLBACK_URL="$(printed_value demo-servers check_fallback_url)"
  ZORV_CHECK_DNS_NAME="$(printed_value demo-servers check_dns_name)"
  ZORV_CHECK_DNS_SERVER="$(printed_value demo-servers check_dns_server)"
  ZORV_CHECK_CA_FILE="$run_dir/demo-ca.pem"
  export ZORV_CHECK_PRIMARY_URL ZORV_CHECK_FALLBACK_URL ZORV_CHECK_DNS_NAME \
    ZORV_CHECK_DNS_SERVER ZORV_CHECK_CA_FILE
  echo "The public check endpoints cannot be reached: the app's connection checks go to the demo servers ($ZORV_CHECK_PRIMARY_URL)."
}

# sentrel trusts only root-owned files and directories that nobody else may write, so its
# stand-in directory is made by root under /run.
start_sentrel() {
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null; then
    echo "sentrel not started: it runs as root, and sudo is not installed." >&2
    return
  fi
  sentrel_dir="$($SUDO mktemp -d /run/zorv-sentrel-XXXXXX)"
  $SUDO chmod 755 "$sentrel_dir"
  local config="$sentrel_dir/system-configuration"
  $SUDO install -d -m 755 "$config"
  # One enabled network service without proxies of its own.
  printf '%s\n' '{"services":[{"id":"DEMO-WIFI","name":"Wi-Fi","enabled":true,"interface":"en0","proxies":{}}]}' |
    $SUDO install -m 644 /dev/stdin "$config/preferences.json"
  # The helper admits the development host and sentrelctl, run by this user.
  local programs="" exe
  for exe in "$(readlink -f "$host")" "$sentrelctl"; do
    programs+="${programs:+,}{\"path\":\"$exe\",\"sha256\":\"$(sha256sum "$exe" | cut -d' ' -f1)\"}"
  done
  printf '{"identifier":"com.velmarshnetworks.pellaroApp","team":"MWQ3R8XJN5","executables":[%s],"uids":[%s]}\n' \
    "$programs" "$(id -u)" | $SUDO install -m 644 /dev/stdin "$sentrel_dir/client-requirement.json"

  local socket="$sentrel_dir/run/sentrel.sock"
  # The shell writes its pid and becomes sentrel, so that pid is sentrel's.
  # shellcheck disable=SC2016
  $SUDO sh -c 'echo $$ >"$1/sentrel.pid"; exec "$2" --journal-dir "$1/journal" \
      --system-configuration "$1/system-configuration" --socket "$1/run/sentrel.sock" \
      --client-requirement "$1/client-requirement.json" 2>"$1/sentrel.err"' \
    sh "$sentrel_dir" "$sentrel" </dev/null >/dev/null &
  sentrel_job=$!
  local waited=0
  until $SUDO test -S "$socket"; do
    if ! kill -0 "$sentrel_job" 2>/dev/null; then
      echo "sentrel did not start:" >&2
      $SUDO cat "$sentrel_dir/sentrel.err" >&2 || true
      sentrel_job=""
      exit 1
    fi
    if [ "$waited" -ge $((start_limit_s * 10)) ]; then
      echo "sentrel did not publish its socket within ${start_limit_s} s." >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export ZORV_SENTREL_SOCKET="$socket"
  export ZORV_SYSTEM_CONFIGURATION_DIR="$config"
  # Only root may look at the program a root process runs, so only a root run can pin it.
  if [ -z "$SUDO" ]; then export ZORV_SENTREL_EXECUTABLE="$sentrel"; fi
  echo "sentrel: socket $socket, network configuration stand-in $config (stopped when this"
  echo "  script ends); ask it: $sentrelctl --socket $socket status"
}

if [ -z "${ZORV_ACCOUNT_ENDPOINT:-}" ]; then
  start_service
else
  echo "Using the account service at $ZORV_ACCOUNT_ENDPOINT (ZORV_ACCOUNT_ENDPOINT is set)."
fi
start_demo_servers
choose_check_endpoints
start_sentrel

# Why the session's Secret Service cannot keep the app's sign-in, or nothing when it can. The
# question goes to the session bus the app would use (the address in DBUS_SESSION_BUS_ADDRESS,
# else the bus under XDG_RUNTIME_DIR), bounded in time. Only a running service counts: one the
# bus would only start on demand (an activatable name) comes up without an unlocked keyring and
# asks for a password through a prompt before it stores anything, or fails without one.
secret_service_missing() {
  local reply
  if ! reply="$(timeout "$bus_query_limit_s" dbus-send --session --print-reply \
      --reply-timeout=$((bus_query_limit_s * 1000)) --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null)"; then
    echo "no session bus answers"
  elif ! grep -q 'boolean true' <<<"$reply"; then
    echo "nothing on the session bus runs org.freedesktop.secrets"
  fi
}

# The session's Secret Service if it has one, else a private session bus with its own unlocked
# keyring and a throw-away HOME and XDG directories, as the tests use.
wrap=()
missing="$(secret_service_missing)"
if [ -n "$missing" ]; then
  wrap=(sh "$root/tests/support/with-secret-service.sh")
  # The window still finds the display from inside: the X cookie of the real HOME, and the
  # Wayland socket of the real runtime directory, by full paths.
  if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -r "${HOME:-}/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] &&
      [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
  echo "No Secret Service to keep the sign-in in ($missing): the app runs in a private session bus with its own keyring and a throw-away HOME."
fi

status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "${wrap[@]}" "$host" "$@" || status=$?
  exit "$status"
fi

shots="build/screenshots/$(date +%Y%m%d-%H%M%S)"
walk_email="${ZORV_WALK_EMAIL:-${email:-}}"
walk_password="${ZORV_WALK_PASSWORD:-${password:-}}"
if [ -n "$walk_email" ] && [ -n "$walk_password" ]; then
  echo "No display: zorv-host runs offscreen and walks the app on its own: sign in, connect to"
  echo "the first server, stay connected ${walk_hold_s} s, fetch a page through 127.0.0.1:2080,"
  echo "disconnect; a screenshot per step."
  set +e
  ZORV_WALK_EMAIL="$walk_email" ZORV_WALK_PASSWORD="$walk_password" \
    ZORV_WALK_HOLD_CONNECTED="${ZORV_WALK_HOLD_CONNECTED:-$walk_hold_s}" \
    ZORV_WALK_FETCH_URL="${ZORV_WALK_FETCH_URL:-$(printed_value demo-servers page_url)}" \
    "${wrap[@]}" "$host" --walk "$shots/" "$@" 2>&1 | tee "$run_dir/walk.log"
  status="${PIPESTATUS[0]}"
  set -e
  if grep -q "came through" "$run_dir/walk.log"; then
    echo "The page came through the proxy."
  else
    echo "The page did not come through the proxy." >&2
    if grep -q 'did not come up (state "error")' "$run_dir/walk.log"; then
      echo "The app publishes \"connected\" only once HTTPS through the tunnel reaches its check" >&2
      echo "endpoints (${ZORV_CHECK_PRIMARY_URL:-the public ones}); that proof did not come." >&2
    fi
  fi
else
  echo "No display: zorv-host runs offscreen, saves a screenshot each time the app settles on a"
  echo "route and quits after ${idle_seconds} s on the same route."
  "${wrap[@]}" "$host" --route-screenshots "$shots/" --quit-when-idle "$idle_seconds" "$@" || status=$?
fi
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Screenshots: $root/$shots/"
else
  echo "No screenshots were saved (zorv-host exited with $status)." >&2
fi
exit "$status"

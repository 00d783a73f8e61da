#!/bin/sh
# Runs a command inside a private D-Bus session that has its own gnome-keyring (Secret Service),
# unlocked with an empty password, and throw-away HOME and XDG directories. Tests that talk to the
# secure credential store run under it, so they never see or change a real keyring.
#
#   with-secret-service.sh [--no-keyring] <program> [args...]
#
# With --no-keyring the private bus has no keyring and cannot start one (it has no service
# files): a desktop without any Secret Service.
# Exits with the program's exit status; 70 when the keyring could not be brought up.
set -eu

if [ "${1:-}" = "--no-keyring" ]; then
    export ZORV_SECRET_SERVICE_KEYRING=0
    shift
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--no-keyring] <program> [args...]" >&2
    exit 64
fi

if [ "${ZORV_SECRET_SERVICE_INNER:-}" = "1" ]; then
    unset ZORV_SECRET_SERVICE_INNER
    if [ "${ZORV_SECRET_SERVICE_KEYRING:-1}" = "0" ]; then
        exec "$@"
    fi
    # Inside the private bus: start the keyring in the foreground as our own child so that we can
    # stop exactly that process, and wait until it owns the Secret Service name. Calling earlier
    # would let the bus activate a second daemon through the system's service file.
    # The password is one empty line; with no input at all the daemon asks a prompter instead.
    printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring_pid=$!
    stop_keyring() {
        kill "$keyring_pid" 2>/dev/null || true
        wait "$keyring_pid" 2>/dev/null || true
    }
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q 'boolean true'; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || ! kill -0 "$keyring_pid" 2>/dev/null; then
            echo "with-secret-service: the keyring did not start" >&2
            stop_keyring
            exit 70
        fi
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    stop_keyring
    exit "$status"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/zorv-secret-service.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -m 700 "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"

bus_config=
if [ "${ZORV_SECRET_SERVICE_KEYRING:-1}" = "0" ]; then
    # A session bus without service directories: nothing can be activated on it.
    bus_config="--config-file=$root/bus.conf"
    cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/runtime</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
fi

status=0
# $bus_config is one word or nothing.
env HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" ZORV_SECRET_SERVICE_INNER=1 \
    dbus-run-session $bus_config -- /bin/sh "$0" "$@" || status=$?
exit "$status"

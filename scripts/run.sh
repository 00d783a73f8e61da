#!/usr/bin/env bash
# Builds the development host and the app (default preset) when needed and runs them.
# Extra arguments go to zorv-host (see host/README.md). Without a display nobody can see the
# window, so the host runs offscreen, saves a screenshot of the first frame and quits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default
fi
cmake --build --preset default --target zorv-host zorv_app

host=build/default/host/zorv-host
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$host" "$@"
fi

mkdir -p build/screenshots
shot="$root/build/screenshots/zorv-$(date +%Y%m%d-%H%M%S).png"
echo "No display: zorv-host runs offscreen and saves a screenshot of the first frame."
status=0
"$host" --screenshot "$shot" --quit-after-screenshot "$@" || status=$?
if [ -f "$shot" ]; then
  echo "Screenshot: $shot"
else
  echo "No screenshot was saved (zorv-host exited with $status)." >&2
fi
exit "$status"

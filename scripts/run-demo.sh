#!/usr/bin/env bash
# Installs what the shell needs, builds it and runs it on the bundled demo app.
# With a display the shell simply runs. Without one it runs under Xvfb for a few seconds, saves a
# screenshot of the main window and exits.
#
#   scripts/run-demo.sh                 # the demo in examples/demo
#   KORRIN_DESKTOP_ROOT=/path/to/app scripts/run-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target dunmere >/dev/null

export KORRIN_DESKTOP_ROOT="${KORRIN_DESKTOP_ROOT:-$repo/examples/demo/app}"
if [ "$(id -u)" -eq 0 ]; then
  # As root (in a container, as on the build machines) WebKit's web-process sandbox cannot
  # start. This is for such development machines only; the shell itself never sets it.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

shot="$repo/build/demo-screenshot.png"
seconds="${DEMO_SECONDS:-4}"
if [ "${1:-}" != "--inside-xvfb" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec ./build/dunmere "$@"
  fi
  bus=(dbus-run-session --)
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && bus=()
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "${bus[@]}" bash "$0" --inside-xvfb "$@"
fi
shift

export NO_AT_BRIDGE=1
./build/dunmere "$@" &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || true
sleep "$seconds"
if [ -n "$wid" ]; then
  import -window "$wid" "$shot"
else
  import -window root "$shot"
fi
kill -TERM "$pid"
wait "$pid" || true
echo "Screenshot of the main window: $shot"

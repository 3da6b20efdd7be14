#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the openbox window manager, and with no
# session bus (tests that need one bring their own). Usage: with-display.sh COMMAND...
set -euo pipefail
if [ -z "${TAVO_KEEP_DISPLAY:-}" ]; then
  fd_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
  [ -s "$fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$fd_file")"
  rm -f "$fd_file"
  DBUS_SESSION_BUS_ADDRESS=disabled: openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  trap 'kill $wm $xvfb 2>/dev/null; wait 2>/dev/null || true' EXIT
  sleep 0.3
fi
export DBUS_SESSION_BUS_ADDRESS=disabled:
"$@"

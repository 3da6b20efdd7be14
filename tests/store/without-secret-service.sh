#!/bin/sh
# Runs a test program where no Secret Service can be reached, three ways: no session
# bus at all, a bus that cannot start one (no service activation), and that bus with a
# stand-in service that never answers (the program claims the name itself).
#   without-secret-service.sh PROGRAM [ARGS...]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
command -v dbus-run-session >/dev/null || { echo "without-secret-service.sh: dbus-run-session is missing (scripts/install-deps.sh)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
program=$1
shift

scratch=$(mktemp -d /tmp/tavo-nosecret.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
# With a display, libdbus may launch a bus of its own and a keyring may prompt; the
# tests draw nothing, so Qt runs without one.
set -- env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime" TAVO_TEST_SECRET_SERVICE=none "$@"

rc=0
echo "== no session bus"
"$@" env DBUS_SESSION_BUS_ADDRESS=disabled: "$program" --gtest_filter=-HungSecretStore.*:SecretStore.* || rc=1
echo "== session bus without service activation"
"$@" dbus-run-session --config-file="$here/session-noactivation.conf" -- "$program" --gtest_filter=NoSecretStore.* || rc=1
echo "== a Secret Service that never answers"
"$@" dbus-run-session --config-file="$here/session-noactivation.conf" -- "$program" --gtest_filter=HungSecretStore.* || rc=1
exit $rc

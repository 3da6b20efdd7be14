#!/bin/sh
# Runs a test program against a real Secret Service: a private D-Bus session with GNOME
# Keyring, its login keyring created and unlocked from stdin in a throw-away folder.
# Fails loudly when the keyring cannot be started or does not answer.
#   with-keyring.sh PROGRAM [ARGS...]
set -eu

if [ "${1:-}" = "--inside-session" ]; then
  shift
  # Without a display no unlock prompt can appear and leave a job waiting forever.
  if ! printf '%s' "tavo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; then
    echo "with-keyring.sh: gnome-keyring-daemon could not start" >&2
    exit 1
  fi
  # A round trip through libsecret proves the service is up and the keyring unlocked.
  if ! printf '%s' ok | secret-tool store --label="Tavo test check" tavo-test check ||
     [ "$(secret-tool lookup tavo-test check)" != ok ]; then
    echo "with-keyring.sh: the Secret Service does not answer or its keyring is locked" >&2
    exit 1
  fi
  secret-tool clear tavo-test check
  export TAVO_TEST_SECRET_SERVICE=keyring
  exec "$@"
fi

[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || { echo "with-keyring.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/tavo-keyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime" "$scratch/data" "$scratch/home"
# The keyring file, its control socket and the bus are all private to this run, so
# parallel runs never meet.
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" \
  dbus-run-session -- "$0" --inside-session "$@"

#!/usr/bin/env bash
# From nothing to a tested build: installs dependencies, builds, runs every test on a
# private display with a throw-away profile.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVO_TEST_BUILD_DIR:-$root/build-test}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug

# A profile of its own: nothing of the user's data folder or keyring is touched.
profile="$(mktemp -d /tmp/tavo-test-profile.XXXXXX)"
trap 'rm -rf "$profile"' EXIT
mkdir -m 700 "$profile/runtime"
export HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
  XDG_CACHE_HOME="$profile/cache" XDG_RUNTIME_DIR="$profile/runtime"

"$root/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure -j 2 "$@"

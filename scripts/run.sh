#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a local organisation server with
# demo colleagues and opens the client built for it. See scripts/demo.sh.
set -euo pipefail
exec "$(cd "$(dirname "$0")" && pwd)/demo.sh" "$@"

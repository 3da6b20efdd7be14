#!/usr/bin/env bash
# Start-up benchmark: time from process start to the first drawn frame of the login
# screen, and resident memory at that moment, as medians of several runs, next to the
# same figures for the floor (an empty Qt Quick window of the same size and style).
# Usage: bench/startup.sh BUILD_DIR [RUNS]   (run it on a display: scripts/with-display.sh)
set -euo pipefail
build="${1:?usage: startup.sh BUILD_DIR [RUNS]}"
runs="${2:-9}"
profile="$(mktemp -d /tmp/tavo-bench.XXXXXX)"
trap 'rm -rf "$profile"' EXIT
# No stored token: the first frame is the login screen.
mkdir -m 700 "$profile/runtime"
export XDG_DATA_HOME="$profile/data" HOME="$profile" XDG_RUNTIME_DIR="$profile/runtime"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

measure() { # prints "<ms> <MiB>" lines, one per run
  local exe="$1"
  for _ in $(seq "$runs"); do
    local start="${EPOCHREALTIME/./}"
    local out
    out="$("$exe")"
    local frame="${out#*first_frame_us=}"; frame="${frame%% *}"
    local rss="${out#*rss_kib=}"
    awk -v a="$start" -v b="$frame" -v r="$rss" 'BEGIN {printf "%.1f %.1f\n", (b-a)/1000, r/1024}'
  done
}

stats() { # samples file -> sets T (ms) and M (MiB), the medians
  T="$(cut -d' ' -f1 "$1" | median)"
  M="$(cut -d' ' -f2 "$1" | median)"
}

app_samples="$profile/app"; floor_samples="$profile/floor"
# Interleave the two so that both see the same machine load.
: >"$app_samples"; : >"$floor_samples"
for _ in $(seq "$runs"); do
  runs=1 measure "$build/bench/tavo_floor_probe" >>"$floor_samples"
  runs=1 measure "$build/bench/tavo_startup_probe" >>"$app_samples"
done

echo "start-up to first frame, median of $runs runs (QSG_RENDER_LOOP=${QSG_RENDER_LOOP:-default}, QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-default})"
stats "$floor_samples"; ft=$T; fm=$M
stats "$app_samples"; at=$T; am=$M
printf '%-28s %10s ms %10s MiB\n' "floor (empty window)" "$ft" "$fm" "tavo (login screen)" "$at" "$am"
awk -v at="$at" -v ft="$ft" -v am="$am" -v fm="$fm" 'BEGIN {printf "ratio to floor: time %.2fx, memory %.2fx (goal: within 1.20x)\n", at/ft, am/fm}'

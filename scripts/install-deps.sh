#!/usr/bin/env bash
# Installs what building, running and testing Tavo needs on Debian 12.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # build
  cmake g++ pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-tools-dev-tools qcoro-qt6-dev qtkeychain-qt6-dev nlohmann-json3-dev libgtest-dev
  # reference organisation server
  libcpp-httplib-dev libsqlite3-dev libsodium-dev libssl-dev
  # run time QML modules
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtqml-workerscript
  qml6-module-qtqml qml6-module-qtquick-shapes qml6-module-qt5compat-graphicaleffects
  libqt6svg6 qt6-qpa-plugins libgl1-mesa-dri fonts-dejavu-core fonts-noto-core
  # tests: display, window manager, tray host, secret store, certificates, screenshots
  xvfb xdotool x11-utils wmctrl openbox trayer imagemagick openssl
  dbus dbus-x11 gnome-keyring libsecret-1-0 libsecret-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The colour library that generates the theme's tonal scheme at build time (pinned).
theme_dir="$(cd "$(dirname "$0")/.." && pwd)/tools/theme"
if [ ! -f "$theme_dir/node_modules/@material/material-color-utilities/package.json" ]; then
  npm ci --prefix "$theme_dir" --no-audit --no-fund --loglevel=error
fi

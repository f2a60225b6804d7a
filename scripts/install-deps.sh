#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Idempotent: when everything is already there it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev libsodium-dev
  libbrotli-dev brotli libgtest-dev
  # run without a display, and the tests
  xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick python3 nodejs
  gnome-keyring libsecret-tools minisign desktop-file-utils appstream xclip
  fonts-dejavu-core
  # the tests' certificate authority and HTTPS servers
  openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

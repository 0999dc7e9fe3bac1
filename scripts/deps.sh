#!/usr/bin/env bash
# Installs, from the Debian archive, whatever the build and the tests need and
# this machine lacks. Quick when everything is there: only dpkg is asked.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  libwxgtk3.2-dev libgtk-3-dev libftdi1-dev libusb-1.0-0-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  clang-tidy clang-format
  xvfb xauth openbox
  appstream desktop-file-utils dpkg-dev file lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages the build, the bench and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libpng-dev libfreetype-dev libusb-1.0-0-dev libasound2-dev libopus-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libhamlib-utils umockdev
  clang libclang-rt-14-dev
  python3 python3-pil fonts-dejavu-core fonts-dejavu-extra fonts-paratype
  chromium nodejs npm
  pulseaudio pulseaudio-utils libasound2-plugins
)
# Packages that a command already on the machine stands in for (a Node.js or a browser
# installed another way must not be fought over).
declare -A provided_by=([nodejs]=node [npm]=npm [chromium]=chromium)

missing=()
for p in "${packages[@]}"; do
  if [ -n "${provided_by[$p]:-}" ] && command -v "${provided_by[$p]}" >/dev/null; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    SUDO=sudo
  else
    echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

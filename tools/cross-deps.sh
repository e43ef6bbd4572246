#!/usr/bin/env bash
# Installs what the ARM cross-builds and the packaging need: Debian's cross compilers, the
# target architectures' -dev packages (multiarch) and the packaging tools. Does nothing when all
# of it is there already.
set -euo pipefail

arches=(arm64 armhf)
libs=(libstdc++6 libgcc-s1 libpng-dev libfreetype-dev libusb-1.0-0-dev libasound2-dev libopus-dev libssl-dev)
packages=(crossbuild-essential-arm64 crossbuild-essential-armhf file binutils-multiarch dpkg-dev debootstrap systemd)
for a in "${arches[@]}"; do
  for l in "${libs[@]}"; do packages+=("$l:$a"); done
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "cross-deps: packages are missing and this user cannot install them" >&2; exit 1; }
  SUDO=sudo
fi

added=0
for a in "${arches[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    $SUDO dpkg --add-architecture "$a"
    added=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ $added -eq 0 ] && exit 0

echo "Installing for the cross-builds: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The target architectures' libraries must match the host's versions, so the host's matching
# packages (libc6 and others) may be upgraded with them.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

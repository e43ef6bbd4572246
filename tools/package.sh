#!/usr/bin/env bash
# Builds the Debian packages into build/packages/: the PC package (bench profile, with the
# simulators and the bench) and the board packages (device profile) for arm64 and armhf.
#
#   tools/package.sh           build the three packages
#   tools/package.sh --check   also check them: the ARM binaries by their ELF headers and needed
#                              libraries (they cannot be run here), each package's contents, the
#                              service unit, and the PC package installed into a fresh Debian 12
#                              root where its bench must come up
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
out=build/packages
check=0
[ "${1:-}" = "--check" ] && check=1

bash tools/deps.sh
bash tools/cross-deps.sh
jobs=$(nproc)

rm -rf "$out"
mkdir -p "$out"

echo "=== package: amd64 (bench profile)"
cmake -S . -B build/package-amd64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBIXZAL_PROFILE=host \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build/package-amd64 -j "$jobs"
(cd build/package-amd64 && cpack -G DEB >/dev/null)

for arch in arm64 armhf; do
  echo "=== package: $arch (device profile)"
  cmake --preset "device-$arch" >/dev/null
  cmake --build --preset "device-$arch" -j "$jobs"
  (cd "build/device-$arch" && cpack -G DEB >/dev/null)
done
ls -l "$out"

[ $check -eq 1 ] || exit 0

fail() { echo "package check FAILED: $*" >&2; exit 1; }

echo "=== check: ARM binaries"
declare -A elf_machine=([arm64]="ARM aarch64" [armhf]="ARM, EABI5")
for arch in arm64 armhf; do
  bin="build/device-$arch/bixzal"
  desc=$(file -b "$bin")
  echo "$arch: $desc"
  case "$desc" in *"${elf_machine[$arch]}"*"dynamically linked"*) ;; *) fail "$bin is not a dynamic ${elf_machine[$arch]} program";; esac
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$arch needs: $needed"
  for lib in libc.so.6 libpng16.so.16 libfreetype.so.6; do
    case " $needed " in *" $lib "*) ;; *) fail "$bin does not link $lib";; esac
  done
  # A fused multiply-add rounds once where the PC build rounds twice: the board would compute other
  # values than the tests check.
  case $arch in
    arm64) dump=aarch64-linux-gnu-objdump fused_re=$'\tf(n)?m(add|sub)\t' ;;
    armhf) dump=arm-linux-gnueabihf-objdump fused_re=$'\tvfn?m[as]\.f(32|64)\t' ;;
  esac
  asm=$("$dump" -d "$bin") || fail "$dump cannot read $bin"
  fused=$(grep -cE "$fused_re" <<<"$asm" || true)
  [ "$fused" -eq 0 ] || fail "$bin has $fused fused multiply-adds"
done

echo "=== check: package contents"
for deb in "$out"/*.deb; do
  contents=$(dpkg-deb -c "$deb")
  for f in ./opt/BixZal/bixzal ./opt/BixZal/start.png ./opt/BixZal/img1.png ./lib/systemd/system/bixzal.service \
           ./opt/fonts/PTS55F_W.ttf; do
    grep -q " $f\( \|$\)" <<<"$contents" || fail "$deb lacks $f"
  done
  version=$(dpkg-deb -f "$deb" Version)
  [ "$version" = "$(sed -n 's/.*kSwVersion = "\([^"]*\)".*/\1/p' src/core/works.cpp)" ] || fail "$deb has version $version"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Architecture), Depends: $(dpkg-deb -f "$deb" Depends)"
done

echo "=== check: the PC package in a fresh Debian 12 root (with its service unit)"
bash tools/fresh-install-check.sh "$out"/bixzal-bench_*_amd64.deb
echo "package check passed"

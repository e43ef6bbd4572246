#!/usr/bin/env bash
# Installs the PC package into a fresh Debian 12 root (debootstrap) and checks, inside it, that
# systemd accepts the service unit and that the package's bench command brings up a working
# bench: the program runs against the simulated amplifier, talks to it, and the web view serves
# the live screen.
#   tools/fresh-install-check.sh build/packages/bixzal-bench_VERSION_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
port=8097
source "$(dirname "$0")/freshroot.sh"

stop_bench() {
  if [ -f "$root/bench.pid" ]; then
    kill -TERM -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
  fi
}
fresh_root_cleanup_hooks+=(stop_bench)
make_fresh_root

cp "$deb" "$root/tmp/"

echo "apt: the package and what it depends on"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" systemd >"$work/apt.log" 2>&1 || {
  tail -n 30 "$work/apt.log" >&2; exit 1; }

echo "systemd-analyze verify bixzal.service"
in_root systemd-analyze verify bixzal.service

echo "bixzal-bench: starting"
in_root setsid sh -c "echo \$\$ > /bench.pid; exec bixzal-bench --fresh --port $port >/bench.log 2>&1" &
wait_for_bench "$port" /bench.log
echo "fresh install check passed"

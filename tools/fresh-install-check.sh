#!/usr/bin/env bash
# Installs the PC package into a fresh Debian 12 root (debootstrap) and checks, inside it, that
# systemd accepts the service unit and that the package's bench command brings up a working
# bench: the program runs against the simulated amplifier, talks to it, and the web view serves
# the live screen.
#   tools/fresh-install-check.sh build/packages/bixzal-bench_VERSION_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
root="$work/root"
port=8097

mounted=()
cleanup() {
  if [ -f "$root/bench.pid" ]; then
    kill -TERM -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
  fi
  for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The machine's own Debian mirror, as its apt sources name it.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || { echo "no Debian mirror in the apt sources" >&2; exit 1; }

echo "debootstrap: a minimal Debian 12 root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2; exit 1; }

for m in proc dev dev/pts; do
  mkdir -p "$root/$m"
  case $m in
    proc) mount -t proc proc "$root/proc" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac
  mounted+=("$root/$m")
done

cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

echo "apt: the package and what it depends on"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" systemd >"$work/apt.log" 2>&1 || {
  tail -n 30 "$work/apt.log" >&2; exit 1; }

echo "systemd-analyze verify bixzal.service"
in_root systemd-analyze verify bixzal.service

echo "bixzal-bench: starting"
in_root setsid sh -c "echo \$\$ > /bench.pid; exec bixzal-bench --fresh --port $port >/bench.log 2>&1" &
ok=0
for _ in $(seq 1 90); do
  sleep 1
  if in_root python3 - "$port" 2>"$work/probe.err" <<'PY'
import json, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
def get(p):
    with urllib.request.urlopen(base + p, timeout=2) as r:
        return r.read()
state = json.loads(get("/api/state"))
frames = json.loads(get("/api/frames?since=0"))
fb = get("/api/fb")
# The program is up when the simulated amplifier has traffic from it and the screen has pixels.
assert frames.get("frames"), "no amplifier traffic yet"
assert len(fb) == 800 * 480 * 4 and any(fb[::4099]), "screen still blank"
print("bench answers: amplifier frames", len(frames["frames"]), "screen bytes", len(fb))
PY
  then ok=1; break; fi
done
if [ $ok -ne 1 ]; then
  echo "the installed bench did not come up: $(tail -n 1 "$work/probe.err"); its output:" >&2
  tail -n 40 "$root/bench.log" >&2 || true
  exit 1
fi
echo "fresh install check passed"

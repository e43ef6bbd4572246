# Sourced by the fresh-root checks: lays out a minimal Debian 12 root (debootstrap, from the
# machine's own Debian mirror) in "$work/root" with /proc, /sys, /dev and /dev/pts mounted,
# and undoes all of it when the calling script exits. Provides `in_root CMD...`.
#   work=$(mktemp -d); source tools/freshroot.sh; make_fresh_root
root="$work/root"
mounted=()
fresh_root_cleanup_hooks=()

fresh_root_cleanup() {
  local hook
  for hook in "${fresh_root_cleanup_hooks[@]}"; do "$hook" || true; done
  for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap fresh_root_cleanup EXIT

# The machine's own Debian mirror, as its apt sources name it.
debian_mirror() {
  local mirror
  mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || { echo "no Debian mirror in the apt sources" >&2; return 1; }
  echo "$mirror"
}

make_fresh_root() {
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null; }
  local mirror
  mirror=$(debian_mirror)
  echo "debootstrap: a minimal Debian 12 root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2; return 1; }
  local m
  for m in proc sys dev dev/pts; do
    mkdir -p "$root/$m"
    case $m in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sysfs "$root/sys" ;;
      *) mount --bind "/$m" "$root/$m" ;;
    esac
    mounted+=("$root/$m")
  done
  # Shared memory for the sanitizers' and the sound server's mappings.
  mkdir -p "$root/dev/shm"
  mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
  # The root shares the machine's network but has a /tmp of its own: its benches claim remote
  # ports in the machine's lock folder, so a bench running outside cannot take the same port.
  local locks="${TMPDIR:-/tmp}/bixzal-bench-ports"
  mkdir -p "$locks" "$root/tmp/bixzal-bench-ports"
  mount --bind "$locks" "$root/tmp/bixzal-bench-ports" && mounted+=("$root/tmp/bixzal-bench-ports")
  carry_machine_trust
}

# The machine's own additions to the trust store and its npm settings (a registry reached through
# a proxy that signs with a local authority is reached the same way from inside the root). The
# CA files take effect when the root's ca-certificates package is set up.
carry_machine_trust() {
  if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  [ -f /etc/npmrc ] && cp /etc/npmrc "$root/etc/npmrc"
  return 0
}

root_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive)
[ -n "${NODE_EXTRA_CA_CERTS:-}" ] && root_env+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
in_root() { chroot "$root" /usr/bin/env -i "${root_env[@]}" "$@"; }

# Waits (90 s at most) until the bench inside the root serves its page with the program up: the
# simulated amplifier has traffic from it and the screen has pixels. $2 is the bench's output
# inside the root, shown when it does not come up.
wait_for_bench() {
  local port=$1 log=$2 i
  for i in $(seq 1 90); do
    sleep 1
    if in_root python3 - "$port" 2>"$work/probe.err" <<'PY'
import json, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
def get(p):
    with urllib.request.urlopen(base + p, timeout=2) as r:
        return r.read()
page = get("/")
state = json.loads(get("/api/state"))
frames = json.loads(get("/api/frames?since=0"))
fb = get("/api/fb")
assert b"<html" in page.lower(), "no page served"
assert frames.get("frames"), "no amplifier traffic yet"
assert len(fb) == 800 * 480 * 4 and any(fb[::4099]), "screen still blank"
print("bench answers: page bytes", len(page), "amplifier frames", len(frames["frames"]), "screen bytes", len(fb))
PY
    then
      echo "bench served its page $i s after its start"
      return 0
    fi
  done
  echo "the bench did not come up: $(tail -n 1 "$work/probe.err"); its output:" >&2
  tail -n 40 "$root$log" >&2 || true
  return 1
}

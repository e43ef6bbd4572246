#!/usr/bin/env bash
# Runs the README's two commands as a new user would: in a fresh minimal Debian 12 root
# (debootstrap) holding a clean clone of this checkout's HEAD, as root, with nothing installed
# beforehand. First the test command, then the bench until it serves its first page. Prints how
# long each took.
#   tools/fresh-root-check.sh [--cpus LIST]     (LIST as taskset takes it, e.g. 0,1: run on those cores)
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    *) echo "usage: $0 [--cpus LIST]" >&2; exit 2 ;;
  esac
done
port=8098
work=$(mktemp -d)
source tools/freshroot.sh

stop_bench() {
  if [ -f "$root/bench.pid" ]; then
    kill -INT -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
    sleep 3
    kill -KILL -- "-$(cat "$root/bench.pid")" 2>/dev/null || true
  fi
}
fresh_root_cleanup_hooks+=(stop_bench)

started=$SECONDS
make_fresh_root
# git is not in a minimal root: the clone is made outside and copied in, as a download would be.
git clone -q --no-hardlinks . "$root/root/bixzal"
echo "root ready in $((SECONDS - started)) s"

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

echo "=== ./tests/run${cpus:+ on cores $cpus}"
t0=$SECONDS
rc=0
"${pin[@]}" chroot "$root" /usr/bin/env -i "${root_env[@]}" sh -c 'cd /root/bixzal && ./tests/run' 2>&1 | tee "$work/tests.log" || rc=$?
tests_s=$((SECONDS - t0))
grep -q '^=== tests/run: PASSED' "$work/tests.log" || rc=1
echo "=== tests/run: exit $rc after $((tests_s / 60)) min $((tests_s % 60)) s"

echo "=== ./bench/run --fresh --port $port"
t0=$SECONDS
"${pin[@]}" chroot "$root" /usr/bin/env -i "${root_env[@]}" setsid sh -c "echo \$\$ > /bench.pid; cd /root/bixzal && exec ./bench/run --fresh --port $port >/bench.log 2>&1" &
bench_rc=0
wait_for_bench "$port" /bench.log || bench_rc=1
echo "=== bench: first page after $((SECONDS - t0)) s (exit $bench_rc)"
echo "=== fresh root check: tests $([ $rc -eq 0 ] && echo passed || echo FAILED) in $((tests_s / 60)) min $((tests_s % 60)) s, bench $([ $bench_rc -eq 0 ] && echo up || echo 'NOT up'), $((SECONDS - started)) s in all"
[ $rc -eq 0 ] && [ $bench_rc -eq 0 ]

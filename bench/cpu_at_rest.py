"""The program's processor use at rest on the bench, over a minute.

    python3 bench/cpu_at_rest.py [--binary build/bench/bixzal] [--seconds 60] [--settle 25]
                                 [--mode extio|generic]

Starts the simulators and the program in a fresh bench root (no web page watching), in the
default EXT IO mode with the bench's radio answering, or in generic mode (a band table with the
"!Gen" header), lets the start-up countdown pass and the meter screen settle, then reads the
program's processor time (utime + stime of /proc/PID/stat, all its threads) at the start and the
end of the window and prints it as a share of one core, with each thread by its name. The
commands the program starts (cutime + cstime) are printed apart.

Beside it, the floor measured in the same run: two whole-frame copies (800 x 480 x 4 bytes each)
for every pass of the refresh loop (25 a second: its 40 ms pause and the pass itself), which is
what a refresh that copied whole frames would cost at the least. A measurement, not a test: the
figures depend on the computer it runs on, the ratio much less.
"""

import argparse
import ctypes
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run  # noqa: E402


def cpu_ticks(pid):
    """(own, children) processor time of a process in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name in parentheses may hold spaces; the fields after it are fixed.
    fields = text[text.rindex(")") + 2:].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    return utime + stime, cutime + cstime


def thread_ticks(pid):
    """Processor time of each thread, by (thread id, name)."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "stat").read_text()
        except OSError:
            continue  # a short-lived thread ended meanwhile
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[(int(task.name), name)] = int(fields[11]) + int(fields[12])
    return out


FRAME_BYTES = 800 * 480 * 4
PASSES_PER_S = 25


def floor_share(repeats=400):
    """Share of one core that two whole-frame copies per refresh pass take: the median of
    `repeats` timed pairs of copies, times the passes in a second."""
    src = ctypes.create_string_buffer(FRAME_BYTES)
    dst = ctypes.create_string_buffer(FRAME_BYTES)
    back = ctypes.create_string_buffer(FRAME_BYTES)
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        ctypes.memmove(back, src, FRAME_BYTES)
        ctypes.memmove(dst, back, FRAME_BYTES)
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2] * PASSES_PER_S


GENERIC_TABLE = "!Gen\n" + "".join(
    f"{name} {lo} {hi} 0 1 1 0 0.0\n" for name, lo, hi in (
        ("160m", 1800000, 2000000), ("80m", 3500000, 4000000), ("40m", 7000000, 7300000),
        ("20m", 14000000, 14350000), ("15m", 21000000, 21450000), ("10m", 28000000, 29700000)))


def prepare_generic(root):
    """A root whose bank in use has a generic band table: the program takes generic mode."""
    run.layout.make_root(root, fresh=True)
    run.set_settings(root, NumBanco="0")
    (Path(root) / "opt/set/antenna.txt").write_text(GENERIC_TABLE)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(run.DEFAULT_BINARY), help="program to run")
    ap.add_argument("--seconds", type=float, default=60.0, help="measuring window (default 60 s)")
    ap.add_argument("--settle", type=float, default=25.0,
                    help="time after the start before measuring (start-up countdown, first screens)")
    ap.add_argument("--mode", choices=("extio", "generic"), default="extio",
                    help="interface mode: EXT IO with the bench radio (default) or generic")
    args = ap.parse_args(argv)

    tick = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory(prefix="bixzal-cpu-") as tmp:
        root = Path(tmp) / "root"
        if args.mode == "generic":
            prepare_generic(root)
        bench = run.Bench(root=root, binary=Path(args.binary).resolve(), port=0, fresh=args.mode != "generic",
                          start_web=False, log=lambda m: None)
        with bench:
            pid = bench.children["bixzal"].proc.pid
            time.sleep(args.settle)
            if bench.dead():
                print("the program ended before the measurement; see its log", file=sys.stderr)
                return 1
            own0, kids0 = cpu_ticks(pid)
            threads0 = thread_ticks(pid)
            t0 = time.monotonic()
            time.sleep(args.seconds)
            own1, kids1 = cpu_ticks(pid)
            threads1 = thread_ticks(pid)
            wall = time.monotonic() - t0
            floor = floor_share()
            if bench.dead():
                print("the program ended during the measurement; see its log", file=sys.stderr)
                return 1
    own = (own1 - own0) / tick
    kids = (kids1 - kids0) / tick
    share = own / wall
    print(f"program at rest ({args.mode} mode) over {wall:.0f} s: {own:.2f} s of processor time, "
          f"{100 * share:.2f} % of one core")
    print(f"floor (two frame copies, {PASSES_PER_S} passes a second): {100 * floor:.3f} % of one core; "
          f"the program takes {share / floor:.1f}x the floor")
    print(f"commands it started: {kids:.2f} s, {100 * kids / wall:.2f} % of one core")
    busy = sorted(((threads1[t] - threads0.get(t, 0)) / tick, t) for t in threads1)
    print("threads (name: % of one core): " +
          ", ".join(f"{t[1]}: {100 * s / wall:.2f}" for s, t in reversed(busy) if s > 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())

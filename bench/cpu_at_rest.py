"""The program's processor use at rest on the bench, over a minute.

    python3 bench/cpu_at_rest.py [--binary build/bench/bixzal] [--seconds 60] [--settle 25]

Starts the simulator and the program in a fresh bench root (no web page watching), lets the
start-up countdown pass and the meter screen settle, then reads the program's processor time
(utime + stime of /proc/PID/stat, all its threads) at the start and the end of the window and
prints it as a share of one core. The commands the program starts (cutime + cstime) are printed
apart. A measurement, not a test: the figure depends on the computer it runs on.
"""

import argparse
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
    """Processor time of each thread, by thread id (the threads carry no names of their own)."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "stat").read_text()
        except OSError:
            continue  # a short-lived thread ended meanwhile
        fields = text[text.rindex(")") + 2:].split()
        out[int(task.name)] = int(fields[11]) + int(fields[12])
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(run.DEFAULT_BINARY), help="program to run")
    ap.add_argument("--seconds", type=float, default=60.0, help="measuring window (default 60 s)")
    ap.add_argument("--settle", type=float, default=25.0,
                    help="time after the start before measuring (start-up countdown, first screens)")
    args = ap.parse_args(argv)

    tick = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory(prefix="bixzal-cpu-") as tmp:
        bench = run.Bench(root=Path(tmp) / "root", binary=Path(args.binary).resolve(), port=0, fresh=True, start_web=False,
                          log=lambda m: None)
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
            if bench.dead():
                print("the program ended during the measurement; see its log", file=sys.stderr)
                return 1
    own = (own1 - own0) / tick
    kids = (kids1 - kids0) / tick
    print(f"program at rest over {wall:.0f} s: {own:.2f} s of processor time, "
          f"{100 * own / wall:.2f} % of one core")
    print(f"commands it started: {kids:.2f} s, {100 * kids / wall:.2f} % of one core")
    busy = sorted(((threads1[t] - threads0.get(t, 0)) / tick, t) for t in threads1)
    print("busiest threads (id: % of one core): " +
          ", ".join(f"{t}: {100 * s / wall:.2f}" for s, t in reversed(busy[-4:])))
    return 0


if __name__ == "__main__":
    sys.exit(main())

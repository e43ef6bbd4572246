#!/usr/bin/env python3
"""Soak test of the amplifier link (not part of the test run): the program on the bench against
the simulated amplifier, which injects --faults faults (1,000 by default) from its fault controls
over about --minutes minutes (ten): silence, bad CRC, refusal, reset, high SWR, bursts of extra
status answers, late answers and line noise, in a shuffled order from a fixed seed.

Checks that the program keeps running and keeps talking after every fault, that its memory
(VmRSS) and open descriptors stay flat (measured once it has settled, then every 100 faults),
and that after the last fault the link is in step again and the error list holds nothing the
program clears by itself. Prints the figures; exits 0 when every check held.

    python3 tests/soak/soak_link.py [--faults 1000] [--minutes 10] [--seed 8]

The program is build/bench/bixzal (BIXZAL_BIN overrides it, as for the end-to-end tests).
"""

import argparse
import random
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from harness import GENERIC_BANK, BenchRun, wait_for  # noqa: E402

# Faults and the simulator's injection for each.
FAULTS = {
    "silence": dict(fault="silence", count=1),
    "bad_crc": dict(fault="bad_crc", count=1),
    "refuse": dict(fault="refuse", count=1),
    "reset": dict(fault="reset"),
    "high_swr": dict(fault="high_swr", count=1),
    "burst": dict(fault="burst", count=100),
    "late": dict(fault="late", count=1),
    "noise": dict(fault="noise", count=1),
}
# Listed until the operator's error key clears them, not by the program on its own.
ERROR_KEY_ONLY = {4: "ERR_COMM", 16: "ERR_MICRO_RESET"}
RSS_SLACK_KB = 2048


def vm_rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def fd_count(pid):
    return len(list(Path(f"/proc/{pid}/fd").iterdir()))


def error_list(log):
    """The program's error list as its log lines tell it (additions and removals in order)."""
    listed = []
    for line in log.splitlines():
        m = re.search(r"Add: N: \d+ err:(\d+)$", line)
        if m:
            listed.append(int(m.group(1)))
            continue
        m = re.search(r"Del ERROR: N: \d+ err:(\d+)$", line) or re.search(r"Del temp err: (\d+) ", line)
        if m and int(m.group(1)) in listed:
            listed.remove(int(m.group(1)))
    return listed


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--faults", type=int, default=1000)
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--seed", type=int, default=8)
    args = ap.parse_args(argv)
    rng = random.Random(args.seed)
    problems = []

    # Generic mode: no transceiver link, whose warning of a silent peer is not the amplifier link's.
    with BenchRun(files=GENERIC_BANK) as run:
        amp = run.amp
        if not amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("CM"), 30):
            print("the set-up sequence did not finish", file=sys.stderr)
            return 1
        pid = run.bench.children["bixzal"].proc.pid
        # The start-up countdown (11 s) ends, and the services it starts (keyboard, transceiver
        # port, server socket) open what they keep for the program's life.
        time.sleep(20)
        start_rss, start_fds = vm_rss_kb(pid), fd_count(pid)
        samples = [(0, start_rss, start_fds)]
        print(f"start: pid {pid}, VmRSS {start_rss} kB, {start_fds} descriptors", flush=True)

        order = []
        while len(order) < args.faults:
            block = list(FAULTS)
            rng.shuffle(block)
            order += block
        order = order[:args.faults]
        counts = dict.fromkeys(FAULTS, 0)
        t0 = time.monotonic()
        pace = args.minutes * 60.0 / max(1, args.faults)
        for i, name in enumerate(order, 1):
            mark = amp.mark()
            amp.inject(**FAULTS[name])
            counts[name] += 1
            # The link goes on: three clean answers after the fault, whatever it was.
            if not wait_for(lambda: len([f for f in run.frames(mark, "tx") if "note" not in f]) >= 3, 10):
                problems.append(f"fault {i} ({name}): the link stopped talking")
                break
            if not run.program_running():
                problems.append(f"fault {i} ({name}): the program ended")
                break
            if i % 100 == 0:
                samples.append((i, vm_rss_kb(pid), fd_count(pid)))
                print(f"{i:5d} faults, {time.monotonic() - t0:6.1f} s: VmRSS {samples[-1][1]} kB, "
                      f"{samples[-1][2]} descriptors", flush=True)
            time.sleep(max(0.0, t0 + i * pace - time.monotonic()))
        elapsed = time.monotonic() - t0

        # After the last fault: everything injected ends, as it would once the line is sound.
        amp.inject("clear")
        mark = amp.mark()
        time.sleep(2)
        fault = run.wait_in_step(mark, commands=20)
        if fault:
            problems.append("not in step after the last fault: " + fault)
        end_rss, end_fds = vm_rss_kb(pid), fd_count(pid)
        listed = error_list(run.log())
        left = [c for c in listed if c not in ERROR_KEY_ONLY]
        if left:
            problems.append(f"error list after the last fault still holds {left}")
        if end_rss > max(s[1] for s in samples[:2]) + RSS_SLACK_KB:
            problems.append(f"VmRSS grew from {start_rss} kB to {end_rss} kB")
        if end_fds != start_fds:
            problems.append(f"descriptors went from {start_fds} to {end_fds}")
        if not run.program_running():
            problems.append("the program is no longer running")

        print(f"faults injected: {sum(counts.values())} in {elapsed:.0f} s ({', '.join(f'{k} {v}' for k, v in counts.items())})")
        print(f"VmRSS: start {start_rss} kB, end {end_rss} kB (min {min(s[1] for s in samples)}, "
              f"max {max(s[1] for s in samples)}); descriptors: start {start_fds}, end {end_fds}")
        print(f"link after the last fault: {'in step' if not fault else 'NOT in step'}")
        print(f"error list at the end: {listed or 'empty'}"
              + (f" (only the error key removes {', '.join(ERROR_KEY_ONLY[c] for c in listed)})" if listed and not left
                 else ""))
    for p in problems:
        print("PROBLEM: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

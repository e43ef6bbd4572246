"""Latency from an amplifier status answer to the status record leaving for the remote client.

    python3 tests/perf/remote_latency.py [--seconds 60]

Runs the program in a bench root with the amplifier simulator, connects the bench's remote
client on loopback, and for every status answer the simulator sent ("ST..." from the amplifier)
takes the time until the first status record the client received after it. Prints p50 and p99.
The simulator keeps only its last few thousand frames, so its answers are collected every
second while the run lasts; the figures cover the whole time asked for.
"""

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from harness import REPO, BenchRun, free_port  # noqa: E402
from test_remote import PASS  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from remoteclient import RemoteClient  # noqa: E402


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    port = free_port()
    with BenchRun(settings={"WebSocket": "1", "TcpPort": str(port), "Passphrase": PASS}) as run:
        if not run.wait_log(f"Listening on port {port}", 60):
            sys.exit("server did not start")
        c = RemoteClient("127.0.0.1", port)
        c.login(PASS)
        c.start_reader()
        since = run.amp.mark()
        answers = []
        missed = 0

        def collect():
            nonlocal since, missed
            got = run.amp.frames(since)
            if got["frames"] and got["frames"][0]["seq"] > since:
                missed += got["frames"][0]["seq"] - since  # dropped by the simulator before this read
            answers.extend(f["t"] for f in got["frames"] if f["dir"] == "tx" and f["body"].startswith("ST"))
            since = got["next"]

        start = time.monotonic()
        end = start + args.seconds
        last_beat = start
        while time.monotonic() < end:
            time.sleep(1)
            collect()
            if time.monotonic() - last_beat >= 3:
                c.heartbeat()
                last_beat = time.monotonic()
        collect()
        covered = time.monotonic() - start
        frames = [r["wall"] for r in c.statuses]
        c.close()
    if missed:
        sys.exit(f"{missed} simulator frames were dropped before they were read: the figures would not cover the run")
    lat = []
    j = 0
    for t in answers:
        while j < len(frames) and frames[j] < t:
            j += 1
        if j == len(frames):
            break
        lat.append((frames[j] - t) * 1000.0)
    if not lat:
        sys.exit("no samples")
    print(f"{len(answers)} status answers, {len(frames)} status records over {covered:.0f} s")
    print(f"answer to status record: p50 {percentile(lat, 50):.1f} ms, p99 {percentile(lat, 99):.1f} ms")


if __name__ == "__main__":
    main()

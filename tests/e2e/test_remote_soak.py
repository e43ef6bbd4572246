"""A thousand clients that connect, authenticate and leave, with now and then one that logs in,
keeps sending heartbeats and never reads: the running program's descriptors and memory stay where
they were, and every stalled client is let go."""

import os
import socket
import sys
import time
import unittest

from harness import REPO, BenchRun, free_port, scaled, wait_for
from test_remote import PASS
from test_remote_peers import stalled_client

sys.path.insert(0, str(REPO / "bench"))
from remoteclient import RemoteClient  # noqa: E402

CYCLES = 1000
STALL_EVERY = 500


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RemoteSoak(unittest.TestCase):
    def test_thousand_connect_authenticate_drop_cycles(self):
        port = free_port()
        with BenchRun(settings={"WebSocket": "1", "TcpPort": str(port), "Passphrase": PASS}) as run:
            self.assertTrue(run.wait_log(f"Listening on port {port}", 60))
            pid = run.bench.children["bixzal"].proc.pid

            def cycle():
                c = RemoteClient("127.0.0.1", port)
                c.login(PASS)
                # Authenticated once a status record arrives.
                c.sock.settimeout(scaled(5))
                tag, _ = c.read_frame()
                while tag != "ST":
                    tag, _ = c.read_frame()
                c.sock.close()

            # A few cycles first, so buffers the first connection allocates count as the start.
            for _ in range(5):
                cycle()
            time.sleep(scaled(0.5))
            fd0, rss0 = descriptors(pid), rss_kib(pid)
            t0 = time.monotonic()
            stalls = 0
            for i in range(CYCLES):
                if i % STALL_EVERY == STALL_EVERY // 2:
                    # Without remote audio the replies to its many heartbeats fill its window: it
                    # is dropped once its socket has taken nothing for two seconds, and the next
                    # cycle is served.
                    drops = len(run.log_lines("client took no frame for"))
                    c, beats = stalled_client(port, every=0.001)
                    dropped = wait_for(lambda: len(run.log_lines("client took no frame for")) > drops, 90)
                    beats.end()
                    c.close()
                    self.assertTrue(dropped, "a client that stopped reading was never dropped")
                    stalls += 1
                cycle()
            elapsed = time.monotonic() - t0
            # The last connection's end is handled by the server's thread a moment later.
            self.assertTrue(wait_for(lambda: descriptors(pid) <= fd0, 5), (descriptors(pid), fd0))
            rss1 = rss_kib(pid)
            print(f"\n{CYCLES} cycles and {stalls} stalled clients in {elapsed:.1f} s; descriptors {fd0} -> {descriptors(pid)}; "
                  f"VmRSS {rss0} -> {rss1} KiB", file=sys.stderr)
            # Under a sanitizer freed memory is held back on purpose (the leak check runs instead),
            # so the resident size says nothing there.
            if not os.environ.get("BIXZAL_SANITIZER"):
                self.assertLess(rss1 - rss0, 1024, "memory grew by more than 1 MiB")
            self.assertTrue(run.program_running())


if __name__ == "__main__":
    unittest.main()

"""The remote server end to end: the program in a bench root with the amplifier simulator, and
the bench's remote client on loopback."""

import socket
import struct
import subprocess
import time
import unittest

from harness import BIN, REPO, BenchRun, free_port, scaled, wait_for

import sys

sys.path.insert(0, str(REPO / "bench"))
from remoteclient import RemoteClient  # noqa: E402

PASS = "Bench-Pass-1"


def closed_by_server(c, timeout):
    """True when the server ends the connection within timeout seconds."""
    c.sock.settimeout(scaled(timeout))
    try:
        while c.sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


class RemoteBenchCase(unittest.TestCase):
    """One program in remote mode for the whole class, listening on a port of its own."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.bench = BenchRun(settings={"WebSocket": "1", "TcpPort": str(cls.port), "Passphrase": PASS}).start()
        assert cls.bench.wait_log(f"Listening on port {cls.port}", 60), cls.bench.log()[-3000:]

    @classmethod
    def tearDownClass(cls):
        cls.bench.stop()


class RemoteServer(RemoteBenchCase):
    def client(self, passphrase=PASS):
        c = RemoteClient("127.0.0.1", self.port)
        self.addCleanup(c.close)
        c.login(passphrase)
        return c

    def logged_in(self):
        c = self.client()
        c.start_reader()
        self.assertTrue(wait_for(lambda: c.statuses, 5), "no status record after the passphrase")
        return c

    def test_passphrase_right_wrong_and_empty(self):
        for wrong in ("Bench-Pass-2", "", PASS[:-1]):
            c = self.client(wrong)
            self.assertTrue(closed_by_server(c, 5), f"{wrong!r} was admitted")
        self.assertGreaterEqual(len(self.bench.log_lines("wrong passphrase")), 3)
        self.assertNotIn(PASS, self.bench.log())
        # The next client is served, after the pause that follows a refusal.
        c = self.logged_in()
        self.assertFalse(c.closed.is_set())

    def test_status_records_at_the_refresh_rate(self):
        c = self.logged_in()
        start = len(c.statuses)
        time.sleep(3)
        n = len(c.statuses) - start
        # One record per refresh pass: a pass is 40 ms plus drawing.
        self.assertGreater(n, 3 * 8, n)
        self.assertLess(n, 3 * 30, n)
        st = self.bench.amp.state()
        rec = c.statuses[-1]
        self.assertTrue(rec["version"].startswith("01.053 "), rec)
        self.assertAlmostEqual(rec["temperature"], max(st["temp_board_c"], st["temp_heatsink_c"]), delta=3)
        self.assertEqual(rec["tuner"] in "NBT", True)
        self.assertFalse(rec["tuning"])

    def test_heartbeat_is_echoed(self):
        c = self.logged_in()
        c.heartbeat(b"ABCDEFGH")
        self.assertTrue(wait_for(lambda: c.heartbeats, 3))
        hb = c.heartbeats[-1]
        self.assertEqual(len(hb), 16)
        self.assertEqual(hb[8:], b"ABCDEFGH")
        sec = struct.unpack(">I", hb[:4])[0]
        self.assertLess(abs(sec - time.time()), 5)

    def test_antenna_command_reaches_the_amplifier(self):
        c = self.logged_in()
        since = self.bench.amp.frames(0)["next"]
        c.command("TARQAN2")
        self.assertTrue(wait_for(lambda: any(f["body"] == "SA2;" for f in self.bench.frames(since, "rx")), 5))

    def test_oversized_and_malformed_frames_end_only_their_connection(self):
        for bad in (bytes([0x82, 126, 0x07, 0xD0]) + b"SO" + bytes(1998),   # 2000 bytes do not fit
                    bytes([0x82, 127, 0x7F, 0, 0, 0]) + b"SO",              # 32-bit count
                    bytes([0x82, 126, 0, 1, 0])):                          # no room for a tag
            c = self.logged_in()
            c.send_raw(bad)
            self.assertTrue(wait_for(lambda: c.closed.is_set(), 5), bad[:6])
        self.assertGreaterEqual(len(self.bench.log_lines("does not fit the 1024-byte receive buffer")), 3)
        c = self.logged_in()
        self.assertFalse(c.closed.is_set())

    def test_silent_client_is_dropped_after_twelve_seconds(self):
        c = self.client()
        t0 = time.monotonic()
        c.start_reader()
        # Status records keep coming, but the client itself says nothing.
        self.assertTrue(c.closed.wait(scaled(20)))
        elapsed = time.monotonic() - t0
        self.assertGreater(elapsed, 11)
        self.assertLess(elapsed, 16)
        self.assertTrue(self.bench.wait_log("TCP exiting", 2))
        # A client that sends heartbeats stays.
        c = self.logged_in()
        for _ in range(5):
            time.sleep(3)
            c.heartbeat()
        self.assertFalse(c.closed.is_set())

    def test_bench_remote_panel(self):
        import webserver

        panel = webserver.RemotePanel(self.bench.root)
        self.addCleanup(panel.disconnect)
        self.assertFalse(panel.connect("not-the-passphrase") and wait_for(lambda: panel.view()["status"], 3))
        # Without a passphrase typed in, the panel takes the unit's own from its settings file.
        self.assertTrue(panel.connect())
        v = wait_for(lambda: panel.view()["status"] and panel.view(), 5)
        self.assertTrue(v and v["connected"], v)
        self.assertTrue(v["status"]["version"].startswith("01.053"))
        self.assertTrue(panel.command("TARQFD3"))
        self.assertTrue(self.bench.wait_log("BUFFER Wsocket : TARQFD3", 3))


if __name__ == "__main__":
    unittest.main()

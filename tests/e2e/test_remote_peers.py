"""Peers that do not play by the rules: a logged-in client that stops reading, peers that never
give the passphrase but hold on to the connection, and a flood of junk before the passphrase.
None of them may stall the program, keep the slot from a client that has the passphrase, or fill
the log."""

import os
import socket
import sys
import threading
import time
import unittest

from harness import REPO, BenchRun, free_port, scaled, wait_for
from test_band_automation import ANTENNA_FILE, CONFIG_FILE, FILTER_FILE, commands
from test_remote import PASS, RemoteBenchCase, closed_by_server
from test_remote_audio import remote_audio_settings

sys.path.insert(0, str(REPO / "bench"))
import audio  # noqa: E402
from remoteclient import RemoteClient  # noqa: E402

HANDSHAKE = ("GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Protocol: chat\r\n\r\n").encode()


class Heartbeats:
    """Sends a heartbeat every `every` seconds from its own thread until stopped or the server
    closes."""

    def __init__(self, client, every=1.0):
        self.client = client
        self.every = every
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(self.every):
            try:
                self.client.heartbeat()
            except OSError:
                return

    def end(self):
        self.stop.set()
        self.thread.join()


def stalled_client(port, every=1.0):
    """A client that logs in, keeps sending heartbeats and never reads a byte."""
    c = RemoteClient("127.0.0.1", port, rcvbuf=4096)
    c.login(PASS)
    return c, Heartbeats(c, every)


def served(port, timeout=5):
    """A client that logs in and gets status records; None when it gets none in time."""
    c = RemoteClient("127.0.0.1", port, timeout=scaled(timeout))
    try:
        c.login(PASS)
    except OSError:
        c.close()
        return None
    c.start_reader()
    if wait_for(lambda: c.statuses, timeout):
        return c
    c.close()
    return None


@unittest.skipUnless(audio.available(), "PulseAudio is not installed (tools/deps.sh installs it)")
class ClientThatStopsReading(unittest.TestCase):
    def test_refresh_loop_band_changes_and_the_next_client_go_on(self):
        port = free_port()
        # Raw remote audio, the heaviest stream, and a generic-mode bank whose band changes the
        # refresh loop sends to the amplifier.
        settings = dict(remote_audio_settings(port), AudioCompress="0", NumBanco="0")
        run = BenchRun(settings=settings, start_program=False, thermal_speed=0.0).start()
        self.addCleanup(run.stop)
        for name, text in {"antenna.txt": ANTENNA_FILE, "filter.txt": FILTER_FILE, "config.txt": CONFIG_FILE}.items():
            (run.root / "opt/set" / name).write_text(text)
        run.start_program()
        self.assertTrue(run.wait_log(f"Listening on port {port}", 60))
        self.assertTrue(run.wait_log("capture hw_params set", 30))
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "AT10;", 20))

        c, beats = stalled_client(port)
        self.addCleanup(c.close)
        self.addCleanup(beats.end)
        # Its socket fills with audio; from then on it has taken nothing and is let go.
        self.assertTrue(run.wait_log("client took no frame for", 60), run.log()[-2000:])
        self.assertTrue(run.wait_log("TCP exiting", 5))

        mark = run.amp.mark()
        run.amp.set(freq_hz=7100000)
        wait_for(lambda: len(commands(run.frames(mark))) >= 5, 10)
        self.assertEqual(commands(run.frames(mark))[:5], ["SF3000004;", "TS2000100005002048;", "SA2;", "MT100800000;", "AT01;"])

        second = served(port, 10)
        self.assertIsNotNone(second, "the next client got no status record")
        self.addCleanup(second.close)
        self.assertTrue(wait_for(lambda: second.audio, 5), "the next client gets no audio")
        self.assertTrue(run.program_running())


class PeersWithoutThePassphrase(RemoteBenchCase):
    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(10))
        self.addCleanup(s.close)
        return s

    def test_a_slow_peer_loses_the_slot_within_the_deadline(self):
        # Each peer gives up by itself after a while, so that a server that keeps it fails the
        # test rather than holding it for ever.
        give_up = scaled(5) + 10

        def byte_a_second(s, t0):
            for b in HANDSHAKE:
                s.sendall(bytes([b]))
                if time.monotonic() - t0 > give_up:
                    return
                time.sleep(1)

        def handshake_then_heartbeats(s, t0):
            s.sendall(HANDSHAKE)
            while time.monotonic() - t0 < give_up:
                s.sendall(bytes([0x82, 10]) + b"HB" + bytes(8))
                time.sleep(1)

        for slow in (byte_a_second, handshake_then_heartbeats):
            with self.subTest(slow.__name__):
                s = self.raw()
                t0 = time.monotonic()
                try:
                    slow(s, t0)
                except OSError:
                    pass
                held = time.monotonic() - t0
                self.assertLess(held, scaled(5) + 3, "the peer kept the connection")
                c = served(self.port)
                self.assertIsNotNone(c, "the client with the passphrase was not served")
                c.close()
        self.assertGreaterEqual(len(self.bench.log_lines("no passphrase within 5000 ms")), 2)

    def test_a_waiting_client_takes_the_place_of_idle_peers(self):
        idle = [self.raw() for _ in range(20)]
        t0 = time.monotonic()
        c = served(self.port, 10)
        self.assertIsNotNone(c, "the client with the passphrase was not served")
        c.close()
        # Far sooner than the idle peers' deadlines one after another.
        self.assertLess(time.monotonic() - t0, scaled(8))
        for s in idle:
            s.close()

    def test_wrong_passphrase_sends_nothing_to_the_radio(self):
        # Without a radio port, a write to it would show as a CAT error in the log.
        before = len(self.bench.log_lines("TCP CAT RX error")) + len(self.bench.log_lines("TCP exiting"))
        c = RemoteClient("127.0.0.1", self.port)
        self.addCleanup(c.close)
        c.login("not-it")
        self.assertTrue(closed_by_server(c, 5))
        self.assertTrue(self.bench.wait_log("TCP closed before the passphrase", 3))
        after = len(self.bench.log_lines("TCP CAT RX error")) + len(self.bench.log_lines("TCP exiting"))
        self.assertEqual(after, before)

    def test_a_flood_before_the_passphrase_leaves_the_log_small(self):
        log = self.bench.root / "var/log/bixzal.log"
        size0 = log.stat().st_size
        deadline = time.monotonic() + 10
        n = 0
        while time.monotonic() < deadline:
            n += 1
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            except OSError:
                continue
            try:
                # Long header lines with ever new text, then the frames.
                junk = b"".join(b"X-%d-%d: " % (n, i) + os.urandom(500).hex().encode()[:1000] + b"\r\n"
                                for i in range(8))
                s.sendall(junk + HANDSHAKE)
                s.recv(4096)
                # Frames whose first byte takes 128 values, more than the log keeps texts of,
                # sent as fast as the socket takes them until the server lets the peer go.
                burst = b"".join(bytes([first, 2]) + b"XX" for first in range(0, 256, 2)) * 128
                while time.monotonic() < deadline:
                    s.sendall(burst)
            except OSError:
                pass
            finally:
                s.close()
        time.sleep(scaled(1))
        grown = log.stat().st_size - size0
        print(f"\n{n} flooding connections in 10 s: log grew by {grown} bytes", file=sys.stderr)
        # Every place in the code writes at most ten lines a second, and a peer's bytes show as
        # 40-byte excerpts: a few places at the connection's start and end make up the bound.
        self.assertLess(grown, 256 * 1024)
        self.assertNotIn(PASS, log.read_text(errors="replace"))
        c = served(self.port)
        self.assertIsNotNone(c)
        c.close()


if __name__ == "__main__":
    unittest.main()

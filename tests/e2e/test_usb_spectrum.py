"""The USB spectrum reader on the bench: the transceiver simulator's USB side gives I/Q buffers of
its signals, the program (host profile, transport over the simulator's socket) turns them into
spectrum lines for the remote client, which sees the signals in the right places."""

import struct
import sys
import unittest

from harness import REPO, BenchRun, wait_for
from ampctl import AmpControl
from test_remote import PASS, free_port

sys.path.insert(0, str(REPO / "bench"))
from remoteclient import RemoteClient  # noqa: E402

SAMPLE_RATE = 192000
SIGNALS = [[-30000, -60], [12000, -75], [45000, -90]]


def lines(client):
    """The whole spectrum lines received so far, from their pieces (total, offset, 512 bytes)."""
    out, parts = [], {}
    for p in list(client.spectrum):
        total, off = struct.unpack(">II", p[:8])
        if off == 0:
            parts = {}
        parts[off] = p[8:]
        if sum(min(512, total - o) for o in parts) == total and 0 in parts:
            out.append(b"".join(parts[o][:min(512, total - o)] for o in sorted(parts)))
            parts = {}
    return out


def bin_of(off_hz, points, line_len):
    """Place in the line of a signal off_hz from the centre: the line takes every second bin of
    the transform from (points - 2 * line_len) / 2."""
    b = points // 2 + round(off_hz * points / SAMPLE_RATE)
    return (b - (points - 2 * line_len) // 2) // 2


class UsbSpectrum(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.run = BenchRun(settings={"WebSocket": "1", "TcpPort": str(self.port), "Passphrase": PASS,
                                      "LocalRemote": "1"},
                            start_program=False)
        self.run.start()
        self.addCleanup(self.run.stop)
        self.trx = AmpControl(self.run.root / "run/trxsim.sock")
        self.addCleanup(self.trx.close)
        self.trx.request({"op": "set", "kind": "usb", "freq_hz": 14200000, "signals": SIGNALS})
        self.run.start_program()
        self.assertTrue(self.run.wait_log(f"Listening on port {self.port}", 60), self.run.log()[-3000:])

    def client(self):
        c = RemoteClient("127.0.0.1", self.port)
        self.addCleanup(c.close)
        c.login(PASS)
        c.start_reader()
        self.assertTrue(wait_for(lambda: c.statuses, 10), "no status record after the passphrase")
        return c

    def check_signals(self, line, points):
        floor = sorted(line)[len(line) // 2]
        self.assertLess(abs(floor - (192 - 120)), 8, f"noise floor at byte {floor}")
        for off_hz, dbm in SIGNALS:
            at = bin_of(off_hz, points, len(line))
            near = max(line[at - 1:at + 2])
            self.assertLess(abs(near - (192 + dbm)), 4, f"{off_hz} Hz: byte {near} at {at}, want {192 + dbm}")
        # Nothing else stands out of the noise.
        marks = {bin_of(o, points, len(line)) for o, _ in SIGNALS}
        loud = [i for i, v in enumerate(line) if v > floor + 20 and all(abs(i - m) > 4 for m in marks)]
        self.assertEqual(loud, [])

    def test_spectrum_lines_show_the_simulated_signals(self):
        c = self.client()
        self.assertTrue(self.run.wait_log("SYN transfer starting", 30), self.run.log()[-3000:])
        self.assertIn("Serial: BENCH-BIX-0001", self.run.log())
        c.command("TARQFT01")
        self.assertTrue(wait_for(lambda: len([x for x in lines(c) if len(x) == 854]) >= 3, 20),
                        f"{len(c.spectrum)} spectrum pieces; log:\n{self.run.log()[-2000:]}")
        self.check_signals([x for x in lines(c) if len(x) == 854][-1], 2048)
        # The wider line: 1706 bytes of a 4096-point transform, the same signals.
        c.command("TARQFT02")
        self.assertTrue(wait_for(lambda: len([x for x in lines(c) if len(x) == 1706]) >= 2, 20),
                        f"{len(c.spectrum)} spectrum pieces")
        self.check_signals([x for x in lines(c) if len(x) == 1706][-1], 4096)

    def test_unplugged_transceiver_stops_the_reader_with_its_warning(self):
        self.client()
        self.assertTrue(self.run.wait_log("SYN transfer starting", 30), self.run.log()[-3000:])
        self.trx.request({"op": "set", "kind": "none"})
        self.assertTrue(self.run.wait_log("CB result: Nodevice", 20), self.run.log()[-3000:])
        self.assertTrue(self.run.wait_log("BIXRead Operations end", 20), self.run.log()[-3000:])


if __name__ == "__main__":
    unittest.main()

"""The USB spectrum reader on the bench: the transceiver simulator's USB side gives I/Q buffers of
its signals, the program (host profile, transport over the simulator's socket) turns them into
spectrum lines for the remote client, and the bench page's remote panel shows them with the
signals in the right places."""

import sys
import unittest

from harness import REPO, BenchRun, free_port, wait_for
from ampctl import AmpControl
from test_remote import PASS

sys.path.insert(0, str(REPO / "bench"))
from webserver import RemotePanel  # noqa: E402

SAMPLE_RATE = 192000
SIGNALS = [[-30000, -60], [12000, -75], [45000, -90]]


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

    def shown(self, panel, length):
        """The page's spectrum once it holds a line of that length."""
        got = {}

        def ready():
            got["line"] = panel.view().get("spectrum")
            return got["line"] is not None and len(got["line"]) == length
        self.assertTrue(wait_for(ready, 20), f"the page shows {got.get('line') and len(got['line'])} points; "
                        f"log:\n{self.run.log()[-2000:]}")
        return got["line"]

    def test_page_shows_the_simulated_signals(self):
        self.assertTrue(self.run.wait_log("SYN transfer starting", 30), self.run.log()[-3000:])
        self.assertIn("Serial: BENCH-BIX-0001", self.run.log())
        panel = RemotePanel(self.run.root)
        self.addCleanup(panel.disconnect)
        self.assertTrue(panel.connect(), panel.error)
        self.assertTrue(panel.command("TARQFT01"))
        self.check_signals(self.shown(panel, 854), 2048)
        # The wider line: 1706 bytes of a 4096-point transform, the same signals.
        self.assertTrue(panel.command("TARQFT02"))
        self.check_signals(self.shown(panel, 1706), 4096)
        # A signal the transceiver moves moves on the page.
        self.trx.request({"op": "set", "signals": [[-60000, -50]]})
        at = bin_of(-60000, 4096, 1706)
        self.assertTrue(wait_for(lambda: max((panel.view().get("spectrum") or [0] * 1706)[at - 1:at + 2]) > 192 - 55,
                                 20), "the moved signal never showed")

    def test_unplugged_transceiver_ends_the_reader(self):
        self.assertTrue(self.run.wait_log("SYN transfer starting", 30), self.run.log()[-3000:])
        self.trx.request({"op": "set", "kind": "none"})
        self.assertTrue(self.run.wait_log("CB result: Nodevice", 20), self.run.log()[-3000:])
        self.assertTrue(self.run.wait_log("BIXRead Operations end", 20), self.run.log()[-3000:])


if __name__ == "__main__":
    unittest.main()

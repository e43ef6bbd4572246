"""The bench page with the simulated USB transceiver, in headless Chromium: the program in remote
mode reads the simulator's I/Q stream, and the page's remote panel draws the spectrum lines its
client receives, with the simulator's signals where they belong."""

import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from test_web import BINARY, SOURCE, layout, run, run_browser, tail
from ampctl import AmpControl

sys.path.insert(0, str(SOURCE / "tests/e2e"))
import harness  # noqa: E402
import test_remote  # noqa: E402  (its helpers only: the module's own tests stay in it)

PASS = test_remote.PASS
SIGNALS = [[-30000, -60], [12000, -75], [45000, -90]]


class WebUsbSpectrum(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bixzal-web-usb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = layout.make_root(Path(self.tmp) / "root", fresh=True)

    def test_remote_panel_draws_the_usb_signals(self):
        self.assertTrue(BINARY.is_file(), f"program {BINARY} is missing")
        port = test_remote.free_port()
        (self.root / "opt/set/setup.txt").write_text(
            f"WebSocket: 1\nTcpPort: {port}\nPassphrase: {PASS}\nLocalRemote: 1\n")
        bench = run.Bench(root=self.root, binary=BINARY, port=0, log=lambda msg: None, start_program=False)
        bench.start()
        self.addCleanup(bench.stop)
        # The radio is there when the remote mode starts its reader; the page picks it again.
        trx = AmpControl(self.root / "run/trxsim.sock")
        trx.request({"op": "set", "kind": "usb", "signals": SIGNALS})
        trx.close()
        bench.start_program()
        log = self.root / "var/log/bixzal.log"
        listening = f"Listening on port {port}"
        self.assertTrue(harness.wait_for(lambda: log.is_file() and listening in log.read_text(errors="replace"), 60),
                        tail(log))
        try:
            out = run_browser(self, bench.url, self.root, "usb", timeout=200, signals=SIGNALS,
                              screenshot="web-usb.png")
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- program log\n{tail(self.root / 'var/log/bixzal.log')}") from None
        self.assertIn("the USB spectrum shows the simulated signals", out)
        for line in ("a wrong passphrase is reported as refused", "remote panel in the unit's words",
                     "remote spectrum fills its frame"):
            self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()

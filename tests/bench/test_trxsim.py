"""The transceiver simulator seen from the controller's side: a third-party CAT client reads the
FT-817 port, the EXT IO stream is parsed with a reader written here, and the USB CAT port answers
the identification."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BENCH = SOURCE / "bench"
sys.path.insert(0, str(BENCH))

from ampctl import AmpControl  # noqa: E402
from ptyutil import open_raw  # noqa: E402


class SimCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.proc = subprocess.Popen([sys.executable, str(BENCH / "trxsim.py"), "--root", str(self.root),
                                      "--kind", "ft817", "--freq-hz", "14074000"],
                                     stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.proc.stdout.readline().strip(), "READY")
        self.ctl = AmpControl(self.root / "run/trxsim.sock")

    def tearDown(self):
        self.ctl.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.tmp.cleanup()

    def read_for(self, fd, seconds, until=None):
        data = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not (until and until(data)):
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = b""
            if chunk:
                data += chunk
            else:
                time.sleep(0.005)
        return data


@unittest.skipUnless(shutil.which("rigctl"), "rigctl (libhamlib-utils) not installed")
class Ft817ByAThirdPartyClient(SimCase):
    def rigctl(self, *cmd):
        r = subprocess.run(["rigctl", "-m", "1020", "-r", str(self.root / "dev/TARQ817"), "-s", "9600", *cmd],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_frequency_read_and_changed_by_the_bench(self):
        self.assertEqual(self.rigctl("f"), ["14074000"])
        self.ctl.request({"op": "set", "freq_hz": 7012340})
        self.assertEqual(self.rigctl("f"), ["7012340"])
        # The client speaks more than the frequency read: the memory read, the VFO toggle and the
        # transmit status all went by and were answered.
        opcodes = {f["text"][-4:] for f in self.ctl.frames()["frames"]}
        self.assertIn("\\x03", opcodes)
        self.assertTrue(opcodes & {"\\xbb", "\\x81", "\\xf7"}, opcodes)

    def test_frequency_set_by_the_client(self):
        self.rigctl("F", "3573000")
        self.assertEqual(self.ctl.state()["freq_hz"], 3573000)


class ExtIoStream(SimCase):
    def blocks(self, data):
        """(type, kind, payload) of each complete block, read as the amplifier's side does."""
        out, i = [], 0
        while i + 6 <= len(data):
            if data[i] > 14:
                i += 1
                continue
            n = sum((data[i + 2 + k] - 0x30) << (4 * k) for k in range(4))
            if i + 6 + n > len(data):
                break
            out.append((data[i], data[i + 1], data[i + 6:i + 6 + n]))
            i += 6 + n
        return out

    def test_parameter_blocks_and_spectrum_lines_follow_the_bench(self):
        self.ctl.request({"op": "set", "kind": "extio", "freq_hz": 21300000, "signals": [[0, -50]]})
        fd = open_raw(self.root / "dev/TARQSER")
        try:
            got = self.blocks(self.read_for(fd, 1.5))
            params = [p for t, k, p in got if (t, k) == (1, ord("1"))]
            lines = [p for t, k, p in got if (t, k) == (0, ord("0"))]
            self.assertGreaterEqual(len(params), 5)
            self.assertGreaterEqual(len(lines), 5)
            p = params[-1]
            self.assertEqual(len(p), 31)
            self.assertEqual(int(bytes(b - 0x30 + 0x30 for b in p[1:9]).decode(), 16), 21300000)
            self.assertEqual(p[9] & 0xC0, 0x80)  # receiving
            line = lines[-1]
            self.assertEqual(len(line), 1024)
            self.assertEqual(line[512], 192 - 50)
            self.assertLess(max(line[100:400]), 192 - 100)
            # A carrier request keys it, "RX;" releases it.
            os.write(fd, b"TU120;TX2;")
            time.sleep(0.3)
            self.assertTrue(self.ctl.state()["tx"])
            got = self.blocks(self.read_for(fd, 0.5))
            self.assertTrue(any(p[9] & 0x40 for t, k, p in got if t == 1 and len(p) > 9))
            os.write(fd, b"RX;PT00;TQ0042;")
            time.sleep(0.3)
            st = self.ctl.state()
            self.assertFalse(st["tx"])
            self.assertEqual((st["drive"], st["power_resets"], st["tune_power"]), (42, 1, 120))
        finally:
            os.close(fd)

    def test_silent_while_another_transceiver_is_chosen(self):
        fd = open_raw(self.root / "dev/TARQSER")
        try:
            self.assertEqual(self.read_for(fd, 0.5), b"")
        finally:
            os.close(fd)


class UsbCatPort(SimCase):
    def test_identification(self):
        fd = open_raw(self.root / "dev/ttyUSB0")
        try:
            os.write(fd, b"DT;")
            self.assertEqual(self.read_for(fd, 2.0, lambda d: d.endswith(b";")), b"DT001;")
        finally:
            os.close(fd)


if __name__ == "__main__":
    unittest.main()

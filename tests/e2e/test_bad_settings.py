"""Settings files as a damaged card or a careless edit leaves them: each bad value must reach the
amplifier and the screen as its clamped or default value, with one log line naming the key and
the value, and a settings file that cannot be read is reported and left alone.

The screen is checked against a second start whose settings hold the expected values outright:
the two screens must agree where the values are drawn."""

import time
import unittest

from harness import BenchRun, scaled, wait_for

W = 800
# The thermal model stands still, so both starts of a pair read the same status answers.
STILL = {"thermal_speed": 0.0}

BAD = {
    "NumAntenna": "0",
    "FreqSensIn": "z",
    "FreqPeriodTime": "-9999",
    "PSpar1": "-99999",
    "TcpPort": "40000",
    "RefPosPlot": "99999",
    "PointDivPlot": "99999",
    "WTmaxVal": "inf",
}
# What the bad values must amount to, written as good values.
EXPECTED = {
    "NumAntenna": "1",
    "FreqSensIn": "0",
    "FreqPeriodTime": "10",
    "PSpar1": "0",
    "TcpPort": "40000",
    "RefPosPlot": "10",
    "PointDivPlot": "20",
    "WTmaxVal": "-40",
}
# The spectrum screen with its waterfall, whose labels show the plot scale and the levels.
SPECTRUM = {"ViewType": "4", "WTenable": "1", "SaveScreenIdx": "0"}
METERS_INPUT = {"ViewType": "3", "SaveScreenIdx": "0", "EnablePwrPeak": "0"}


def start(settings, offsets=None):
    """A started program whose set-up sequence has gone out; offsets is the text of
    config_offset.txt (None: the file is missing and written with the defaults)."""
    run = BenchRun(settings=settings, start_program=False, **STILL).start()
    try:
        if offsets is not None:
            (run.root / "opt/set/config_offset.txt").write_text(offsets)
        run.start_program()
        if run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"].startswith("CM"), 30) is None:
            raise AssertionError("the set-up sequence did not end:\n" + run.log()[-3000:])
        if not run.wait_log("Timer thread started", 30):
            raise AssertionError("no refresh loop:\n" + run.log()[-3000:])
    except BaseException:
        run.stop()
        raise
    return run


def settled_region(run, x0, y0, x1, y1, timeout=10):
    """The pixels of a screen rectangle once they have stopped changing."""
    fb = run.root / "dev/fb0"

    def grab():
        data = fb.read_bytes()
        return b"".join(data[(y * W + x0) * 4:(y * W + x1) * 4] for y in range(y0, y1))

    last = grab()
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        time.sleep(scaled(0.5))
        now = grab()
        if now == last:
            return now
        last = now
    return last


def differing_pixels(a, b):
    return sum(1 for i in range(0, min(len(a), len(b)), 4) if a[i:i + 3] != b[i:i + 3]) + abs(len(a) - len(b)) // 4


def rx(run):
    return [f["body"] for f in run.frames(0, "rx")]


class BadSettingsReachNothing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bad = start(dict(BAD, **SPECTRUM), offsets="KostPWRIN: 99999999999\nKostFORW: 140\nKostREFL: 100\n")
        cls.bad_sent = rx(cls.bad)
        cls.bad_screen = settled_region(cls.bad, 0, 0, 70, 280)
        cls.bad_log = cls.bad.log()
        cls.bad_file = (cls.bad.root / "opt/set/setup.txt").read_text()
        cls.bad.stop()
        cls.good = start(dict(EXPECTED, **SPECTRUM))
        cls.good_screen = settled_region(cls.good, 0, 0, 70, 280)
        cls.good.stop()

    def test_the_amplifier_gets_the_clamped_or_default_values(self):
        sent = self.bad_sent
        self.assertEqual([b for b in sent if b.startswith("SA")], ["SA1;"])
        self.assertEqual([b for b in sent if b.startswith("FS")], ["FS00001;"])
        ps = [b for b in sent if b.startswith("PS")]
        self.assertEqual(ps, ["PS0000100000000000;"])

    def test_each_bad_value_has_its_log_line(self):
        errs = "\n".join(line for line in self.bad_log.splitlines() if " err: setup.txt " in line)
        for want in ("NumAntenna: -0- is not a valid value",
                     "FreqSensIn: -z- is not a valid value",
                     "FreqPeriodTime: --999- is outside 10..9990, 10 is used",
                     "PSpar1: --9999- is outside 0..9999, 0 is used",
                     "RefPosPlot: -99999- is outside 0..10, 10 is used",
                     "PointDivPlot: -99999- is outside 1..20, 20 is used",
                     "WTmaxVal: -inf- is not a valid value"):
            self.assertIn(want, errs)
        self.assertEqual(len(errs.splitlines()), 7, errs)
        self.assertIn("err: config_offset.txt KostPWRIN: -99999999999- is not a valid value, 150 is used",
                      self.bad_log)
        self.assertIn("************ KostPWRIN: 150", self.bad_log)

    def test_a_port_above_32767_is_kept(self):
        self.assertEqual(len([line for line in self.bad_log.splitlines() if "info: TcpPort: -40000-" in line]), 1)
        self.assertIn("TcpPort: 40000\n", self.bad_file)  # the user's file, not saved over

    def test_the_screen_shows_the_values_in_effect(self):
        # The dBm labels of the grid and of the waterfall stand left of the graph.
        self.assertEqual(differing_pixels(self.bad_screen, self.good_screen), 0)


class BadOffsetOnTheMeters(unittest.TestCase):
    """The input-power reading on the meter screen, while transmitting, follows the offset."""

    def reading(self, offsets):
        run = start(METERS_INPUT, offsets=offsets)
        try:
            run.amp.set(tx=True, drive_w=5.0)
            wait_for(lambda: run.amp.state()["fwd_w"] > 30, 5)
            return settled_region(run, 520, 150, 760, 200)
        finally:
            run.stop()

    def test_an_offset_that_overflows_reads_like_the_default(self):
        bad = self.reading("KostPWRIN: 99999999999\nKostFORW: 140\nKostREFL: 100\n")
        good = self.reading("KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n")
        self.assertEqual(differing_pixels(bad, good), 0)


class UnreadableSettingsFile(unittest.TestCase):
    def test_is_reported_and_left_alone_while_the_defaults_run(self):
        run = BenchRun(start_program=False).start()
        self.addCleanup(run.stop)
        path = run.root / "opt/set/setup.txt"
        path.mkdir()
        run.start_program()
        self.assertTrue(run.wait_log("can't read /opt/set/setup.txt: Is a directory", 10), run.log()[-3000:])
        got = run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"].startswith("SA"), 30)
        self.assertIsNotNone(got)
        self.assertEqual(got["body"], "SA1;")
        self.assertTrue(path.is_dir())
        self.assertEqual(run.log_lines("Init Setup!"), [])
        self.assertEqual([line for line in run.log().splitlines() if "setup.txt" in line and " err: " in line],
                         [line for line in run.log().splitlines() if "can't read /opt/set/setup.txt" in line])


if __name__ == "__main__":
    unittest.main()

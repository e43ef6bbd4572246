"""The band automation seen from the simulated amplifier: the frequency command once per change,
the commands a bank's band table asks for when the measured frequency moves (generic mode), the
tune memory recalled when a frequency comes back, the temperature protection, and the screen
saver that a settled band choice finally lets start."""

import sys
import time
import unittest

from harness import REPO, BenchRun, scaled, wait_for

sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "bench"))
from ampsim import word_from_tuner  # noqa: E402
from test_assets import decode_png  # noqa: E402

W, H = 800, 480
POLLS = ("ST;", "FM;")

# Bank 0 in generic mode: 40 m operates on antenna 2 with the tuner in circuit and the 2 dB pad,
# 20 m on antenna 3 with the 3 dB pad; the other bands stand by with the tuner bypassed.
ANTENNA_FILE = """!Gen
160m 1800000 2000000 0 1 1 0 0.0
80m 3500000 4000000 0 1 1 0 0.0
60m 5330500 5450000 0 1 1 0 0.0
40m 7000000 7300000 1 2 0 1 0.0
30m 10100000 10150000 0 1 1 0 0.0
20m 14000000 14350000 1 3 0 2 0.0
17m 18068000 18168000 0 1 1 0 0.0
15m 21000000 21450000 0 1 1 0 0.0
12m 24890000 24990000 0 1 1 0 0.0
10m 28000000 29700000 0 1 1 0 0.0
6m 50000000 54000000 0 1 1 0 0.0
"""
FILTER_FILE = """;filters
1800000 2000000 1
3500000 4000000 1
7000000 7300000 1
10100000 10150000 1
14000000 14350000 1
18068000 18168000 1
21000000 29700000 1
50000000 54000000 1
"""


def calib_row(freq, thr_fwd):
    # With the default offsets (140, 100, 150) the coefficients are 1e-4, 1e-4 and 1e-6; the
    # thresholds 4 W input, 7.025 A, 25 W reflected give 2000, 2048 and 500 on the wire.
    return f"{freq} 0 100 860 100 900 1 850 0 4 7.025 25 {thr_fwd} 0 0 0 0 0 0 0 0 0 0 0\n"


CONFIG_FILE = ";calibration\n" + "".join(
    calib_row(f, t) for f, t in ((1800000, 100), (7000000, 100), (10000000, 100), (14000000, 400),
                                 (30000000, 100)))
# A tuning stored for 14.2 MHz (slot 3130) on antenna 3.
STORED = (12, 34, "CL")
ATU_FILE = "3130 14200000 1 1 12 34\n"


def commands(frames):
    """The program's commands besides the polls and the fan control's, which follow the
    temperatures on their own."""
    return [f["body"] for f in frames if f["dir"] == "rx" and f["body"] not in POLLS
            and not f["body"].startswith("FN")]


def wait_commands(run, since, count, timeout=10):
    got = wait_for(lambda: len(commands(run.frames(since))) >= count, timeout)
    return commands(run.frames(since)) if got else commands(run.frames(since))


class GenericModeBandChange(unittest.TestCase):
    def test_band_table_drives_the_amplifier_and_the_memory_comes_back(self):
        run = BenchRun(settings={"NumBanco": "0"}, start_program=False, thermal_speed=0.0)
        run.start()
        self.addCleanup(run.stop)
        files = {"antenna.txt": ANTENNA_FILE, "filter.txt": FILTER_FILE, "config.txt": CONFIG_FILE,
                 "atu_ant3.txt": ATU_FILE}
        for name, text in files.items():
            (run.root / "opt/set" / name).write_text(text)
        run.start_program()
        self.assertTrue(run.wait_log("Timer thread started", 40))
        # The first band choice is for the simulator's carrier, 14.2 MHz, with the stored tuning.
        stored = "MT1%08X;" % word_from_tuner(*STORED)
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "AT10;", 15),
                        commands(run.frames(0))[-12:])
        first = commands(run.frames(0))
        at = first.index("SF3000010;")
        self.assertEqual(first[at:at + 5], ["SF3000010;", "TS2000200005002048;", "SA3;", stored, "AT10;"])
        self.assertIn("GS0200000000;", first, "generic mode asks the amplifier to measure the frequency")

        mark = run.amp.mark()
        run.amp.set(freq_hz=7100000)
        got = wait_commands(run, mark, 5)
        self.assertEqual(got[:5], ["SF3000004;", "TS2000100005002048;", "SA2;", "MT100800000;", "AT01;"])
        self.assertIn("CAMBIO FREQ: BP!!", run.log())

        mark = run.amp.mark()
        run.amp.set(freq_hz=14200000)
        got = wait_commands(run, mark, 5)
        self.assertEqual(got[:5], ["SF3000010;", "TS2000200005002048;", "SA3;", stored, "AT10;"])
        self.assertIn("MEMTUNE: load a Tune for 14200000 idx:3130 -> C 34 I 12!!", run.log())
        state = run.amp.state()
        self.assertEqual((state["tuner"]["l"], state["tuner"]["c"], state["tuner"]["mode"]), STORED)
        self.assertEqual(state["antenna"], 3)
        self.assertEqual(state["filter_mask"], 0x10)

        # Settled: the passes that follow send nothing more, and never a frequency command.
        time.sleep(scaled(2))
        later = commands(run.frames(mark))
        self.assertEqual(later, got, "nothing after the band change")
        self.assertFalse([c for c in commands(run.frames(0)) if c.startswith("FA")][1:],
                         "generic mode sends only the set-up's frequency command")


class RestAndScreenSaver(unittest.TestCase):
    def test_frequency_command_once_and_the_saver_after_a_minute(self):
        # No bank file: the EXT IO mode, whose frequency the program announces with FA.
        with BenchRun(settings={"SaveScreenIdx": "5"}, thermal_speed=0.0) as run:
            self.assertTrue(run.wait_log("Timer thread started", 40))
            start = time.monotonic()
            time.sleep(scaled(3))
            fa = [c for c in commands(run.frames(0)) if c.startswith("FA")]
            self.assertEqual(len(fa), 2, f"the set-up's and the first pass's, not one a pass: {fa}")
            mark = run.amp.mark()  # the simulator keeps only the latest frames
            _, _, _, _, pic = decode_png((run.root / "start.png").read_bytes())

            def shows_start():
                scr = (run.root / "dev/fb0").read_bytes()
                return all(scr[(y * W + x) * 4:(y * W + x) * 4 + 3] == bytes(reversed(pic[(y * W + x) * 4:
                                                                                        (y * W + x) * 4 + 3]))
                           for y in range(0, H, 7) for x in range(0, W, 5))

            self.assertFalse(shows_start(), "the work screen is shown at first")
            self.assertTrue(wait_for(shows_start, 90), "the saver did not start")
            self.assertGreaterEqual(time.monotonic() - start, 55)
            fa = [c for c in commands(run.frames(mark)) if c.startswith("FA")]
            self.assertEqual(fa, [], "no frequency command while the frequency stands")


class OverTemperature(unittest.TestCase):
    def test_protection_and_bypass_then_the_was_high_error(self):
        with BenchRun(thermal_speed=200.0) as run:
            self.assertIsNotNone(run.amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("CM"), 30))
            self.assertTrue(run.wait_log("Timer thread started", 40))
            time.sleep(scaled(1))
            mark = run.amp.mark()
            run.amp.inject("over_temp", 60, value=95)
            self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "AB1;", 15, mark))
            self.assertTrue(run.wait_log("!!!!  TEMP ALLARM", 5))
            hot = commands(run.frames(mark))
            self.assertIn("MP1;", hot)
            self.assertIn("AT11;", hot)
            self.assertTrue(run.amp.state()["bypass"])
            # The injection ends and the heatsink cools: the bypass goes, the was-high errors come.
            self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "AB0;", 40, mark))
            self.assertTrue(run.wait_log("!!!! END TEMPERATURE ERROR (2)", 10))
            self.assertTrue(run.wait_log("!!!! END TEMPERATURE ERROR (22)", 10))
            self.assertTrue(wait_for(lambda: run.log_lines("err:0") and run.log_lines("err:21"), 5))
            self.assertFalse(run.amp.state()["bypass"])


if __name__ == "__main__":
    unittest.main()

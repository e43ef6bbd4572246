"""The transceiver interfaces end to end: the bench's transceiver simulator on its pseudo-terminals,
the amplifier simulator and the program in a bench root. The interface mode comes from the bank's
band table (no table: the EXT IO mode; "!817": the FT-817 CAT mode)."""

import time
import unittest

from harness import REPO, BenchRun, scaled, wait_for
from ampctl import AmpControl

W = 800
POLLS = ("ST;", "FM;")
# The interface mode is read from the bank's band table by the band automation.
HAVE_BANK_TABLES = (REPO / "src/settings/banks.cpp").is_file()
NEEDS_TABLES = "the interface mode comes from the bank's band table, which this tree does not read yet"

BANDS = """160m 1800000 2000000 0 1 1 0 0.0
80m 3500000 4000000 0 1 1 0 0.0
40m 7000000 7300000 1 2 0 1 0.0
20m 14000000 14350000 1 3 0 2 0.0
15m 21000000 21450000 0 1 1 0 0.0
"""
FILTERS = """;filters
1800000 2000000 1
3500000 4000000 1
7000000 7300000 1
14000000 14350000 1
21000000 29700000 1
"""


def commands(run, since):
    return [f["body"] for f in run.frames(since) if f["dir"] == "rx" and f["body"] not in POLLS
            and not f["body"].startswith("FN")]


def wait_command(run, since, body, timeout=15):
    return wait_for(lambda: body in commands(run, since), timeout)


class TransceiverCase(unittest.TestCase):
    def bench(self, kind, freq_hz, header=None, settings=None, signals=None):
        files = {"opt/set/filter.txt": FILTERS}
        if header:
            files["opt/set/antenna.txt"] = header + "\n" + BANDS
        run = BenchRun(settings=dict({"NumBanco": "0"}, **(settings or {})), files=files,
                       start_program=False, thermal_speed=0.0)
        run.start()
        self.addCleanup(run.stop)
        trx = AmpControl(run.root / "run/trxsim.sock")
        self.addCleanup(trx.close)
        req = {"op": "set", "kind": kind, "freq_hz": freq_hz}
        if signals is not None:
            req["signals"] = signals
        trx.request(req)
        run.start_program()
        self.assertTrue(run.wait_log("Timer thread started", 40), run.log()[-3000:])
        return run, trx

    def follows(self, run, trx):
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        mark = run.amp.mark()
        trx.request({"op": "set", "freq_hz": 7100000})
        self.assertTrue(wait_command(run, mark, "FA00007100000;"), commands(run, mark))
        # With the band change: filter, thresholds and the antenna of the 40 m row, after the
        # frequency command (the first band choice may still be finishing when the mark is taken).
        def after_fa():
            got = commands(run, mark)
            return got[got.index("FA00007100000;"):]
        self.assertTrue(wait_for(lambda: "SA2;" in after_fa(), 10), commands(run, mark))
        self.assertTrue(any(c.startswith("SF") for c in after_fa()), after_fa())


@unittest.skipUnless(HAVE_BANK_TABLES, NEEDS_TABLES)
class Ft817Mode(TransceiverCase):
    def test_frequency_change_reaches_the_amplifier_with_the_band(self):
        run, trx = self.bench("ft817", 14200000, header="!817")
        self.follows(run, trx)
        # The follower kept polling the radio with the read-frequency-and-mode request.
        polls = [f for f in trx.frames()["frames"] if f["port"] == "ft817"]
        self.assertGreater(len(polls), 5)
        self.assertTrue(all(f["text"] == "\\x00\\x00\\x00\\x00\\x03" for f in polls), polls[:3])


@unittest.skipUnless(HAVE_BANK_TABLES, NEEDS_TABLES)
class ExtIoMode(TransceiverCase):
    def test_frequency_change_reaches_the_amplifier_with_the_band(self):
        run, trx = self.bench("extio", 14200000, header="!Bix")
        self.follows(run, trx)

    def test_the_spectrum_screen_shows_the_simulated_signals(self):
        run, trx = self.bench("extio", 14200000, header="!Bix",
                              settings={"ViewType": "4", "WTenable": "0", "SaveScreenIdx": "0"},
                              signals=[[0, -30]])
        self.assertTrue(run.wait_log("OK works->serFD=", 20), run.log()[-3000:])
        time.sleep(scaled(3))
        at_centre = tops(run)
        # The same signal 60 kHz higher: 320 bins to the right of the middle.
        trx.request({"op": "set", "signals": [[60000, -30]]})
        time.sleep(scaled(2))
        higher = tops(run)
        rise_a = [b - a for a, b in zip(at_centre, higher)]
        rise_b = [a - b for a, b in zip(at_centre, higher)]
        xa = max(range(len(rise_a)), key=lambda i: rise_a[i])
        xb = max(range(len(rise_b)), key=lambda i: rise_b[i])
        self.assertGreater(rise_a[xa], 30, "no peak at the middle of the plot")
        self.assertGreater(rise_b[xb], 30, "no peak where the signal moved")
        plot_w = PLOT[2] - PLOT[0]
        self.assertLess(abs(xa - plot_w / 2), plot_w / 6, f"centre peak at column {xa}")
        # 320 of the 854 bins shown, across a plot of about 690 pixels.
        self.assertTrue(200 < xb - xa < 300, f"peaks at {xa} and {xb}")

    def test_a_transmission_of_the_transceiver_is_tuned_and_sent_back_to_receive(self):
        # Automatic tuning on: a transmission of the transceiver starts the search.
        run, trx = self.bench("extio", 14200000, header="!Bix", settings={"AutoTuneMode": "1"})
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        time.sleep(scaled(1))
        mark = run.amp.mark()
        trx_mark = trx.frames(since=2**62)["next"]
        # The radio keys up; its carrier reaches the amplifier's input (the simulators are not
        # coupled, so the test keys the amplifier's drive itself).
        trx.request({"op": "set", "tx": True})
        run.amp.set(tx=True, drive_w=10.0)
        self.assertTrue(wait_for(lambda: len({c for c in commands(run, mark) if c.startswith("MT")}) >= 5, 30),
                        commands(run, mark)[-20:])
        # The search ends and the link tells the radio to return to receive.
        got_rx = wait_for(lambda: any(f["port"] == "extio" and f["text"] == "RX;"
                                      for f in trx.frames(trx_mark)["frames"]), 90)
        run.amp.set(tx=False, drive_w=0.0)
        self.assertTrue(got_rx, run.log()[-2000:])
        self.assertFalse(trx.state()["tx"])


PLOT = (72, 58, 757, 232)  # inside the spectrum plot's frame


def tops(run):
    """For each column of the plot, the first row from the top where the (white) trace is drawn;
    the grid is grey and stays below the threshold."""
    data = (run.root / "dev/fb0").read_bytes()
    x0, y0, x1, y1 = PLOT
    out = []
    for x in range(x0, x1):
        col = [data[(y * W + x) * 4:(y * W + x) * 4 + 3] for y in range(y0, y1)]
        out.append(next((i for i, c in enumerate(col) if min(c) > 200), len(col)))
    return out


if __name__ == "__main__":
    unittest.main()

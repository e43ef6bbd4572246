"""The transceiver interfaces end to end: the bench's transceiver simulator on its pseudo-terminals,
the amplifier simulator and the program in a bench root. The interface mode comes from the bank's
band table (no table: the EXT IO mode; "!817": the FT-817 CAT mode)."""

import threading
import time
import unittest

from harness import BenchRun, press_key, scaled, wait_for
from ampctl import AmpControl


W = 800
POLLS = ("ST;", "FM;")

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


class Ft817Mode(TransceiverCase):
    def test_frequency_change_reaches_the_amplifier_with_the_band(self):
        run, trx = self.bench("ft817", 14200000, header="!817")
        self.follows(run, trx)
        # The follower kept polling the radio with the read-frequency-and-mode request.
        polls = [f for f in trx.frames()["frames"] if f["port"] == "ft817"]
        self.assertGreater(len(polls), 5)
        self.assertTrue(all(f["text"] == "\\x00\\x00\\x00\\x00\\x03" for f in polls), polls[:3])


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

    def test_the_tune_key_asks_the_transceiver_for_a_carrier_tunes_and_releases_it(self):
        # A load the tuner has to match; the carrier is kept low so the amplifier's own SWR trip
        # does not end the search before the match. Without drive at the amplifier the search
        # gives up, and the carrier must be released all the same.
        for drive_w, matched in ((0.3, True), (0.0, False)):
            with self.subTest(drive_w=drive_w):
                run, trx = self.bench("extio", 14200000, header="!Bix",
                                      settings={"AutoTuneMode": "1", "SaveScreenIdx": "0"})
                mirror = None
                try:
                    self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
                    run.amp.set(ant_r=240, ant_x=225)
                    time.sleep(1)
                    mirror = CarrierMirror(run.root, drive_w)
                    self.search_with_carrier(run, trx, mirror, matched)
                finally:
                    if mirror:
                        mirror.stop()
                    trx.close()
                    run.stop()

    def search_with_carrier(self, run, trx, mirror, matched):
        mark = run.amp.mark()
        trx_mark = trx.frames(since=2**62)["next"]

        def extio():
            return [f["text"] for f in trx.frames(trx_mark)["frames"] if f["port"] == "extio"]

        press_key(run.root, 4)  # TUNE: the tune page
        press_key(run.root, 3)  # complete search
        # The link asks the radio for its tune carrier, and the radio transmits it.
        self.assertTrue(wait_for(lambda: "TX2;" in extio(), 10), run.log()[-2000:])
        got = extio()
        self.assertEqual(got[got.index("TX2;") - 1], "TU120;", got)
        self.assertTrue(wait_for(lambda: mirror.keyed, 5), "the radio did not transmit")
        if matched:
            # The tuner is stepped while the carrier is on.
            self.assertTrue(wait_for(lambda: len({c for c in commands(run, mark) if c.startswith("MT")}) >= 5,
                                     30), commands(run, mark)[-20:])
        # The search ends and the carrier is released.
        self.assertTrue(wait_for(lambda: "RX;" in extio()[extio().index("TX2;"):], 120),
                        run.log()[-2000:])
        self.assertTrue(wait_for(lambda: not trx.state()["tx"] and not mirror.keyed, 3))
        search = run.log().split("COMPLETE AUTO TUNE")[-1]
        if matched:
            self.assertIn("Save Tune To File", search)
            self.assertLessEqual(mirror.swr_at_release, 1.5, "the carrier was released before the match")
        else:
            self.assertIn("ERRORE TUNE PWR IN", search)
            self.assertNotIn("Save Tune To File", search)
        # The radio stays in receive: no further carrier is asked for.
        time.sleep(scaled(2))
        self.assertEqual(extio().count("TX2;"), 1, extio())
        self.assertFalse(trx.state()["tx"])


class CarrierMirror:
    """The radio's carrier at the amplifier's input: the simulators are not coupled, so while the
    transceiver simulator transmits the amplifier simulator is driven with drive_w. Notes the SWR
    the amplifier saw last before the carrier went."""

    def __init__(self, root, drive_w):
        self.trx = AmpControl(root / "run/trxsim.sock")
        self.amp = AmpControl(root / "run/ampsim.sock")
        self.drive_w = drive_w
        self.keyed = False
        self.swr_at_release = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        last_swr = None
        while not self.done.wait(0.05):
            tx = self.trx.state()["tx"]
            if tx != self.keyed:
                if not tx:
                    self.swr_at_release = last_swr
                self.amp.set(tx=tx, drive_w=self.drive_w if tx else 0.0)
                self.keyed = tx
            elif tx:
                last_swr = self.amp.state()["swr"]

    def stop(self):
        self.done.set()
        self.thread.join(5)
        self.trx.close()
        self.amp.close()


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

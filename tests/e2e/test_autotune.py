"""The autotune from the front panel: in generic mode, with a low carrier into three antenna loads,
the TUNE page's complete search finds a match the simulated L network confirms (SWR at most 1.2),
stores it for the slot of the frequency in the bank's tune memory, and recalls it with the tuner
command when the frequency comes back after another band. The same for both search types of the
setting AutoTuneTipo: the present search ('0') and the fast one ('1')."""

import time
import unittest

from harness import BenchRun, press_key, scaled, wait_for

from ampsim import word_from_tuner  # noqa: E402

# Bank 0 in generic mode: 20 m and 40 m operate on antenna 1 with the tuner in circuit.
ANTENNA_FILE = """!Gen
160m 1800000 2000000 0 1 1 0 0.0
80m 3500000 4000000 0 1 1 0 0.0
60m 5330500 5450000 0 1 1 0 0.0
40m 7000000 7300000 1 1 0 0 0.0
30m 10100000 10150000 0 1 1 0 0.0
20m 14000000 14350000 1 1 0 0 0.0
17m 18068000 18168000 0 1 1 0 0.0
15m 21000000 21450000 0 1 1 0 0.0
12m 24890000 24990000 0 1 1 0 0.0
10m 28000000 29700000 0 1 1 0 0.0
6m 50000000 54000000 0 1 1 0 0.0
"""
LOADS = ((50, 0), (240, 225), (12, -30))
FREQ = 14200000
SLOT = 3130


class CompleteSearchFromTheKeys(unittest.TestCase):
    def press(self, run, key):
        press_key(run.root, key)

    def test_three_loads_matched_stored_and_recalled(self):
        self.three_loads("0")

    def test_three_loads_matched_stored_and_recalled_by_the_fast_search(self):
        self.three_loads("1")

    def three_loads(self, search_type):
        # The tune key is enabled (AutoTuneMode 1). A carrier low enough that the amplifier's own SWR trip does not hide the poor settings.
        run = BenchRun(settings={"NumBanco": "0", "SaveScreenIdx": "0", "AutoTuneMode": "1",
                                 "AutoTuneTipo": search_type}, start_program=False,
                       thermal_speed=0.0, freq_hz=FREQ, tx=True, drive_w=0.3)
        run.start()
        self.addCleanup(run.stop)
        (run.root / "opt/set/antenna.txt").write_text(ANTENNA_FILE)
        run.start_program()
        self.assertTrue(run.wait_log("Timer thread started", 40))
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "SA1;", 15))
        self.press(run, 4)  # TUNE: the tune page

        atu = run.root / "opt/set/atu_ant1.txt"
        for r, x in LOADS:
            with self.subTest(load=f"{r}{x:+}j"):
                run.amp.set(ant_r=r, ant_x=x)
                # A search ends with its result stored, or with one of its errors.
                endings = ("Save Tune To File", "ERRORE MAX TUNE", "max cicli-> esco")
                ends = sum(run.log().count(e) for e in endings)
                self.press(run, 3)  # complete search
                self.assertTrue(wait_for(lambda: sum(run.log().count(e) for e in endings) > ends, 120),
                                "the search did not end:\n" + run.log()[-2000:])
                self.assertIn("Save Tune To File", run.log().split("COMPLETE AUTO TUNE")[-1])
                self.assertIn("start fast auto tune" if search_type == "1" else "start auto tune bit combination",
                              run.log().split("COMPLETE AUTO TUNE")[-1])
                # The tuner settles for a second after the end; a press before that stops the tune.
                time.sleep(scaled(2))
                self.assertTrue(wait_for(lambda: run.amp.state()["swr"] <= 1.2, 10),
                                f"SWR {run.amp.state()['swr']} with {run.amp.state()['tuner']}")
                tuner = run.amp.state()["tuner"]
                line = f"{SLOT} {FREQ} 1 {dict(CL=1, LC=2).get(tuner['mode'], 3)} {tuner['l']} {tuner['c']}"
                self.assertTrue(wait_for(lambda: atu.is_file() and line in atu.read_text(), 10),
                                f"no line {line!r} in {atu.read_text() if atu.is_file() else 'no file'}")

        stored = "MT1%08X;" % word_from_tuner(tuner["l"], tuner["c"], tuner["mode"])
        self.press(run, 1)  # back to the main page
        # Bands change only while the amplifier does not transmit.
        changes = run.log().count("CAMBIO FREQ:")
        run.amp.set(tx=False, freq_hz=7100000)
        self.assertTrue(wait_for(lambda: run.log().count("CAMBIO FREQ:") > changes, 10), "no band change")
        mark = run.amp.mark()
        run.amp.set(freq_hz=FREQ)
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == stored, 15, mark),
                        "the stored match was not recalled")


if __name__ == "__main__":
    unittest.main()

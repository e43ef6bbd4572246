"""The side files, the LAN status and the technician's keyboard in a bench root.

A first start finds no plotter.txt and makes it from the settings; the status line's LAN text
comes from the bench's status command; on the bench keyboard F11 saves the settings, the print-screen
key writes a screenshot and F12 ends the program through its closing sequence.
"""

import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import BenchRun, wait_for  # noqa: E402
from layout import BenchKeyboard  # noqa: E402

STARTED = "Timer thread started"


class SideServices(unittest.TestCase):
    def test_plotter_lan_and_keyboard(self):
        settings = {"RefLevelPlot": "-20", "RefPosPlot": "8", "PointDivPlot": "5", "OffsetPlot": "15"}
        lan = {"run/my_tarq.txt": "01.060  001.010\nBench LAN 10.0.0.7\n"}
        with BenchRun(settings=settings, files=lan, start_program=False) as run:
            keyboard = BenchKeyboard(run.root)
            try:
                run.start_program()
                self.assertTrue(run.wait_log(STARTED, 40), run.log()[-3000:])

                plotter = (run.root / "opt/set/plotter.txt").read_text()
                self.assertEqual(plotter, "-20 8 5 1.0\n" * 12)

                self.assertTrue(run.wait_log("!!!mytarq: 2 01.060  001.010", 10), run.log()[-2000:])

                self.assertTrue(run.wait_log("Continuous keyboard loop started", 20), run.log()[-2000:])
                setup = run.root / "opt/set/setup.txt"
                setup.write_text(setup.read_text().replace("RefLevelPlot: -20", "RefLevelPlot: 99"))
                keyboard.press("F11")
                self.assertTrue(run.wait_log("Save setup", 10))
                # The save writes what the program holds, over the edit made behind its back.
                self.assertTrue(wait_for(lambda: "RefLevelPlot: -20" in setup.read_text(), 10))

                # A screenshot lands in /tmp/screen.png of the root, as a PNG of the screen.
                shot = run.root / "tmp/screen.png"
                keyboard.press("SysRq")
                self.assertTrue(wait_for(lambda: shot.is_file() and shot.stat().st_size > 1000, 20))
                head = shot.read_bytes()[:24]
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", head[16:24]), (800, 480))

                keyboard.press("F12")
                self.assertTrue(run.wait_log("Exited by KEY_F12", 10))
                self.assertTrue(wait_for(lambda: not run.program_running(), 30), "the program did not end")
                log = run.log()
                self.assertIn("Communicator operations end", log)
                self.assertIn("Closed!", log)
                self.assertEqual(run.bench.children["bixzal"].returncode, 0)
            finally:
                keyboard.close()


if __name__ == "__main__":
    unittest.main()

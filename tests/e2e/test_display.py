"""The screen of the whole program on the bench: the start picture with its countdown, then the
meter screen whose forward needle stands where the simulated amplifier's power puts it.

The screen is read from ROOT/dev/fb0 (800 x 480, bytes blue, green, red, 0). The needle law is
restated here from the display's side, so a fault in the program's copy of it shows."""

import math
import sys
import unittest

from harness import REPO, BenchRun, wait_for

sys.path.insert(0, str(REPO / "tests" / "bench"))
from test_assets import decode_png  # noqa: E402

W, H = 800, 480
FWD_PIVOT, AUX_PIVOT = (210, 260), (590, 260)
RED = (255, 0, 0)
# Rows of the countdown line "Loading ... N" over the start picture.
TEXT_ROWS = range(360, 410)


def needle_end(pivot, value, full_scale=60):
    theta = (0.24 - value * 0.48 / full_scale) * 3.141692653
    x = pivot[0] - 200 * math.sin(theta) + 15 * math.cos(theta + 1.5708463265)
    y = pivot[1] - 200 * math.cos(theta) + 15 * math.sin(theta + 1.5708463265)
    return int(x), int(y)


class Screen:
    def __init__(self, data):
        self.data = data

    def rgb(self, x, y):
        o = (y * W + x) * 4
        b, g, r = self.data[o:o + 3]
        return r, g, b

    # The program reads the power back from the detector within a few hundredths of a watt,
    # which can move the truncated end point by a pixel.
    def red_near(self, point, radius=1):
        x0, y0 = point
        return any(self.rgb(x, y) == RED
                   for y in range(y0 - radius, y0 + radius + 1)
                   for x in range(x0 - radius, x0 + radius + 1))


class DisplayOnTheBench(unittest.TestCase):
    def setUp(self):
        # screen-saver index 0: five minutes, far beyond the test
        self.run = BenchRun(settings={"SaveScreenIdx": "0", "ViewType": "1", "EnablePwrPeak": "0"})
        self.run.start()
        self.addCleanup(self.run.stop)
        self.fb = self.run.root / "dev" / "fb0"
        _, _, _, _, rgba = decode_png((self.run.root / "start.png").read_bytes())
        self.start_picture = rgba

    def screen(self):
        return Screen(self.fb.read_bytes())

    def differs_from_start(self, scr, rows):
        pic = self.start_picture
        return [(x, y) for y in rows for x in range(0, W, 2)
                if scr.rgb(x, y) != tuple(pic[(y * W + x) * 4:(y * W + x) * 4 + 3])]

    def shows_start_picture(self, scr):
        outside = [y for y in range(0, H, 3) if y not in TEXT_ROWS]
        return not self.differs_from_start(scr, outside)

    def test_countdown_then_meters_follow_the_power(self):
        # start picture with a countdown line that changes from second to second
        self.assertTrue(wait_for(lambda: self.shows_start_picture(self.screen())
                                 and self.differs_from_start(self.screen(), TEXT_ROWS), 10),
                        "the start picture with the countdown text")
        first = self.differs_from_start(self.screen(), TEXT_ROWS)
        self.assertTrue(wait_for(lambda: self.differs_from_start(self.screen(), TEXT_ROWS) != first, 3),
                        "the countdown moves on")

        # the refresh loop takes over: both needles at rest on the meter screen
        self.assertTrue(self.run.wait_log("Timer thread started", 20), self.run.log()[-2000:])
        rest_fwd, rest_aux = needle_end(FWD_PIVOT, 0), needle_end(AUX_PIVOT, 0)
        self.assertTrue(wait_for(lambda: self.screen().rgb(*rest_fwd) == RED
                                 and self.screen().rgb(*rest_aux) == RED, 5),
                        "needles at 0 W")

        # transmit with drive: the forward needle moves to the simulated power
        self.run.amp.set(tx=True, drive_w=40.0)
        self.assertTrue(wait_for(lambda: self.run.amp.state()["fwd_w"] > 30, 5))
        fwd_w = self.run.amp.state()["fwd_w"]
        target = needle_end(FWD_PIVOT, min(fwd_w, 60))
        self.assertTrue(wait_for(lambda: self.screen().red_near(target)
                                 and self.screen().rgb(*rest_fwd) != RED, 5),
                        f"forward needle at {fwd_w} W near {target}")

        # and back to rest when the transmission ends
        self.run.amp.set(tx=False, drive_w=0.0)
        self.assertTrue(wait_for(lambda: self.screen().rgb(*rest_fwd) == RED
                                 and not self.screen().red_near(target), 5))


if __name__ == "__main__":
    unittest.main()

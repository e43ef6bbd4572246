"""Editing settings with the front-panel keys on the bench: the menu list is walked with the
keys, "Max Banks Number" and "Long Press Time" are changed in the editor and saved, and
"Turn Off Hardware" then has the power controller cut the power (the bench kills the program
with SIGKILL) right after the change; the next start has the new values. A key held on
"Release Time" steps the value at the repeat rate and the settings file is written once, when
the key is let go."""

import signal
import time
import unittest

from harness import BenchRun, press_key, scaled, wait_for
from layout import set_key
from test_keys import setting

SETTINGS = {"SaveScreenIdx": "0", "ViewType": "1", "BTN_longpress_Time": "5", "MAXbank": "3"}


class MenuEditOnTheBench(unittest.TestCase):
    def press(self, key, times=1):
        for _ in range(times):
            press_key(self.root, key, gap=0.35)

    def test_two_settings_changed_with_the_keys_survive_a_power_cut(self):
        run = BenchRun(settings=SETTINGS)
        run.start()
        self.addCleanup(run.stop)
        self.root = run.root
        self.assertTrue(run.wait_log("Timer thread started", 40), run.log()[-3000:])
        time.sleep(scaled(1.5))

        self.press(5)     # SET: the menu list, on "Max Banks Number"
        self.press(6)     # its editor
        self.press(5, 4)  # + four times: 3 -> 7
        self.press(4)     # - once: 6
        self.press(6)     # ENTER saves and goes back to the list
        self.assertTrue(wait_for(lambda: setting(self.root, "MAXbank") == "6", 5),
                        f"MAXbank is {setting(self.root, 'MAXbank')}")

        self.press(4, 4)  # down the list to "Long Press Time"
        self.press(6)
        self.press(5, 3)  # 0.5 s -> 0.8 s
        self.press(6)
        self.assertTrue(wait_for(lambda: setting(self.root, "BTN_longpress_Time") == "8", 5),
                        f"BTN_longpress_Time is {setting(self.root, 'BTN_longpress_Time')}")
        saved = (self.root / "opt/set/setup.txt").read_bytes()

        # Up from "Long Press Time" past the first entry to the last visible one, "Turn Off Hardware".
        self.press(3, 5)
        self.press(6)
        self.press(5)     # "Yes"
        child = run.bench.children["bixzal"]
        self.press(6)     # ENTER: the power controller is told to power off
        self.assertTrue(wait_for(lambda: child.returncode is not None, 10), "the bench did not cut the power")
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertEqual((self.root / "opt/set/setup.txt").read_bytes(), saved, "the cut changed the settings")
        self.assertEqual(list(self.root.glob("opt/set/*.tmp")), [])

        self.assertTrue(run.bench.power_on())
        self.assertTrue(wait_for(lambda: run.log().count("Timer thread started") == 2, 40), "no second start")
        # Each start logs the settings it read; only the second one can have read the new values.
        self.assertEqual(run.log().count("MAXbank: -6-"), 1, "the second start did not read MAXbank 6")
        self.assertEqual(run.log().count("BTN_longpress_Time: -8-"), 1,
                         "the second start did not read a long press of 0.8 s")
        self.assertTrue(run.program_running())

    def test_a_held_key_on_release_time_steps_on_every_repeat_and_saves_once_at_its_release(self):
        run = BenchRun(settings=dict(SETTINGS, Peak_Time="3000"))
        run.start()
        self.addCleanup(run.stop)
        self.root = run.root
        self.assertTrue(run.wait_log("Timer thread started", 40), run.log()[-3000:])
        time.sleep(scaled(1.5))
        path = self.root / "opt/set/setup.txt"

        def stamp():
            st = path.stat()
            return st.st_ino, st.st_mtime_ns

        def watch(seconds, seen):
            """Adds every new version of the file seen within `seconds` to `seen`."""
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if stamp() != seen[-1]:
                    seen.append(stamp())
                time.sleep(0.005)
            return seen

        def hold(key, seconds):
            """Holds a key; the versions of the file seen meanwhile, the one before first."""
            set_key(self.root, key, True)
            seen = watch(seconds, [stamp()])
            set_key(self.root, key, False)
            return seen

        self.press(5)     # SET: the menu list
        self.press(4, 7)  # down to "Release Time"
        self.press(6)     # its editor
        # "+" held: the first step at the long-press time (0.5 s), one every 0.1 s after it and
        # one at the release, 10 ms each: about 3110 after 1.45 s. "+" itself never saves.
        seen = hold(5, 1.45)
        self.assertEqual(len(seen), 1, "a held + wrote the settings file")
        time.sleep(scaled(0.5))
        # ">" saves; held well into the fast repeats it must still save only once, at its release.
        seen = hold(3, 2.5)
        self.assertEqual(len(seen), 1, f"the file was written {len(seen) - 1} times while > was held")
        watch(scaled(2.0), seen)
        self.assertEqual(len(seen), 2, f"the release of > wrote the file {len(seen) - 1} times")
        value = int(setting(self.root, "Peak_Time"))
        self.assertTrue(3090 <= value <= 3120, f"a 1.45 s hold of + stepped the release time to {value}")
        self.assertTrue(run.program_running())


if __name__ == "__main__":
    unittest.main()

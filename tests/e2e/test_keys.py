"""The front-panel keys of the whole program on the bench, pressed through the level word of
ROOT/dev/mem (bits 22-27, 0 = pressed): views, pages, the menu list, a repeating key, the error
key with its protection reset, and the power-off that ends in a power cut with every setting
found again at the next start.

Pages are told apart by the background picture the screen shows (sampled outside the key bar)
and by the key bar itself (rows 420-479), which carries the captions."""

import sys
import time
import unittest

from harness import REPO, BenchRun, press_key, scaled, wait_for
from ampctl import AmpControl  # noqa: E402

sys.path.insert(0, str(REPO / "tests" / "bench"))
from test_assets import decode_png  # noqa: E402
from layout import set_key  # noqa: E402
from powerctl import read_commands, write_replies  # noqa: E402

W, H = 800, 480
KEY_BAR = range(420, 480)
PICTURES = ("img1", "img1b", "img3", "img3b", "m5a", "status", "statusB", "start")
SETTINGS = {"SaveScreenIdx": "0", "ViewType": "1", "BTN_longpress_Time": "5"}


def setting(root, key):
    for line in (root / "opt/set/setup.txt").read_text(errors="replace").splitlines():
        name, _, value = line.partition(": ")
        if name == key:
            return value
    return None


class KeysOnTheBench(unittest.TestCase):
    def start(self, **kw):
        self.run = BenchRun(settings=dict(SETTINGS, **kw.pop("settings", {})), **kw)
        self.run.start()
        self.addCleanup(self.run.stop)
        self.root = self.run.root
        # The EXT IO radio of the default interface mode is attached, on the amplifier's own
        # frequency: without it the link lists its silence, whose error key the screens would show.
        trx = AmpControl(self.root / "run/trxsim.sock")
        trx.request({"op": "set", "kind": "extio", "freq_hz": 14070000})
        trx.close()
        self.pictures = {}
        for name in PICTURES:
            _, _, _, _, rgba = decode_png((self.root / f"{name}.png").read_bytes())
            self.pictures[name] = rgba
        self.assertTrue(self.run.wait_log("Timer thread started", 40), self.run.log()[-3000:])
        self.assertTrue(wait_for(lambda: self.picture() not in (None, "start"), 20), "no work screen")
        time.sleep(scaled(1.0))

    def screen(self):
        return (self.root / "dev/fb0").read_bytes()

    def picture(self):
        """The background picture the screen matches best above the key bar (None below 60 %)."""
        scr = self.screen()
        points = [(y * W + x) * 4 for y in range(0, 420, 7) for x in range(0, W, 7)]
        best, score = None, 0.0
        for name, pic in self.pictures.items():
            same = sum(1 for o in points if scr[o] == pic[o + 2] and scr[o + 1] == pic[o + 1] and scr[o + 2] == pic[o])
            if same / len(points) > score:
                best, score = name, same / len(points)
        return best if score > 0.6 else None

    def key_bar(self):
        scr = self.screen()
        return scr[KEY_BAR.start * W * 4:(KEY_BAR.stop) * W * 4]

    def press(self, key, seconds=0.15):
        press_key(self.root, key, seconds)

    def long_press(self, key):
        self.press(key, 1.2)

    def wait_picture(self, name, timeout=5):
        return wait_for(lambda: self.picture() == name, timeout)

    def test_views_pages_and_menu_list_follow_the_keys(self):
        self.start()
        main_picture = self.picture()
        self.assertEqual(setting(self.root, "ViewType"), "1")
        seen = [main_picture]
        for want in ("2", "3", "4", "5", "1"):
            self.press(6)
            self.assertTrue(wait_for(lambda: setting(self.root, "ViewType") == want, 5),
                            f"VIEW did not save view {want}: {setting(self.root, 'ViewType')}")
            time.sleep(scaled(0.5))
            seen.append(self.picture())
        self.assertGreaterEqual(len(set(seen)), 3, f"the views showed only {seen}")
        self.assertTrue(self.wait_picture(main_picture), "view 1 again after five VIEW presses")

        self.long_press(6)
        self.assertTrue(self.wait_picture("status"), f"long VIEW: {self.picture()} instead of the status page")
        self.assertEqual(setting(self.root, "ViewType"), "1", "a long VIEW is not a view change")
        self.press(1)
        self.assertTrue(self.wait_picture(main_picture), "BACK from the status page")

        self.long_press(1)
        self.assertTrue(self.wait_picture("statusB"), f"key 1 long: {self.picture()} instead of the utility page")
        self.press(1)
        self.assertTrue(self.wait_picture(main_picture), "BACK from the utility page")

        time.sleep(scaled(1.0))
        bar = self.key_bar()
        self.press(5)
        self.assertTrue(wait_for(lambda: self.key_bar() != bar, 5), "SET: the key bar kept the main captions")
        self.press(1)
        self.assertTrue(wait_for(lambda: self.key_bar() == bar, 5), "BACK: the main key bar is not as it was")
        self.assertEqual(self.picture(), main_picture)
        self.assertTrue(self.run.program_running())

    def test_a_held_tuner_key_repeats_and_a_tapped_one_steps_once(self):
        self.start(settings={"AutoTuneMode": "1"})

        def tuner_commands():
            return [f for f in self.run.frames(direction="rx") if f["body"].startswith("MT1")]

        self.press(4)  # TUNE
        self.press(6)  # manual tuning
        time.sleep(scaled(0.5))
        before = len(tuner_commands())
        self.press(3)
        self.assertTrue(wait_for(lambda: len(tuner_commands()) == before + 1, 5), "one step for a tap")
        time.sleep(scaled(0.5))
        before = len(tuner_commands())
        self.press(3, 1.45)
        time.sleep(scaled(1.0))
        steps = len(tuner_commands()) - before
        # The program times the hold on its own clock: the first step at 0.5 s, one every 0.1 s
        # after it (ten up to 1.45 s), and one more at the release; a step or so either way for
        # the moments the key is seen down and up.
        self.assertTrue(9 <= steps <= 12, f"a 1.45 s hold gave {steps} tuner steps instead of 11")

    def test_fault_bit_shows_the_error_key_and_pressing_it_resets_the_protection(self):
        self.start()
        self.run.amp.set(faults=0x02)
        alarm = (255, 30, 0)

        def error_key_shown():
            scr = self.screen()
            hits = 0
            for y in range(372, 414, 3):
                for x in range(669, 796, 5):
                    o = (y * W + x) * 4
                    hits += (scr[o + 2], scr[o + 1], scr[o]) == alarm
            return hits > 50

        self.assertTrue(wait_for(error_key_shown, 15), "no error key in the alarm colour in the rightmost slot")
        since = self.run.amp.frames(0)["next"]
        self.press(6)
        self.assertTrue(wait_for(lambda: any(f["body"] == "CPFFFF;" for f in self.run.frames(since, "rx")), 10),
                        "the error key sent no protection reset")

    def test_power_off_from_the_utility_page_cuts_the_power_and_the_settings_survive(self):
        self.start()
        self.press(6)  # view 2, saved
        self.assertTrue(wait_for(lambda: setting(self.root, "ViewType") == "2", 5))
        time.sleep(scaled(1.0))
        saved = (self.root / "opt/set/setup.txt").read_bytes()
        self.long_press(1)
        self.assertTrue(self.wait_picture("statusB"), "utility page")
        child = self.run.bench.children["bixzal"]
        set_key(self.root, 1, True)
        time.sleep(1.2)
        set_key(self.root, 1, False)
        self.assertTrue(self.run.wait_log("SHUT DOWN> SEND TINY CMD", 5), "no power-off command")
        self.assertTrue(wait_for(lambda: child.returncode is not None, 5), "the bench did not cut the power")
        self.assertEqual(child.returncode, -9)
        self.assertTrue(any(e.get("kind") == "power_cut" for e in self.run.bench.events))
        self.assertIn(" cmd 85 ", (self.root / "var/log/powerctl.log").read_text())
        self.assertEqual((self.root / "opt/set/setup.txt").read_bytes(), saved, "settings changed by the cut")
        self.assertEqual(list(self.root.glob("opt/set/*.tmp")) + list(self.root.glob("opt/set/*~")), [])

        self.assertTrue(self.run.bench.power_on())
        self.assertTrue(wait_for(lambda: self.run.log().count("Timer thread started") == 2, 40), "no second start")
        self.assertEqual(setting(self.root, "ViewType"), "2", "the view set before the cut is lost")
        self.assertTrue(self.run.program_running())


class PowerControllerAtStart(unittest.TestCase):
    def test_start_up_commands_reach_the_controller_and_a_remote_one_is_put_back_to_local(self):
        run = BenchRun(settings={"SaveScreenIdx": "0"}, start_program=False)
        run.start()
        self.addCleanup(run.stop)
        write_replies(run.root, version=12, v12=150, state=0x01)  # left in remote mode
        run.start_program()
        self.assertTrue(run.wait_log("************ Start Locale:", 40), run.log()[-3000:])
        self.assertTrue(wait_for(lambda: len(read_commands(run.root, 0)[0]) >= 7, 10))
        cmds = [(c["cmd"], c["reply"]) for c in read_commands(run.root, 0)[0]]
        # The version read of the first pass, each mailbox command twice, the mode bit cleared.
        self.assertEqual(cmds, [(0xB0, 12), (0xC5, 1), (0xC5, 1), (0xB5, 1), (0xB5, 1), (0xA5, 0), (0xA5, 0)])
        self.assertTrue(run.log_lines("CmandoTinyconAttesaStato stato: ...1"))
        self.assertTrue(run.log_lines("Search for Remote... satato:1 , ver:12"))
        self.assertTrue(run.log_lines("************Force Local 1"))
        # The reply to the last command is logged once the waiting start-up thread sees it stored.
        self.assertTrue(run.wait_log("CmandoTinyconAttesaStato stato: ...0", 5), "the reply to 0xA5 was not stored")


if __name__ == "__main__":
    unittest.main()

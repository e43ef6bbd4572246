"""Scenarios of the whole program on the bench, each compared with a golden file in golden/: the
amplifier traffic of the start-up and of two link faults (with the program's log lines about
them), and the screen at three moments.

A missing or different golden fails. After a change that is meant to alter a scenario, rebuild
the goldens on purpose and review them (git diff, and look at the pictures) before committing:

    BIXZAL_UPDATE_GOLDEN=1 python3 -m unittest -v test_golden

On a screen mismatch the actual screen is written to tests/artifacts/ as a PNG.

What keeps the captures deterministic:
- the simulator's thermal clock stands still, so every status answer carries the same readings
  however long a scenario takes;
- no settings file: the program runs with the settings of a new file, whatever a developer's
  bench holds;
- traffic is cut at frames, never at times, and runs of repeated idle polls are collapsed;
- the faults are injected before the program starts: an injected fault hits whichever frame comes
  next, and only the first frame of the link (always the status poll) is known in advance;
- screens are taken when the log says a picture is up or once the screen has stopped changing.
"""

import difflib
import os
import re
import struct
import sys
import time
import unittest
import zlib
from pathlib import Path

from harness import GENERIC_BANK, REPO, BenchRun, press_key, scaled, wait_for

sys.path.insert(0, str(REPO / "tests" / "bench"))
from test_assets import decode_png  # noqa: E402

GOLDEN = Path(__file__).resolve().parent / "golden"
ARTIFACTS = REPO / "tests" / "artifacts"
UPDATE = os.environ.get("BIXZAL_UPDATE_GOLDEN") == "1"
REBUILD = "BIXZAL_UPDATE_GOLDEN=1 python3 -m unittest -v test_golden (in tests/e2e)"

W, H = 800, 480
IDLE_POLLS = ("ST;", "FM;")
# The simulator's heat model frozen: temperatures (and so the status answers) stay constant.
STILL = {"thermal_speed": 0.0}


# ---------------------------------------------------------------- golden files

def compare_text(test, name, actual):
    path = GOLDEN / name
    if UPDATE:
        GOLDEN.mkdir(exist_ok=True)
        path.write_text(actual)
        print(f"\n  golden rewritten: {path.relative_to(REPO)}", file=sys.stderr)
        return
    if not path.is_file():
        test.fail(f"golden file {path.relative_to(REPO)} is missing; create it with {REBUILD} and review it.\n"
                  f"The capture was:\n{actual}")
    expected = path.read_text()
    if actual != expected:
        diff = "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                            f"golden/{name}", "actual"))
        test.fail(f"capture differs from golden/{name}:\n{diff}\n"
                  f"If the change is intended, rebuild with {REBUILD}.")


def encode_png(width, height, rgba):
    """8-bit RGBA PNG without row filters (which keeps the Python decoder fast)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    stride = width * 4
    rows = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def screen_rgba(fb):
    """RGBA bytes of a framebuffer image (blue, green, red, 0 per pixel)."""
    if len(fb) != W * H * 4:
        raise AssertionError(f"framebuffer holds {len(fb)} bytes, not {W * H * 4}")
    out = bytearray(len(fb))
    out[0::4], out[1::4], out[2::4] = fb[2::4], fb[1::4], fb[0::4]
    out[3::4] = b"\xff" * (W * H)
    return bytes(out)


def masked(rgba, boxes):
    """The screen with each (x0, y0, x1, y1) box, ends excluded, painted black: for what a screen
    shows that changes by itself (the clock)."""
    out = bytearray(rgba)
    for x0, y0, x1, y1 in boxes:
        for y in range(y0, y1):
            out[(y * W + x0) * 4:(y * W + x1) * 4] = b"\0\0\0\xff" * (x1 - x0)
    return bytes(out)


def compare_screen(test, name, rgba):
    """Pixel-for-pixel comparison with golden/<name>.png."""
    path = GOLDEN / f"{name}.png"
    if UPDATE:
        GOLDEN.mkdir(exist_ok=True)
        path.write_bytes(encode_png(W, H, rgba))
        print(f"\n  golden rewritten: {path.relative_to(REPO)}", file=sys.stderr)
        return
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    actual_path = ARTIFACTS / f"golden-{name}.png"
    if not path.is_file():
        actual_path.write_bytes(encode_png(W, H, rgba))
        test.fail(f"golden picture {path.relative_to(REPO)} is missing; create it with {REBUILD} and "
                  f"look at it. The screen as captured: {actual_path.relative_to(REPO)}")
    width, height, depth, colour, expected = decode_png(path.read_bytes())
    test.assertEqual((width, height, depth, colour), (W, H, 8, 6), f"golden/{name}.png is not an 800x480 RGBA PNG")
    if expected == rgba:
        return
    diffs = [((o // 4) % W, (o // 4) // W, tuple(expected[o:o + 3]), tuple(rgba[o:o + 3]))
             for o in range(0, W * H * 4, 4) if expected[o:o + 3] != rgba[o:o + 3]]
    actual_path.write_bytes(encode_png(W, H, rgba))
    xs, ys = [d[0] for d in diffs], [d[1] for d in diffs]
    first = "\n".join(f"  ({x}, {y}): golden {e}, actual {a}" for x, y, e, a in diffs[:8])
    test.fail(f"screen differs from golden/{name}.png in {len(diffs)} pixels within x {min(xs)}..{max(xs)}, "
              f"y {min(ys)}..{max(ys)}; first ones:\n{first}\n"
              f"actual screen: {actual_path.relative_to(REPO)}. If the change is intended, rebuild with {REBUILD}.")


# ---------------------------------------------------------------- traffic

def capture_frames(run, last, more=0, timeout=30):
    """The frames from the first one to the first frame for which last(frame) holds, and the
    `more` frames after it."""
    end = run.amp.wait_frame(last, timeout)
    if end is None:
        raise AssertionError(f"the awaited frame did not come within {timeout} s; frames so far:\n"
                             + render_frames(run.frames(0)))
    if not wait_for(lambda: len(run.frames(end["seq"] + 1)) >= more, 20):
        raise AssertionError(f"fewer than {more} frames followed; frames so far:\n" + render_frames(run.frames(0)))
    return [f for f in run.frames(0) if f["seq"] <= end["seq"] + more]


def exchanges(frames):
    """Frames grouped as a frame of the program and the answers that followed it."""
    out = []
    for f in frames:
        if f["dir"] == "rx" or not out:
            out.append([f])
        else:
            out[-1].append(f)
    return out


def is_idle(ex):
    """A status or frequency poll answered once, with nothing injected."""
    return (len(ex) == 2 and ex[0]["dir"] == "rx" and ex[0]["body"] in IDLE_POLLS and ex[1]["dir"] == "tx"
            and "note" not in ex[0] and "note" not in ex[1])


def frame_line(f):
    arrow = "->" if f["dir"] == "rx" else "<-"
    note = f"  [{f['note']}]" if "note" in f else ""
    return f"{arrow} {f['text']}{note}"


def render_frames(frames):
    """One line per frame ("->" from the program, "<-" the amplifier's answer, simulator notes in
    brackets). In a run of idle polls each different exchange is kept once, in the order first
    seen, and one line says that they repeat, so the number of polls (which depends on timing)
    does not show."""
    lines = []
    run, seen, dropped = [], set(), False

    def close_run():
        nonlocal run, seen, dropped
        for ex in run:
            lines.extend(frame_line(f) for f in ex)
        if dropped:
            lines.append("   ... (these idle polls repeat)")
        run, seen, dropped = [], set(), False

    for ex in exchanges(frames):
        if is_idle(ex):
            key = (ex[0]["text"], ex[1]["text"])
            if key in seen:
                dropped = True
            else:
                seen.add(key)
                run.append(ex)
        else:
            close_run()
            lines.extend(frame_line(f) for f in ex)
    close_run()
    return "\n".join(lines) + "\n"


STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? ")


def log_lines(run, pattern):
    """The program's log lines that match pattern, without time stamps and with the bench root
    written as ROOT."""
    root = str(run.root)
    out = []
    for line in run.log().splitlines():
        if re.search(pattern, line):
            out.append(STAMP.sub("", line).replace(root, "ROOT").rstrip())
    return "\n".join(out) + "\n"


def answered(body):
    """Predicate of the amplifier's (well-formed) answer to a command starting with body."""
    return lambda f: f["dir"] == "tx" and "note" not in f and f["body"].startswith(body)


# Log lines about link faults: retries and give-ups, CRC mismatches, read errors, overlong frames,
# refused or unknown answers and the error list.
LINK_FAULT_LINES = r"RETRAY|CHK ERROR|ERROR COUNTER LINEAR|timeout|CMD Errato|cmd non riconosciuto|Add: N:"

TRAFFIC_HEADER = ("# Amplifier link as the simulator saw it: '->' frames of the program, '<-' the answers,\n"
                  "# simulator notes in [brackets]; runs of idle polls collapsed.\n")


class StartupTraffic(unittest.TestCase):
    def test_setup_sequence_then_idle_polling(self):
        with BenchRun(**STILL) as run:
            # The set-up ends with the multiplier command and the bank's interface-mode command;
            # then idle exchanges, long before the refresh loop starts queuing commands of its own.
            frames = capture_frames(run, answered("CM"), more=8)
        compare_text(self, "startup_traffic.txt", TRAFFIC_HEADER + render_frames(frames))


class LinkFaultTraffic(unittest.TestCase):
    def fault_at_start(self, fault, count):
        """Frames and fault log lines of a start with the fault injected before the first frame, up
        to the answer of the first set-up command after it."""
        with BenchRun(start_program=False, **STILL) as run:
            run.amp.inject(fault, count)
            run.start_program()
            frames = capture_frames(run, answered("VSM"), timeout=40)
            log = log_lines(run, LINK_FAULT_LINES)
        return TRAFFIC_HEADER + render_frames(frames) + "# Log lines of the program about it:\n" + log

    def test_unanswered_status_poll_is_sent_four_times_then_given_up(self):
        compare_text(self, "fault_silence_traffic.txt", self.fault_at_start("silence", 4))

    def test_corrupted_answers_are_dropped_and_polled_again(self):
        compare_text(self, "fault_bad_crc_traffic.txt", self.fault_at_start("bad_crc", 2))


# ---------------------------------------------------------------- screens

def stable_screen(fb_path, timeout=20, reads=4, gap=0.1):
    """The framebuffer once it has read the same `reads` times in a row, `gap` seconds apart (over
    several refresh passes, and never a picture torn by a copy in progress)."""
    deadline = time.monotonic() + scaled(timeout)
    last, same = None, 0
    while time.monotonic() < deadline:
        data = fb_path.read_bytes()
        same = same + 1 if data == last else 1
        last = data
        if same >= reads:
            return data
        time.sleep(gap)
    raise AssertionError(f"the screen did not stop changing within {timeout} s")


# A matched antenna, so the power goes out without reflection, and a drive that puts the forward
# needle near the middle of the 60 W scale.
MATCHED = {"ant_r": 50.0, "ant_x": 0.0}
DRIVE_W = 3.0


# The LAN status command's answer: a version line, then a status text that means no connection.
NO_LAN = {"run/my_tarq.txt": "01.053  01.000\nNo LAN (bench)\n"}
STILL_FILES = {**NO_LAN, **GENERIC_BANK}


class Screens(unittest.TestCase):
    """One start of the program; the three screens are taken in setUpClass and compared one per
    test. Nothing on them varies from run to run: the bench's LAN status reports no connection,
    so the status line shows that text and no clock, and the whole screen is compared, with no
    region masked."""

    @classmethod
    def setUpClass(cls):
        cls.shots = {}
        with BenchRun(files=STILL_FILES, **STILL, **MATCHED) as run:
            fb = run.root / "dev" / "fb0"
            # The countdown logs its text just after showing it and then waits a second.
            if not run.wait_log("Time Loading ...10..", 30):
                raise AssertionError("no countdown in the log:\n" + run.log()[-3000:])
            shot = stable_screen(fb, reads=3)
            if "Time Loading ... 9.." in run.log():
                raise AssertionError("the countdown moved on before its first picture was read")
            cls.shots["start"] = shot

            if not run.wait_log("Timer thread started", 40):
                raise AssertionError("the refresh loop did not start:\n" + run.log()[-3000:])
            cls.shots["rest"] = stable_screen(fb)

            mark = run.amp.mark()
            run.amp.set(tx=True, drive_w=DRIVE_W)
            # A status answer with forward power, then the program's next frame: by then it has
            # decoded the answer, and the screen settles on the following passes.
            powered = run.amp.wait_frame(lambda f: answered("ST")(f) and f["body"][8:12] != "0000", 10, mark)
            if powered is None or run.amp.wait_frame(lambda f: f["dir"] == "rx", 10, powered["seq"] + 1) is None:
                raise AssertionError("no status answer with forward power reached the program")
            cls.fwd_w = run.amp.state()["fwd_w"]
            if not wait_for(lambda: fb.read_bytes() != cls.shots["rest"], 10):
                raise AssertionError(f"the screen did not change with {cls.fwd_w} W forward power")
            cls.shots["power"] = stable_screen(fb)

    def test_start_picture_with_first_countdown_text(self):
        compare_screen(self, "screen_start", screen_rgba(self.shots["start"]))

    def test_meters_at_rest_after_startup(self):
        compare_screen(self, "screen_meters_rest", screen_rgba(self.shots["rest"]))

    def test_meters_with_forward_power(self):
        compare_screen(self, "screen_meters_power", screen_rgba(self.shots["power"]))


class Pages(unittest.TestCase):
    """The menu list, its editor, the status page and the band table of the utility page, reached
    with the keys in one start. The status page's clock is masked."""

    @classmethod
    def setUpClass(cls):
        cls.shots = {}
        with BenchRun(files=STILL_FILES, settings={"SaveScreenIdx": "0", "BTN_longpress_Time": "5"}, **STILL,
                      **MATCHED) as run:
            fb = run.root / "dev" / "fb0"
            if not run.wait_log("Timer thread started", 40):
                raise AssertionError("the refresh loop did not start:\n" + run.log()[-3000:])
            stable_screen(fb)
            press_key(run.root, 5)  # the menu list
            cls.shots["menu"] = stable_screen(fb)
            press_key(run.root, 6)  # the editor of its first entry
            cls.shots["editor"] = stable_screen(fb)
            press_key(run.root, 6)  # ENTER leaves the editor (saving the value it kept)
            press_key(run.root, 1)  # back to the main screen
            stable_screen(fb)
            press_key(run.root, 6, 1.2)  # a long VIEW: the status page
            cls.shots["status"] = masked(screen_rgba(stable_screen(fb)), [(320, 370, 800, 410)])
            press_key(run.root, 1)
            stable_screen(fb)
            press_key(run.root, 1, 1.2)  # a long key 1: the utility page with the band table
            cls.shots["bands"] = stable_screen(fb)

    def test_menu_list(self):
        compare_screen(self, "screen_menu_list", screen_rgba(self.shots["menu"]))

    def test_menu_editor(self):
        compare_screen(self, "screen_menu_editor", screen_rgba(self.shots["editor"]))

    def test_status_page(self):
        compare_screen(self, "screen_status_page", self.shots["status"])

    def test_band_table(self):
        compare_screen(self, "screen_band_table", screen_rgba(self.shots["bands"]))


if __name__ == "__main__":
    unittest.main()

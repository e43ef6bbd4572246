"""The background pictures in assets/: up to date with their tool, loadable by the program,
meter scales where the needles point, and plain where the program draws its own content.

The needle law and the SWR table are restated here on purpose, from the program's side, so a
fault in the tool's copy of them shows up as misplaced ticks.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

REPO = Path(os.environ.get("BIXZAL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
ASSETS = REPO / "assets"
TOOL = REPO / "tools" / "mkassets.py"
NAMES = ["start", "start120", "statusB", "status", "img1", "img1b", "img3", "img3b", "m5a"]
METER_PICTURES = ["img1", "img1b", "img3", "img3b"]
WORK_PICTURES = METER_PICTURES + ["m5a"]
REGENERATE = "regenerate with tools/mkassets.py and commit assets/"

FWD_PIVOT, AUX_PIVOT = (210, 260), (590, 260)
CONV_SWR = [(1.0, 0), (1.5, 11), (2, 20), (3, 30), (4, 36), (5, 40), (6, 43), (7, 45),
            (8, 47), (9, 48), (10, 50), (100, 60)]


def needle_end(pivot, value, full_scale):
    """The end pixel of the program's needle for a value."""
    theta = (0.24 - value * 0.48 / full_scale) * 3.141692653
    x = pivot[0] - 200 * math.sin(theta) + 15 * math.cos(theta + 1.5708463265)
    y = pivot[1] - 200 * math.cos(theta) + 15 * math.sin(theta + 1.5708463265)
    return int(x), int(y)


def swr_position(s):
    for (s0, p0), (s1, p1) in zip(CONV_SWR, CONV_SWR[1:]):
        if s < s1:
            return p0 + (p1 - p0) * (s - s0) / (s1 - s0)
    return 60.0


def decode_png(data):
    """(width, height, bit depth, colour type, RGBA bytes) of a non-interlaced 8-bit RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        return width, height, depth, colour, None
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + (left + prev[i]) // 2) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        elif kind != 0:
            raise ValueError(f"row {y}: filter type {kind}")
        out += line
        prev = line
    return width, height, depth, colour, bytes(out)


class Picture:
    def __init__(self, name):
        path = ASSETS / (name + ".png")
        if not path.is_file():
            raise AssertionError(f"assets/{name}.png is missing: {REGENERATE}")
        self.width, self.height, self.depth, self.colour, self.rgba = decode_png(path.read_bytes())
        self.size = path.stat().st_size

    def rgb(self, x, y):
        o = (y * self.width + x) * 4
        return tuple(self.rgba[o:o + 3])

    def luma(self, x, y):
        r, g, b = self.rgb(x, y)
        return 0.299 * r + 0.587 * g + 0.114 * b

    def ink_offset(self, pivot, direction, r0, r1, half_width):
        """Dark-weighted mean offset across the line pivot + t * direction, over pixels whose
        centres lie between radii r0 and r1 and within half_width of it; (offset, ink)."""
        px, py = pivot[0] + 0.5, pivot[1] + 0.5
        ux, uy = direction
        xs = [px + r * ux + s * -uy for r in (r0, r1) for s in (-half_width, half_width)]
        ys = [py + r * uy + s * ux for r in (r0, r1) for s in (-half_width, half_width)]
        ink = moment = 0.0
        for y in range(int(min(ys)) - 1, int(max(ys)) + 2):
            for x in range(int(min(xs)) - 1, int(max(xs)) + 2):
                dx, dy = x + 0.5 - px, y + 0.5 - py
                along, across = dx * ux + dy * uy, -dx * uy + dy * ux
                if r0 <= along <= r1 and abs(across) <= half_width:
                    weight = max(0.0, 150.0 - self.luma(x, y))
                    ink += weight
                    moment += weight * across
        return (moment / ink if ink else float("nan")), ink


_cache = {}


def picture(name):
    if name not in _cache:
        _cache[name] = Picture(name)
    return _cache[name]


def python_with_pillow():
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and Path(candidate).exists() and subprocess.run(
                [candidate, "-c", "import PIL"], capture_output=True).returncode == 0:
            return candidate
    raise AssertionError("no Python with Pillow found: apt-get install python3-pil")


class GeneratedPictures(unittest.TestCase):
    def test_committed_pictures_are_what_the_tool_draws(self):
        with tempfile.TemporaryDirectory() as out:
            run = subprocess.run([python_with_pillow(), str(TOOL), "--out", out],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(p.name for p in Path(out).iterdir()),
                             sorted(n + ".png" for n in NAMES))
            for name in NAMES:
                with self.subTest(name):
                    committed = ASSETS / (name + ".png")
                    self.assertTrue(committed.is_file(), f"assets/{name}.png is missing: {REGENERATE}")
                    self.assertTrue(committed.read_bytes() == (Path(out) / (name + ".png")).read_bytes(),
                                    f"assets/{name}.png is stale: {REGENERATE}")

    def test_pictures_are_full_screen_rgba_the_program_accepts(self):
        for name in NAMES:
            with self.subTest(name):
                pic = picture(name)
                self.assertEqual((pic.width, pic.height, pic.depth, pic.colour), (800, 480, 8, 6))
                self.assertEqual(set(pic.rgba[3::4]), {255}, "alpha is ignored on screen; keep it opaque")
                self.assertLess(pic.size, 200_000)


# (picture, pivot, full scale, positions on that scale that carry a major tick and a label)
LABELLED = [
    ("img1", FWD_PIVOT, 60, [0, 10, 20, 30, 40, 50, 60]),
    ("img1", AUX_PIVOT, 60, [0, 10, 20, 30, 40, 50, 60]),
    ("img1b", FWD_PIVOT, 120, [0, 20, 40, 60, 80, 100, 120]),
    ("img1b", AUX_PIVOT, 60, [0, 30, 60]),
    ("img3", FWD_PIVOT, 60, [0, 30, 60]),
    ("img3", AUX_PIVOT, 60, [swr_position(s) for s in (1, 1.5, 2, 3, 5, 10, 100)]),
    ("img3b", FWD_PIVOT, 120, [0, 60, 120]),
    ("img3b", AUX_PIVOT, 60, [swr_position(s) for s in (1, 1.5, 2, 3, 5, 10, 100)]),
]
# Unlabelled half-way ticks, shorter than the major ones.
MID_TICKS = [
    ("img1", FWD_PIVOT, 60, [5, 25, 55]),
    ("img1b", FWD_PIVOT, 120, [10, 70, 110]),
    ("img1", AUX_PIVOT, 60, [15, 45]),
    ("img3", AUX_PIVOT, 60, [swr_position(2.5), swr_position(4)]),
]


def direction(pivot, position, full_scale):
    ex, ey = needle_end(pivot, position, full_scale)
    length = math.hypot(ex - pivot[0], ey - pivot[1])
    return (ex - pivot[0]) / length, (ey - pivot[1]) / length


class MeterScales(unittest.TestCase):
    """Ticks and labels must sit on the line the program draws for their value."""

    def assert_on_needle(self, cases, r0, r1, half_width, tolerance, what):
        for name, pivot, full_scale, positions in cases:
            pic = picture(name)
            for pos in positions:
                with self.subTest(picture=name, pivot=pivot, position=round(pos, 2), mark=what):
                    offset, ink = pic.ink_offset(pivot, direction(pivot, pos, full_scale),
                                                 r0, r1, half_width)
                    self.assertGreater(ink, 200, f"no {what} on the needle line")
                    self.assertLessEqual(abs(offset), tolerance,
                                         f"{what} is {offset:+.2f} px off the needle line")

    def test_major_ticks_lie_on_the_needle_line(self):
        # Beyond the reach of the shorter ticks, so only the major tick is in the window.
        self.assert_on_needle(LABELLED, 184.0, 189.0, 8.0, 0.6, "major tick")

    def test_labels_are_centred_on_the_needle_line(self):
        self.assert_on_needle(LABELLED, 201.0, 226.0, 22.0, 2.5, "label")

    def test_mid_ticks_lie_on_the_needle_line(self):
        self.assert_on_needle(MID_TICKS, 179.5, 182.5, 8.0, 0.6, "mid tick")

    def test_scale_ends_where_the_needle_stops(self):
        # Past full scale the needle stays at full scale, so nothing may be marked beyond it.
        for name, pivot, full_scale, _ in LABELLED:
            with self.subTest(picture=name, pivot=pivot):
                beyond = direction(pivot, full_scale * 1.06, full_scale)
                _, ink = picture(name).ink_offset(pivot, beyond, 174.0, 189.0, 3.0)
                self.assertLess(ink, 50)


# Areas where the program writes: (pictures, (x0, y0, x1, y1) inclusive, what goes there,
# "light" for black text, "dark" for white or coloured text).
FREE_AREAS = [
    (WORK_PICTURES + ["statusB", "status"], (0, 2, 799, 22), "status line and device name", "dark"),
    (WORK_PICTURES, (0, 334, 799, 414), "message line, port error, power-off text", "dark"),
    (WORK_PICTURES, (2, 280, 109, 301), "first status bar, interface box", "dark"),
    (WORK_PICTURES, (406, 309, 798, 330), "second status bar, voltage box", "dark"),
    (METER_PICTURES, (150, 140, 262, 184), "forward label and reading", "light"),
    (METER_PICTURES, (530, 140, 650, 184), "second meter label and reading", "light"),
    (METER_PICTURES, (336, 33, 494, 59), "frequency read-out in black", "light"),
    (["m5a"], (336, 30, 494, 57), "frequency read-out in orange", "dark"),
    (["m5a"], (30, 30, 67, 250), "dBm label and level labels", "dark"),
    (["m5a"], (70, 60, 758, 245), "grid, trace, waterfall and kHz labels", "dark"),
    (["start", "start120"], (0, 364, 799, 414), "countdown and closing message", "dark"),
    (["start", "start120"], (20, 2, 200, 22), "device name of the screen saver", "dark"),
    (["status"], (320, 380, 560, 405), "date", "dark"),
    (["statusB"], (0, 70, 799, 410), "tables and messages", "dark"),
    (["statusB"], (90, 28, 710, 58), "page title", "dark"),
]


class FreeAreas(unittest.TestCase):
    def test_program_text_areas_are_plain(self):
        for names, (x0, y0, x1, y1), what, tone in FREE_AREAS:
            for name in names:
                with self.subTest(picture=name, area=what):
                    pic = picture(name)
                    colours = {pic.rgb(x, y) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)}
                    spread = max(max(c[i] for c in colours) - min(c[i] for c in colours)
                                 for i in range(3))
                    self.assertLessEqual(spread, 3, f"{what}: the area is not plain")
                    luma = [0.299 * r + 0.587 * g + 0.114 * b for r, g, b in colours]
                    if tone == "light":
                        self.assertGreater(min(luma), 180, f"{what}: black text needs light")
                    else:
                        self.assertLess(max(luma), 50, f"{what}: light text needs dark")

    def test_status_page_stripes_follow_its_lines(self):
        # Twelve lines at baselines 110 to 352; each must sit on one unbroken stripe.
        pic = picture("status")
        for baseline in range(110, 353, 22):
            with self.subTest(baseline=baseline):
                colours = {pic.rgb(x, y) for y in range(baseline - 16, baseline + 4)
                           for x in range(180, 796)}
                self.assertEqual(len(colours), 1)

    def test_spectrum_well_ends_at_the_grid_bounds(self):
        # Grid from x 70 to 758 and from row 60; the lowest layout reaches row 245.
        pic = picture("m5a")
        well = pic.rgb(400, 150)
        for inside, outside in [((70, 150), (69, 150)), ((758, 150), (759, 150)),
                                ((400, 60), (400, 59)), ((400, 245), (400, 246))]:
            with self.subTest(inside=inside):
                self.assertEqual(pic.rgb(*inside), well)
                self.assertNotEqual(pic.rgb(*outside), well)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Draws the background pictures of the display into assets/ (or --out DIR).

Every picture is 800 x 480, 8-bit RGBA, fully opaque, written with fixed PNG settings and no
ancillary chunks, so the same inputs give the same bytes on every run. The program loads them
by name from its working directory and draws its live content over them; each picture leaves
the places where that content goes plain, and puts light behind the few texts the program
draws in black.

    start     start-up, closing and screen-saver picture of the 60 W amplifier: the name, the
              power class, and a plain band where the countdown and the closing message go
    start120  the same for the 120 W amplifier
    img1      meter screen of views 1 and 3, 60 W amplifier: forward power 0-60 W on the left,
              0-60 W on the right (reflected power in view 1, input power in view 3)
    img1b     img1 with the forward scale 0-120 W (120 W amplifier)
    img3      meter screen of view 2, 60 W amplifier: forward power 0-60 W, SWR on the right
    img3b     img3 with the forward scale 0-120 W
    m5a       spectrum screens (views 4 and 5): a dark panel whose well frames the grid, the
              waterfall and their scale labels
    status    the status page: a title and a striped sheet under the twelve lines of values
    statusB   the table pages (band table, bank copy and reset, filters, spectrum settings)

The meter scales are drawn where the needles point: every tick and label sits on the line the
program draws for that value, from the pivot to the needle end the angle law gives, end point
truncated to whole pixels as the program does.

Needs Pillow (Debian: python3-pil) and the DejaVu fonts (fonts-dejavu-core).
Usage: tools/mkassets.py [--out DIR] [NAME ...]
"""

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

W, H = 800, 480
SS = 4  # drawing is done at four times the size and box-filtered down, for clean edges

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"
SANS = FONT_DIR + "DejaVuSans.ttf"
SANS_BOLD = FONT_DIR + "DejaVuSans-Bold.ttf"
SANS_COND_BOLD = FONT_DIR + "DejaVuSansCondensed-Bold.ttf"

# One palette for every picture.
BG = (14, 17, 22)
TOP_STRIP = (9, 11, 15)
HAIRLINE = (38, 44, 54)
SHEET = (20, 24, 31)
SHEET_ALT = (25, 30, 38)
SHEET_EDGE = (46, 53, 64)
WELL = (5, 7, 10)
CHIP_1 = (26, 31, 40)
CHIP_2 = (21, 25, 32)
ACCENT = (250, 150, 0)  # the program's caption colour
TEXT_DIM = (128, 138, 152)
TEXT_BRIGHT = (236, 239, 243)
FACE = (238, 234, 223)
FACE_EDGE = (196, 190, 176)
WINDOW = (222, 227, 214)
WINDOW_EDGE = (168, 170, 158)
INK = (34, 34, 38)
INK_SOFT = (120, 114, 104)
BAND_NEUTRAL = (212, 205, 189)
BAND_AMBER = (226, 152, 40)
BAND_RED = (196, 52, 40)
HUB = (52, 52, 58)
KEY_FILL = (40, 40, 40)  # the key bar as the program paints it
KEY_FRAME = (120, 120, 120)

# Needle geometry of the refresh loop.
PI_METER = 3.141692653  # the meter's own constant, not pi
QUARTER_TURN = 1.5708463265
NEEDLE_LEN = 200
NEEDLE_OFFSET = 15
FWD_PIVOT = (210, 260)
AUX_PIVOT = (590, 260)

# SWR scale: (SWR, meter position on a 0-60 scale), interpolated linearly in between.
CONV_SWR = [(1.0, 0), (1.5, 11), (2, 20), (3, 30), (4, 36), (5, 40), (6, 43), (7, 45),
            (8, 47), (9, 48), (10, 50), (100, 60)]

# Radii along the needle line, in pixels from the pivot.
R_BAND_IN, R_ARC = 165.5, 172.0
R_MINOR, R_MID, R_MAJOR = 178.0, 183.0, 190.0
R_LABEL = 213.0


def needle_angle(value, full_scale):
    """Angle of the needle for a value on a meter of the given full scale."""
    return (0.24 - value * 0.48 / full_scale) * PI_METER


def needle_end(pivot, theta):
    """End pixel of a needle, truncated toward zero like the program's integer conversion."""
    cx, cy = pivot
    x = cx - NEEDLE_LEN * math.sin(theta) + NEEDLE_OFFSET * math.cos(theta + QUARTER_TURN)
    y = cy - NEEDLE_LEN * math.cos(theta) + NEEDLE_OFFSET * math.sin(theta + QUARTER_TURN)
    return int(x), int(y)


def needle_direction(pivot, value, full_scale):
    """Unit vector from the pivot pixel to the needle's end pixel (pixel centres)."""
    ex, ey = needle_end(pivot, needle_angle(value, full_scale))
    dx, dy = ex - pivot[0], ey - pivot[1]
    length = math.hypot(dx, dy)
    return dx / length, dy / length


def swr_position(swr):
    """Meter position (0-60) of an SWR value."""
    if swr < CONV_SWR[0][0]:
        return 0.0
    for (s0, p0), (s1, p1) in zip(CONV_SWR, CONV_SWR[1:]):
        if swr < s1:
            return p0 + (p1 - p0) * (swr - s0) / (s1 - s0)
    return float(CONV_SWR[-1][1])


class Canvas:
    """A picture being drawn at SS times the screen size, addressed in screen pixels."""

    def __init__(self, colour=BG):
        self.img = Image.new("RGB", (W * SS, H * SS), colour)
        self.draw = ImageDraw.Draw(self.img)
        self._fonts = {}

    def font(self, path, size):
        key = (path, size)
        if key not in self._fonts:
            self._fonts[key] = ImageFont.truetype(path, round(size * SS))
        return self._fonts[key]

    def fill(self, x0, y0, x1, y1, colour):
        """Fills the pixels x0..x1, y0..y1 (inclusive), exactly on pixel edges."""
        self.draw.rectangle((x0 * SS, y0 * SS, (x1 + 1) * SS - 1, (y1 + 1) * SS - 1), colour)

    def round_box(self, x0, y0, x1, y1, radius, colour, edge=None):
        """Rounded box over the pixels x0..x1, y0..y1, with a one-pixel edge if asked."""
        box = (x0 * SS, y0 * SS, (x1 + 1) * SS - 1, (y1 + 1) * SS - 1)
        if edge is None:
            self.draw.rounded_rectangle(box, radius * SS, fill=colour)
        else:
            self.draw.rounded_rectangle(box, radius * SS, fill=colour, outline=edge, width=SS)

    def polygon(self, points, colour):
        self.draw.polygon([(x * SS, y * SS) for x, y in points], fill=colour)

    def disc(self, x, y, r, colour):
        self.draw.ellipse(((x - r) * SS, (y - r) * SS, (x + r) * SS, (y + r) * SS), fill=colour)

    def segment(self, p0, p1, width, colour):
        """A straight stroke of the given width, centred on the line p0-p1."""
        dx, dy = p1[0] - p0[0], p1[1] - p0[1]
        length = math.hypot(dx, dy)
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        self.polygon([(p0[0] + nx, p0[1] + ny), (p1[0] + nx, p1[1] + ny),
                      (p1[0] - nx, p1[1] - ny), (p0[0] - nx, p0[1] - ny)], colour)

    def text(self, x, y, s, path, size, colour, anchor="ls", spacing=0.0):
        """Text with its pen at (x, y), y the baseline; spacing adds pixels between letters."""
        font = self.font(path, size)
        if not spacing:
            self.draw.text((x * SS, y * SS), s, font=font, fill=colour, anchor=anchor)
            return
        total = sum(font.getlength(c) for c in s) / SS + spacing * (len(s) - 1)
        if anchor[0] == "m":
            x -= total / 2
        elif anchor[0] == "r":
            x -= total
        for c in s:
            self.draw.text((x * SS, y * SS), c, font=font, fill=colour, anchor="l" + anchor[1])
            x += font.getlength(c) / SS + spacing

    def text_centred(self, x, y, s, path, size, colour):
        """Text whose inked box is centred on (x, y)."""
        font = self.font(path, size)
        left, top, right, bottom = self.draw.textbbox((0, 0), s, font=font, anchor="ls")
        px = x * SS - (left + right) / 2
        py = y * SS - (top + bottom) / 2
        self.draw.text((px, py), s, font=font, fill=colour, anchor="ls")

    def image(self):
        """The finished picture at screen size, as opaque RGBA."""
        return self.img.reduce(SS).convert("RGBA")


# Parts shared by the pictures.

def top_strip(c):
    """Dark strip behind the program's status line (baseline 17) and the device name."""
    c.fill(0, 0, W - 1, 23, TOP_STRIP)
    c.fill(0, 24, W - 1, 24, HAIRLINE)


def key_bar(c):
    """The six key boxes exactly where the program paints them, so the gaps stay dark."""
    boxes = [(0, 130), (133, 263), (266, 396), (399, 529), (532, 662), (665, 799)]
    c.fill(0, 416, W - 1, H - 1, BG)
    for x0, frame_x in boxes:
        c.fill(x0, 420, frame_x - 1, H - 1, KEY_FILL)
        c.fill(frame_x, 420, frame_x, H - 1, KEY_FRAME)
        c.fill(x0 + 1, 420, frame_x, 420, KEY_FRAME)


def status_chips(c):
    """Tinted insides of the boxes the program outlines for its two status bars."""
    bar1 = [(1, 110), (115, 260), (265, 400), (405, 520), (525, 600), (605, 710), (715, 799)]
    bar2 = [(1, 400), (405, 799)]
    for x0, x1 in bar1:
        c.fill(x0 + 1, 279, x1 - 1, 302, CHIP_1)
    for x0, x1 in bar2:
        c.fill(x0 + 1, 308, x1 - 1, 331, CHIP_2)


def work_frame(c):
    """What every work screen shares: status line, status bars, message area, key bar."""
    top_strip(c)
    status_chips(c)
    key_bar(c)


# Meter faces.

def ring_sector(c, pivot, r_in, r_out, d0, d1, colour):
    """Ring between two radii, from needle direction d0 to d1 (unit vectors)."""
    a0 = math.atan2(d0[1], d0[0])
    a1 = math.atan2(d1[1], d1[0])
    steps = max(2, int(abs(a1 - a0) * r_out / 2))
    px, py = pivot[0] + 0.5, pivot[1] + 0.5
    outer, inner = [], []
    for i in range(steps + 1):
        a = a0 + (a1 - a0) * i / steps
        outer.append((px + r_out * math.cos(a), py + r_out * math.sin(a)))
        inner.append((px + r_in * math.cos(a), py + r_in * math.sin(a)))
    c.polygon(outer + inner[::-1], colour)


def meter(c, pivot, full_scale, ticks, bands, unit):
    """One meter face: coloured band, arc, ticks and labels along the needle lines.

    ticks: (position, kind, label) with kind "major", "mid" or "minor"; bands: (from, to,
    colour) in positions of the 0..full_scale scale.
    """
    px, py = pivot[0] + 0.5, pivot[1] + 0.5  # the needle runs between pixel centres

    def direction(pos):
        return needle_direction(pivot, pos, full_scale)

    def at(d, r):
        return px + r * d[0], py + r * d[1]

    for lo, hi, colour in bands:
        ring_sector(c, pivot, R_BAND_IN, R_ARC - 1.0, direction(lo), direction(hi), colour)
    ring_sector(c, pivot, R_ARC - 0.7, R_ARC + 0.7, direction(0), direction(full_scale), INK)
    reach = {"major": (R_MAJOR, 2.2), "mid": (R_MID, 1.6), "minor": (R_MINOR, 1.1)}
    for pos, kind, label in ticks:
        d = direction(pos)
        r_end, width = reach[kind]
        c.segment(at(d, R_ARC), at(d, r_end), width, INK)
        if label:
            lx, ly = at(d, R_LABEL)
            # The infinity sign is a small glyph; it needs a larger size to read as a label.
            c.text_centred(lx, ly, label, SANS_BOLD, 22 if label == "\u221e" else 15, INK)
    if unit:
        c.text(px, py - 138, unit, SANS, 11, INK_SOFT, anchor="ms", spacing=2.0)
    c.disc(px, py, 9, HUB)
    c.disc(px, py, 3.5, FACE_EDGE)


def power_ticks(full_scale):
    """Ticks of a power scale in watts: labels every sixth of the scale."""
    label_step = full_scale // 6
    minor_step = label_step // 10
    ticks = []
    for i in range(0, full_scale // minor_step + 1):
        watts = i * minor_step
        if watts % label_step == 0:
            ticks.append((watts, "major", str(watts)))
        elif watts % (label_step // 2) == 0:
            ticks.append((watts, "mid", None))
        else:
            ticks.append((watts, "minor", None))
    return ticks


def swr_ticks():
    """Ticks of the SWR scale at their meter positions; the end stop stands for 100 and up."""
    labels = {1.0: "1", 1.5: "1.5", 2.0: "2", 3.0: "3", 5.0: "5", 10.0: "10"}
    mids = [2.5, 4.0]
    minors = [1.1, 1.2, 1.3, 1.4, 1.6, 1.7, 1.8, 1.9, 6.0, 7.0, 8.0, 9.0]
    ticks = [(swr_position(s), "major", text) for s, text in labels.items()]
    ticks += [(swr_position(s), "mid", None) for s in mids]
    ticks += [(swr_position(s), "minor", None) for s in minors]
    ticks.append((swr_position(100), "major", "\u221e"))
    return ticks


def meter_screen(forward_scale, second):
    """Meter screen: forward meter left, the second meter (power or SWR) right."""
    c = Canvas()
    work_frame(c)
    c.round_box(4, 27, 795, 272, 12, FACE, FACE_EDGE)
    # The program writes the frequency here in black, centred near x 414, baseline 52 to 56.
    c.round_box(330, 30, 500, 63, 6, WINDOW, WINDOW_EDGE)
    meter(c, FWD_PIVOT, forward_scale, power_ticks(forward_scale),
          [(0, forward_scale, BAND_NEUTRAL)], "WATTS")
    if second == "swr":
        bands = [(0, swr_position(2), BAND_NEUTRAL), (swr_position(2), swr_position(3), BAND_AMBER),
                 (swr_position(3), 60, BAND_RED)]
        meter(c, AUX_PIVOT, 60, swr_ticks(), bands, None)
    else:
        meter(c, AUX_PIVOT, 60, power_ticks(60), [(0, 60, BAND_NEUTRAL)], "WATTS")
    c.text(400.5, 266, "BIXZAL", SANS_BOLD, 10, INK_SOFT, anchor="ms", spacing=3.0)
    return c.image()


# Spectrum screen.

def spectrum_screen():
    """Dark panel around the spectrum grid; the well is the grid's full extent in every layout.

    The grid spans x 70 to 758 in both spans; rows 60 to 230 without the waterfall, and the
    graph plus waterfall reach row 245 with it, so the well runs from row 60 to 245.
    """
    c = Canvas()
    work_frame(c)
    c.round_box(4, 27, 795, 272, 12, SHEET, SHEET_EDGE)
    c.fill(69, 59, 759, 246, SHEET_EDGE)
    c.fill(70, 60, 758, 245, WELL)
    return c.image()


# Pages.

def page_sheet(c, bottom):
    """Full-width sheet with a title strip, for the pages that replace the work picture."""
    top_strip(c)
    c.fill(0, 27, W - 1, bottom, SHEET)
    c.fill(0, 26, W - 1, 26, SHEET_EDGE)
    c.fill(0, bottom + 1, W - 1, bottom + 1, SHEET_EDGE)
    c.fill(0, 64, W - 1, 64, SHEET_EDGE)
    c.fill(0, 62, 119, 63, ACCENT)
    key_bar(c)


def status_page():
    """Status page: the program writes twelve lines (baselines 110 to 352, 22 apart), titles
    from x 5, values from x 180, and the date at (320, 400)."""
    c = Canvas()
    page_sheet(c, 366)
    c.text(5, 55, "STATUS", SANS_BOLD, 22, TEXT_BRIGHT, spacing=2.0)
    # One tinted block per group of lines that share a title.
    groups = [(110, 110), (132, 132), (154, 154), (176, 176), (198, 242), (264, 286),
              (308, 330), (352, 352)]
    for i, (first, last) in enumerate(groups):
        y0, y1 = first - 17, last + 4
        c.fill(0, y0, W - 1, y1, SHEET_ALT if i % 2 == 0 else SHEET)
    c.fill(174, 93, 174, 356, SHEET_EDGE)
    return c.image()


def table_page():
    """Table pages: the program writes a title at baseline 50 and its tables from row 80 to
    the filter message at 380 and the power-off message at 400."""
    c = Canvas()
    page_sheet(c, 412)
    return c.image()


# Start picture.

def start_screen(power_class):
    """The name, the power class and a quiet dial; rows 364 to 414 stay plain for the
    countdown ("Loading ..." at x 300) and the closing message (x 330, baseline 400)."""
    c = Canvas()
    for y in range(0, 364):  # faint vertical fall-off towards the top
        k = y / 364
        shade = tuple(round(a + (b - a) * k) for a, b in zip((8, 10, 14), BG))
        c.fill(0, y, W - 1, y, shade)
    # A dial drawn with the meters' own geometry, large and dim, behind the name.
    pivot = (400, 560)
    for i in range(61):
        a = (-0.75 + 1.5 * i / 60)
        d = (math.sin(a), -math.cos(a))
        r0 = 430
        r1 = 452 if i % 10 == 0 else (444 if i % 5 == 0 else 438)
        colour = (64, 50, 22) if i >= 50 else (40, 46, 56)
        p = (pivot[0] + 0.5, pivot[1] + 0.5)
        c.segment((p[0] + r0 * d[0], p[1] + r0 * d[1]), (p[0] + r1 * d[0], p[1] + r1 * d[1]),
                  2.0 if i % 10 == 0 else 1.2, colour)
    c.text(400, 232, "BIXZAL", SANS_BOLD, 104, TEXT_BRIGHT, anchor="ms", spacing=10.0)
    c.fill(330, 252, 469, 255, ACCENT)
    c.text(400, 292, "HF LINEAR AMPLIFIER  \u00b7  AUTOMATIC ANTENNA TUNER", SANS, 17, TEXT_DIM,
           anchor="ms", spacing=1.0)
    badge = f"{power_class} W"
    c.round_box(352, 312, 447, 344, 16, BG, ACCENT)
    c.text(400, 336, badge, SANS_COND_BOLD, 20, ACCENT, anchor="ms", spacing=1.0)
    c.fill(0, 364, W - 1, 414, BG)
    # A still spectrum along the bottom edge.
    trace = []
    for x in range(0, W + 1, 2):
        level = 3.0 + 1.5 * math.sin(x * 0.071) * math.sin(x * 0.023)
        for centre, height, width in ((180, 26, 9), (262, 12, 5), (430, 34, 12), (590, 18, 7),
                                      (650, 9, 4)):
            level += height * math.exp(-((x - centre) / width) ** 2)
        trace.append((x, 474 - level))
    c.polygon(trace + [(W, H), (0, H)], (28, 34, 44))
    return c.image()


PICTURES = {
    "start": lambda: start_screen(60),
    "start120": lambda: start_screen(120),
    "statusB": table_page,
    "status": status_page,
    "img1": lambda: meter_screen(60, "power"),
    "img1b": lambda: meter_screen(120, "power"),
    "img3": lambda: meter_screen(60, "swr"),
    "img3b": lambda: meter_screen(120, "swr"),
    "m5a": spectrum_screen,
}


def png_bytes(img):
    """PNG of an RGBA picture: IHDR, one IDAT, IEND; per row the smaller of the None and Up
    filters; zlib level 9. No time, text or gamma chunks, so the bytes depend on the pixels."""
    width, height = img.size
    raw = img.tobytes()
    stride = width * 4
    out = bytearray()
    prev = bytes(stride)
    for y in range(height):
        row = raw[y * stride:(y + 1) * stride]
        up = bytes((a - b) & 0xFF for a, b in zip(row, prev))
        if row == prev or sum(1 for b in up if b) < sum(1 for b in row if b):
            out += b"\x02" + up
        else:
            out += b"\x00" + row
        prev = row

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b""))


def main(argv):
    repo = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=repo / "assets",
                        help="folder to write the pictures into (default: assets/)")
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help="pictures to draw (default: all): " + ", ".join(PICTURES))
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in PICTURES]
    if unknown:
        parser.error("unknown picture: " + ", ".join(unknown))
    args.out.mkdir(parents=True, exist_ok=True)
    for name in args.names or PICTURES:
        (args.out / (name + ".png")).write_bytes(png_bytes(PICTURES[name]()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

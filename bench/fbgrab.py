"""Bench stand-in for the screenshot tool: writes the screen file as a PNG.

    python3 bench/fbgrab.py SCREEN_FILE OUT.png
"""

import struct
import sys
import zlib

W, H = 800, 480


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read(W * H * 4).ljust(W * H * 4, b"\0")
    rows = bytearray()
    for y in range(H):
        rows.append(0)
        line = data[y * W * 4:(y + 1) * W * 4]
        for x in range(W):
            b, g, r = line[x * 4], line[x * 4 + 1], line[x * 4 + 2]
            rows += bytes((r, g, b))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    with open(argv[2], "wb") as f:
        f.write(png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

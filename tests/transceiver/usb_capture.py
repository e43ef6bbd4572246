#!/usr/bin/env python3
"""An emulated BIX transceiver on USB for the reader's end-to-end test, written from the device's
side: a device description (sysfs attributes and descriptors) and a usbmon capture of what the
transceiver answers, in the order the reader asks: identification, the three offsets, the FIFO
requests, then bulk buffers of interleaved 32-bit I/Q holding one tone over a little noise.

    python3 usb_capture.py --out DIR               writes DIR/bix.umockdev and DIR/bix.pcap
    python3 usb_capture.py --run PROGRAM [ARGS]    writes them to a temporary folder and runs
                                                   PROGRAM under umockdev-run with the replay

PROGRAM learns what the capture holds from the environment: BIX_REPLAY_TONE_BIN (bin of the
tone in a 2048-point transform, from the middle), BIX_REPLAY_TONE_RAW (peak of the raw samples),
BIX_REPLAY_GLOBAL_OFFSET, BIX_REPLAY_SERIAL and BIX_REPLAY_BUFFERS.
"""

import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

VENDOR, PRODUCT = 0x1209, 0xB1C0  # the reader's default ids of the family and of the BIX model
BUS, ADDRESS = 1, 4
SYSFS = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
SERIAL = "BIXSIM-000123"
GLOBAL_OFFSET, LP_OFFSET, ATT_OFFSET = -18.6, 2.5, -7.25
TONE_BIN = 300  # of 2048 points, right of the middle
TONE_RAW = 1 << 22
BUFFERS = 8
BUFFER_BYTES = 32768
IN_ENDPOINT = 0x86

# usbmon event header (the memory-mapped form, 64 bytes) and pcap's link type for it.
LINKTYPE_USB_LINUX_MMAPPED = 220
XFER_CONTROL, XFER_BULK = 2, 3
EINPROGRESS = 115


def descriptors():
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, VENDOR, PRODUCT, 0x0100, 1, 2, 3, 1)
    interface = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 0xFF, 0, 0, 0)
    endpoint = struct.pack("<BBBBHB", 7, 5, IN_ENDPOINT, 2, 512, 0)
    config = struct.pack("<BBHBBBBB", 9, 2, 9 + len(interface) + len(endpoint), 1, 1, 0, 0x80, 50)
    return device + config + interface + endpoint


def device_description():
    d = descriptors().hex().upper()
    node = f"bus/usb/{BUS:03d}/{ADDRESS:03d}"
    return "\n".join([
        f"P: {SYSFS[len('/sys'):]}",
        f"N: {node}={d}",
        f"E: DEVNAME=/dev/{node}",
        "E: DEVTYPE=usb_device",
        "E: DRIVER=usb",
        f"E: PRODUCT={VENDOR:x}/{PRODUCT:x}/100",
        f"E: BUSNUM={BUS:03d}",
        f"E: DEVNUM={ADDRESS:03d}",
        "E: MAJOR=189",
        f"E: MINOR={ADDRESS - 1}",
        "E: SUBSYSTEM=usb",
        f"A: busnum={BUS}",
        f"A: devnum={ADDRESS}",
        "A: speed=480",
        "A: bConfigurationValue=1",
        "A: bNumConfigurations=1",
        "A: bNumInterfaces= 1",
        f"A: idVendor={VENDOR:04x}",
        f"A: idProduct={PRODUCT:04x}",
        "A: manufacturer=Bench",
        "A: product=BIX",
        f"A: serial={SERIAL}",
        f"H: descriptors={d}",
        "", ""])


class Capture:
    def __init__(self):
        self.packets = []
        self.next_id = 0x1000
        self.t_us = 1_000_000

    def event(self, urb_id, kind, xfer, endpoint, status, length, data=b"", setup=None):
        self.t_us += 200
        header = struct.pack(
            "<QBBBBHbbqiiII8siiII", urb_id, ord(kind), xfer, endpoint, ADDRESS, BUS,
            0 if setup is not None else ord("-"), 0 if data else ord("<"),
            self.t_us // 1_000_000, self.t_us % 1_000_000, status, length, len(data),
            setup if setup is not None else bytes(8), 0, 0, 0, 0)
        self.packets.append((self.t_us, header + data))

    def control_in(self, request, value, index, length, answer):
        urb_id = self.next_id
        self.next_id += 1
        setup = struct.pack("<BBHHH", 0xC0, request, value, index, length)
        self.event(urb_id, "S", XFER_CONTROL, 0x80, -EINPROGRESS, length, setup=setup)
        self.event(urb_id, "C", XFER_CONTROL, 0x80, 0, len(answer), answer)

    def bulk_submit(self):
        urb_id = self.next_id
        self.next_id += 1
        self.event(urb_id, "S", XFER_BULK, IN_ENDPOINT, -EINPROGRESS, BUFFER_BYTES)
        return urb_id

    def bulk_complete(self, urb_id, data):
        self.event(urb_id, "C", XFER_BULK, IN_ENDPOINT, 0, len(data), data)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, LINKTYPE_USB_LINUX_MMAPPED))
            for t_us, p in self.packets:
                f.write(struct.pack("<IIII", t_us // 1_000_000, t_us % 1_000_000, len(p), len(p)))
                f.write(p)


def iq_buffer(rng):
    """4096 complex samples: the tone at TONE_BIN of 2048 points with a random phase, noise well
    below it."""
    phase = rng.uniform(0, 2 * math.pi)
    values = []
    for i in range(BUFFER_BYTES // 8):
        ph = phase + 2 * math.pi * TONE_BIN * i / 2048
        values.append(round(TONE_RAW * math.cos(ph) + rng.gauss(0, TONE_RAW / 1000)))
        values.append(round(TONE_RAW * math.sin(ph) + rng.gauss(0, TONE_RAW / 1000)))
    return struct.pack(f"<{len(values)}i", *values)


def capture():
    c = Capture()
    c.control_in(0xFF, 0, 0, 2, bytes([3, 1]))
    c.control_in(0xA2, 0x404C, 0x0151, 2, bytes([2, 7]))
    c.control_in(0xA2, 0x4000, 0x0151, 32, SERIAL.encode().ljust(32, b"\0"))
    for value, offset in ((0x4028, GLOBAL_OFFSET), (0x402C, LP_OFFSET), (0x4030, ATT_OFFSET)):
        c.control_in(0xA2, value, 0x0151, 4, struct.pack("<f", offset))
    c.control_in(0xE1, 0, 0xE900, 1, bytes([0xE9]))
    c.control_in(0xE1, 0, 0xE800, 1, bytes([0xE8]))
    c.control_in(0xE1, 1, 0xE900, 1, bytes([0xE9]))
    # Four transfers in flight; each completion is followed by the reader's resubmission.
    slots = [c.bulk_submit() for _ in range(4)]
    rng = random.Random(14)
    for k in range(BUFFERS):
        c.bulk_complete(slots[k % 4], iq_buffer(rng))
        slots[k % 4] = c.bulk_submit()
    return c


def write_files(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "bix.umockdev").write_text(device_description(), encoding="ascii")
    capture().write(out / "bix.pcap")
    return out / "bix.umockdev", out / "bix.pcap"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out")
    ap.add_argument("--run", nargs=argparse.REMAINDER)
    a = ap.parse_args(argv)
    if a.out:
        write_files(a.out)
        return 0
    if not a.run:
        ap.error("give --out DIR or --run PROGRAM")
    runner = shutil.which("umockdev-run")
    if not runner:
        print("umockdev-run is not installed (Debian package umockdev)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        dev, pcap = write_files(tmp)
        env = dict(os.environ)
        env.update({
            "BIX_REPLAY_TONE_BIN": str(TONE_BIN), "BIX_REPLAY_TONE_RAW": str(TONE_RAW),
            "BIX_REPLAY_GLOBAL_OFFSET": repr(GLOBAL_OFFSET), "BIX_REPLAY_SERIAL": SERIAL,
            "BIX_REPLAY_BUFFERS": str(BUFFERS),
            # The emulation is a preloaded library; a sanitizer build must not insist on coming
            # first.
            "ASAN_OPTIONS": (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":"),
        })
        cmd = [runner, "-d", str(dev), "-p", f"{SYSFS}={pcap}", "--"] + a.run
        return subprocess.run(cmd, env=env, timeout=120).returncode


if __name__ == "__main__":
    sys.exit(main())

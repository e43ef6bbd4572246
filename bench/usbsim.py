"""The BIX transceiver's USB side for the bench, written from the device's side. The program's
host profile carries its USB calls over the stream socket ROOT/dev/TARQUSB (the program only
takes that way when the socket exists), one request after another:

    'C' + an 8-byte setup packet           a control IN request for wLength bytes
    'B' + IN endpoint + length (32 bits)   a bulk IN transfer

and this device answers each, in order, with a 32-bit little-endian status and that many bytes
(a negative status is a libusb error code: -9 is a stalled endpoint). It takes connections
only while the transceiver kind is "usb" (its USB side alone), or "extio" with the USB side
attached beside the EXT IO line (the simulator's --extio-usb, as the launcher's own bench has
it); otherwise it is unplugged (the connection closes).

What it answers: the device descriptor (vendor 0x1209, product 0xB1C0: the program's default
ids of the family and of the BIX model), driver version 1.0, hardware version 1.2, its serial
number, offsets of 0 dB, the FIFO requests, the stream enable (0xE9), and on endpoint 0x86 one
32768-byte buffer of interleaved 32-bit I/Q (4096 complex samples at 192 kHz around the
simulated frequency) every PACE_S seconds: the transceiver's signals over a noise floor.
"""

import math
import os
import random
import selectors
import socket
import struct

VENDOR, PRODUCT = 0x1209, 0xB1C0
SERIAL = b"BENCH-BIX-0001"
SAMPLE_RATE = 192000
POINTS = 2048  # the transform the signal levels are set for; the 4096-point one sees them too
BUFFER_BYTES = 32768
IN_ENDPOINT = 0x86
PACE_S = 0.05
NOISE_DBM = -120
STALL = -9
# Full scale is 2^31 after the program's scale factor of 10^(21.4/20) (offsets 0 dB); a tone of
# amplitude a shows at 20 log10(a * 0.7175) (the window's gain over half the points).
SCALE = 2 ** 31 / 10 ** (21.4 / 20)
WINDOW_GAIN = 0.7175
NOISE_GAIN = 2 * math.sqrt(0.2580 * 2 / POINTS)  # one bin's level of unit white noise per component


def device_descriptor():
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, VENDOR, PRODUCT, 0x0100, 1, 2, 3, 1)


def control_answer(setup):
    """The bytes (or a negative status) the transceiver gives for one control IN request."""
    rtype, req, value, index, length = struct.unpack("<BBHHH", setup)
    table = {
        (0x80, 6, 0x0100, 0): device_descriptor(),
        (0xC0, 0xFF, 0, 0): bytes([1, 0]),
        (0xC0, 0xA2, 0x404C, 0x0151): bytes([1, 2]),
        (0xC0, 0xA2, 0x4000, 0x0151): SERIAL.ljust(32, b"\0"),
        (0xC0, 0xA2, 0x4028, 0x0151): struct.pack("<f", 0.0),
        (0xC0, 0xA2, 0x402C, 0x0151): struct.pack("<f", 0.0),
        (0xC0, 0xA2, 0x4030, 0x0151): struct.pack("<f", 0.0),
        (0xC0, 0xE1, 0, 0xE900): bytes([0xE9]),
        (0xC0, 0xE1, 0, 0xE800): bytes([0xE8]),
        (0xC0, 0xE1, 1, 0xE900): bytes([0xE9]),
    }
    answer = table.get((rtype, req, value, index))
    return STALL if answer is None else answer[:length]


def iq_buffers(signals, count, rng):
    """count buffers of the signals ([offset Hz, dBm] around the centre) over the noise."""
    sigma = 10 ** (NOISE_DBM / 20) / NOISE_GAIN * SCALE
    tones = []
    for off_hz, dbm in signals:
        if abs(off_hz) < SAMPLE_RATE / 2:
            tones.append((2 * math.pi * off_hz / SAMPLE_RATE, 10 ** (dbm / 20) / WINDOW_GAIN * SCALE))
    out = []
    n = BUFFER_BYTES // 8
    for _ in range(count):
        phases = [rng.uniform(0, 2 * math.pi) for _ in tones]
        values = []
        for i in range(n):
            re = rng.gauss(0, sigma)
            im = rng.gauss(0, sigma)
            for (w, a), p in zip(tones, phases):
                re += a * math.cos(p + w * i)
                im += a * math.sin(p + w * i)
            values.append(max(-2 ** 31, min(2 ** 31 - 1, round(re))))
            values.append(max(-2 ** 31, min(2 ** 31 - 1, round(im))))
        out.append(struct.pack(f"<{len(values)}i", *values))
    return out


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.bulk = []  # wanted lengths of the bulk requests not answered yet
        self.next_bulk = 0.0


class UsbDevice:
    """The socket end of the transceiver; state is the simulator's State (kind, signals)."""

    def __init__(self, path, state, sel, record):
        self.path = path
        self.st = state
        self.sel = sel
        self.record = record
        self.rng = random.Random(1406)
        self.conns = {}
        self.cache_key = None
        self.buffers = []
        self.sent = 0
        try:
            path.unlink()
        except FileNotFoundError:
            pass
        path.parent.mkdir(parents=True, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.fspath(path))
        self.listener.listen(2)
        sel.register(self.listener, selectors.EVENT_READ, self.on_listen)

    def on_listen(self):
        sock, _ = self.listener.accept()
        if not self.st.usb_plugged():
            sock.close()
            return
        sock.settimeout(1.0)
        self.conns[sock] = Connection(sock)
        self.sel.register(sock, selectors.EVENT_READ, lambda: self.on_data(sock))

    def drop(self, sock):
        self.conns.pop(sock, None)
        try:
            self.sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    def on_data(self, sock):
        c = self.conns.get(sock)
        if c is None:
            return
        try:
            data = sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            self.drop(sock)
            return
        c.buf += data
        out = b""
        while c.buf:
            if c.buf[0] == ord("C") and len(c.buf) >= 9:
                setup, c.buf = c.buf[1:9], c.buf[9:]
                a = control_answer(setup)
                self.record("usb", setup)
                out += struct.pack("<i", a) if isinstance(a, int) else struct.pack("<i", len(a)) + a
            elif c.buf[0] == ord("B") and len(c.buf) >= 6:
                ep, want = struct.unpack("<BI", c.buf[1:6])
                c.buf = c.buf[6:]
                if ep != IN_ENDPOINT:
                    out += struct.pack("<i", STALL)
                else:
                    c.bulk.append(want)
            elif c.buf[0] not in (ord("C"), ord("B")):
                self.drop(sock)
                return
            else:
                break
        if out and not self.send(c, out):
            return

    def send(self, c, data):
        try:
            c.sock.sendall(data)
            return True
        except OSError:
            self.drop(c.sock)
            return False

    def tick(self, now):
        """Answers the oldest bulk request of each connection at the stream's pace."""
        if not self.st.usb_plugged():
            for sock in list(self.conns):
                self.drop(sock)
            return
        for c in list(self.conns.values()):
            if not c.bulk or now < c.next_bulk:
                continue
            c.next_bulk = max(now, c.next_bulk + PACE_S) if c.next_bulk else now + PACE_S
            want = c.bulk.pop(0)
            data = self.buffer()[:want]
            self.send(c, struct.pack("<i", len(data)) + data)

    def buffer(self):
        key = tuple(tuple(s) for s in self.st.signals)
        if key != self.cache_key:
            self.cache_key = key
            self.buffers = iq_buffers(self.st.signals, 4, self.rng)
        self.sent += 1
        return self.buffers[self.sent % len(self.buffers)]

    def close(self):
        for sock in list(self.conns):
            self.drop(sock)
        try:
            self.sel.unregister(self.listener)
        except (KeyError, ValueError):
            pass
        self.listener.close()
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass

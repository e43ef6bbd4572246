#!/usr/bin/env python3
"""Simulator of the transceivers that drive the amplifier, written from the transceivers' side of
their lines. It shares no protocol code with the controller program.

    python3 bench/trxsim.py --root ROOT [--kind none|ft817|extio|usb] [--freq-hz F] [--extio-usb]

It holds three pseudo-terminals and links them into the root:

  dev/TARQ817   an FT-817-type transceiver's CAT port (binary 5-byte commands, opcode last).
                Answers: 0x03 frequency (4 bytes packed BCD in 10 Hz, most significant first)
                and mode byte; 0x01 set frequency, 0x07 set mode, 0x08/0x88 PTT on/off, 0x81
                VFO toggle, 0xBC EEPROM write and 0x00/0x80 lock: a one-byte acknowledgement;
                0xBB EEPROM read: two bytes; 0xF7 transmit status and 0xE7 receive status: one
                byte. It answers only while the kind is "ft817".
  dev/TARQSER   a BIX-family transceiver's EXT IO line: while the kind is "extio" it streams a
                parameter block every 100 ms and a 1024-bin spectrum line every 100 ms (noise
                around -120 dBm and the configured signals), and takes the amplifier's text
                requests: "RX;" ends transmitting, "TX2;" (after "TU120;") keys a carrier,
                "PT00;" resets the power setting, "TQnnnn;" sets the drive level.
  dev/ttyUSB0   the BIX transceiver's USB CAT port: answers "DT;" with "DT001;" and "FA;" with
                its frequency; "CI2;"/"CI0;" key and unkey the CW carrier, "TX;" (or "TXn;")
                keys the transmitter and "RX;" returns it to receive.
  dev/TARQUSB   (a socket) the BIX transceiver's USB side, while the kind is "usb" (its USB side
                alone, the EXT IO line silent), or "extio" started with --extio-usb (both
                lines attached, as on a station): see usbsim.py.

Every command received goes to ROOT/var/log/trxsim.log. Control socket ROOT/run/trxsim.sock, one
JSON object per line each way:

    {"op":"state"}                       -> {"ok":true,"state":{kind, freq_hz, tx, mode, ...}}
    {"op":"set","kind":"extio","freq_hz":14200000,"tx":false,"audio_on":true,
     "signals":[[off_hz, dbm], ...]}
    {"op":"frames","since":SEQ}          -> {"ok":true,"frames":[{seq,t,port,text}],"next":SEQ}
    {"op":"fault","stray":N}             the next N FT-817 answers carry one byte too many
    {"op":"fault","noise_s":S}           S seconds of line noise on the FT-817 line (one to three
                                         random bytes every 20-60 ms)
    {"op":"fault","cut":"param"|"spectrum"}  the next block of that kind stops in mid-payload (a
                                         parameter block inside its frequency digits, a spectrum
                                         line halfway), and the stream pauses 0.3 s after it
    {"op":"unplug","port":P}             the port ("ft817", "extio", "cat" or "all") goes away as an
                                         unplugged device does: its link is removed and the
                                         program's open end hangs up
    {"op":"replug","port":P}             the port comes back at the same path (a new terminal)

Prints READY once it takes traffic; exits 0 on SIGTERM or SIGINT after removing its links.
"""

import argparse
import json
import os
import random
import selectors
import sys
import termios
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from control import ControlSocket, run_until_signalled  # noqa: E402
from ptyutil import PtyPort  # noqa: E402
import usbsim  # noqa: E402

HZ_PER_BIN = 187.5  # 1024 bins over 192 kHz
PARAM_PERIOD_S = 0.1
SPECTRUM_PERIOD_S = 0.1
NOISE_DBM = -120
FT817_MODES = {"LSB": 0x00, "USB": 0x01, "CW": 0x02, "CWR": 0x03, "AM": 0x04, "FM": 0x08, "DIG": 0x0A}
# EXT IO mode codes (low nibble of parameter byte 9).
EXTIO_MODES = {"LSB": 1, "USB": 2, "CW": 3, "FM": 4, "AM": 5, "DIG": 6}


def escape(data):
    out = []
    for b in data:
        if 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def bcd_byte(v):
    return ((v // 10) << 4) | (v % 10)


def ft817_freq_bytes(hz):
    d = hz // 10
    return bytes([bcd_byte(d // 1000000 % 100), bcd_byte(d // 10000 % 100), bcd_byte(d // 100 % 100),
                  bcd_byte(d % 100)])


def ft817_freq_from(p):
    v = 0
    for b in p:
        v = v * 100 + (b >> 4) * 10 + (b & 15)
    return v * 10


def digits(value, count):
    """Hexadecimal nibbles, most significant first, each sent as 0x30 plus its value."""
    return bytes(0x30 + ((value >> (4 * (count - 1 - i))) & 15) for i in range(count))


def length_digits(n):
    """The four length digits, least significant first."""
    return bytes(0x30 + ((n >> (4 * i)) & 15) for i in range(4))


class State:
    def __init__(self, kind, freq_hz, extio_usb=False):
        self.kind = kind
        self.extio_usb = extio_usb  # the EXT IO radio's USB side is attached too
        self.freq_hz = freq_hz
        self.mode = "USB"
        self.tx = False
        self.tune_power = 0
        self.drive = 0
        self.power_resets = 0
        self.squelch = 0
        self.volume = 40
        self.mode_offset_hz = 0
        self.shift_hz = 0
        self.ptt_out = False
        self.audio_on = True  # the receiver's audio switched on (parameter byte 10, bit 0)
        self.signals = [[-30000, -60], [12000, -75], [45000, -90]]

    def usb_plugged(self):
        return self.kind == "usb" or (self.kind == "extio" and self.extio_usb)

    def view(self):
        return {"kind": self.kind, "freq_hz": self.freq_hz, "mode": self.mode, "tx": self.tx,
                "tune_power": self.tune_power, "drive": self.drive, "power_resets": self.power_resets,
                "squelch": self.squelch, "volume": self.volume, "mode_offset_hz": self.mode_offset_hz,
                "shift_hz": self.shift_hz, "ptt_out": self.ptt_out,
                "audio_on": self.audio_on, "signals": self.signals}


def parameter_block(st):
    p = bytearray(31)
    p[0] = 0x40  # VFO A, frequency of VFO A, no memory channel
    p[1:9] = digits(st.freq_hz, 8)
    p[9] = 0x80 | (0x40 if st.tx else 0) | EXTIO_MODES.get(st.mode, 2)
    p[10] = 0x40 | (0x01 if st.audio_on else 0)  # main volume carried in byte 22, audio on or off
    p[11] = 0x40 | (0x10 if st.ptt_out else 0) | (st.squelch & 15)
    p[12] = 0x80 | (2 << 3) | 1
    p[13] = 0x40 | 3
    p[14] = 0x30 | 2
    p[15] = 0x30 | 1
    p[16], p[17], p[18], p[19] = 0x60 | 4, 0x60 | 7, 0x30 | 2, 0x60 | (1 << 2) | 1
    p[20] = 0x40 | 0x08 | (1 << 1)  # LP on, AN level 1
    p[21] = 211 + 5
    p[22] = st.volume & 0x7F
    p[23:26] = digits(st.mode_offset_hz, 3)
    p[26:31] = digits(st.shift_hz & 0xFFFFF, 5)
    return bytes(p)


def spectrum_line(st, rng):
    line = bytearray(1024)
    for i in range(1024):
        line[i] = max(0, min(255, NOISE_DBM + 192 + rng.randint(-4, 4)))
    for off_hz, dbm in st.signals:
        centre = 512 + off_hz / HZ_PER_BIN
        for d in range(-3, 4):
            b = int(round(centre)) + d
            if 0 <= b < 1024:
                lvl = int(dbm) - 6 * abs(d)
                line[b] = max(line[b], max(0, min(255, lvl + 192)))
    return bytes(line)


def block(kind, payload):
    return bytes([kind, 0x30 + kind]) + length_digits(len(payload)) + payload


class TrxSim:
    def __init__(self, root, kind, freq_hz, extio_usb=False):
        self.root = Path(root)
        self.st = State(kind, freq_hz, extio_usb)
        self.stopping = False
        self.frames = []
        self.seq = 0
        self.rng = random.Random(817)
        self.buf = {"ft817": b"", "extio": b"", "cat": b""}
        self.next_param = self.next_spectrum = 0.0
        # Faults thrown by the control socket.
        self.stray = 0
        self.noise_until = 0.0
        self.next_noise = 0.0
        self.cut = None
        self.unplugged = set()

    def record(self, port, data):
        self.seq += 1
        t = time.time()
        text = escape(data)
        self.frames.append({"seq": self.seq, "t": t, "port": port, "text": text})
        del self.frames[:-5000]
        self.log.write("%s.%03d %s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)),
                                           int(t * 1000) % 1000, port, text))
        self.log.flush()

    # -- FT-817 CAT port

    def on_ft817(self):
        data = self.ports["ft817"].read()
        if self.st.kind != "ft817":
            return  # a transceiver that is switched off hears nothing
        buf = self.buf["ft817"] + data
        while len(buf) >= 5:
            cmd, buf = buf[:5], buf[5:]
            self.record("ft817", cmd)
            reply = self.ft817_answer(cmd)
            if reply and self.stray > 0:
                self.stray -= 1
                reply += b"\x55"
            if reply:
                self.ports["ft817"].write(reply)
        self.buf["ft817"] = buf

    def ft817_answer(self, cmd):
        op, p = cmd[4], cmd[:4]
        st = self.st
        if op == 0x03:
            return ft817_freq_bytes(st.freq_hz) + bytes([FT817_MODES.get(st.mode, 1)])
        if op == 0x01:
            st.freq_hz = ft817_freq_from(p)
            return b"\x00"
        if op == 0x07:
            st.mode = next((k for k, v in FT817_MODES.items() if v == p[0]), st.mode)
            return b"\x00"
        if op in (0x08, 0x88):
            st.tx = op == 0x08
            return b"\x00"
        if op in (0x81, 0xBC, 0x00, 0x80):
            return b"\x00"
        if op == 0xBB:
            return b"\x00\x00"
        if op == 0xF7:
            return bytes([0x00 if st.tx else 0x80])
        if op == 0xE7:
            return b"\x05"
        return b""

    # -- EXT IO line

    def on_extio(self):
        data = self.ports["extio"].read()
        if self.st.kind != "extio":
            return
        buf = self.buf["extio"] + data
        while b";" in buf:
            cmd, buf = buf.split(b";", 1)
            self.record("extio", cmd + b";")
            self.extio_request(cmd.decode("ascii", "replace"))
        self.buf["extio"] = buf[-200:]

    def extio_request(self, cmd):
        st = self.st
        if cmd == "RX":
            st.tx = False
        elif cmd.startswith("TU") and cmd[2:].isdigit():
            st.tune_power = int(cmd[2:])
        elif cmd == "TX2":
            st.tx = True
        elif cmd == "PT00":
            st.power_resets += 1
            st.ptt_out = False
        elif cmd.startswith("TQ") and cmd[2:].isdigit():
            st.drive = int(cmd[2:])

    def stream(self, now):
        if self.st.kind != "extio" or "extio" in self.unplugged:
            return
        port = self.ports["extio"]
        for kind, due in (("param", self.next_param), ("spectrum", self.next_spectrum)):
            if now < due:
                continue
            if kind == "param":
                self.next_param = now + PARAM_PERIOD_S
                data = block(1, parameter_block(self.st))
            else:
                self.next_spectrum = now + SPECTRUM_PERIOD_S
                data = block(0, spectrum_line(self.st, self.rng))
            if self.cut == kind:
                # Part of the payload (a parameter block stops inside its frequency digits, a
                # spectrum line halfway), then nothing for a while: the rest is lost.
                self.cut = None
                port.write(data[:6 + (3 if kind == "param" else (len(data) - 6) // 2)])
                self.next_param = self.next_spectrum = now + 0.3
                return
            port.write(data)

    def line_noise(self, now):
        if now >= self.noise_until or now < self.next_noise:
            return
        self.next_noise = now + self.rng.uniform(0.02, 0.06)
        if "ft817" not in self.unplugged:
            self.ports["ft817"].write(bytes(self.rng.randrange(256) for _ in range(self.rng.randint(1, 3))))

    # -- unplugging

    PORT_LINKS = {"ft817": ("dev/TARQ817", termios.B9600), "extio": ("dev/TARQSER", termios.B115200),
                  "cat": ("dev/ttyUSB0", termios.B115200)}

    def unplug(self, name):
        if name in self.unplugged:
            return
        port = self.ports[name]
        self.sel.unregister(port.fileno())
        port.close()
        self.unplugged.add(name)
        self.buf[name] = b""

    def replug(self, name):
        if name not in self.unplugged:
            return
        link, baud = self.PORT_LINKS[name]
        port = PtyPort(link=self.root / link, baud=baud)
        self.ports[name] = port
        self.sel.register(port.fileno(), selectors.EVENT_READ, name)
        self.unplugged.discard(name)

    # -- USB CAT port of the remote transceiver

    def on_cat(self):
        buf = self.buf["cat"] + self.ports["cat"].read()
        while b";" in buf:
            cmd, buf = buf.split(b";", 1)
            cmd = cmd.decode("ascii", "replace")
            self.record("cat", (cmd + ";").encode())
            if cmd == "DT":
                self.ports["cat"].write(b"DT001;")
            elif cmd == "FA":
                self.ports["cat"].write(b"FA%011d;" % self.st.freq_hz)
            elif cmd in ("CI2", "CI0"):
                self.st.tx = cmd == "CI2"
            elif cmd == "RX":
                self.st.tx = False
            elif cmd == "TX" or (cmd.startswith("TX") and cmd[2:].isdigit()):
                self.st.tx = True
        self.buf["cat"] = buf[-200:]

    # -- control socket

    def answer(self, line):
        try:
            return self.handle(json.loads(line))
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            return {"ok": False, "error": str(e)}

    def handle(self, req):
        op = req.get("op")
        if op == "state":
            return {"ok": True, "state": dict(self.st.view(), unplugged=sorted(self.unplugged))}
        if op == "set":
            st = self.st
            if "kind" in req:
                if req["kind"] not in ("none", "ft817", "extio", "usb"):
                    return {"ok": False, "error": "kind must be none, ft817, extio or usb"}
                st.kind = req["kind"]
            if "freq_hz" in req:
                f = int(req["freq_hz"])
                if not 0 <= f < 1000000000:
                    return {"ok": False, "error": "freq_hz out of range"}
                st.freq_hz = f
            if "mode" in req:
                st.mode = str(req["mode"])
            for key in ("tx", "ptt_out", "audio_on"):
                if key in req:
                    setattr(st, key, bool(req[key]))
            for key in ("squelch", "volume", "mode_offset_hz", "shift_hz"):
                if key in req:
                    setattr(st, key, int(req[key]))
            if "signals" in req:
                st.signals = [[float(a), float(b)] for a, b in req["signals"]]
            return {"ok": True}
        if op == "fault":
            if "stray" in req:
                self.stray = max(0, int(req["stray"]))
            if "noise_s" in req:
                now = time.monotonic()
                self.noise_until = now + max(0.0, float(req["noise_s"]))
                self.next_noise = now
            if "cut" in req:
                if req["cut"] not in ("param", "spectrum"):
                    return {"ok": False, "error": "cut must be param or spectrum"}
                self.cut = req["cut"]
            return {"ok": True}
        if op in ("unplug", "replug"):
            name = req.get("port", "all")
            names = list(self.PORT_LINKS) if name == "all" else [name]
            if any(n not in self.PORT_LINKS for n in names):
                return {"ok": False, "error": "port must be ft817, extio, cat or all"}
            for n in names:
                (self.unplug if op == "unplug" else self.replug)(n)
            return {"ok": True, "unplugged": sorted(self.unplugged)}
        if op == "frames":
            since = int(req.get("since", 0))
            return {"ok": True, "frames": [f for f in self.frames if f["seq"] > since], "next": self.seq}
        return {"ok": False, "error": "unknown op"}

    # -- life cycle

    def start(self):
        (self.root / "var/log").mkdir(parents=True, exist_ok=True)
        self.log = open(self.root / "var/log/trxsim.log", "a", encoding="ascii")
        self.ports = {
            "ft817": PtyPort(link=self.root / "dev/TARQ817", baud=termios.B9600),
            "extio": PtyPort(link=self.root / "dev/TARQSER"),
            "cat": PtyPort(link=self.root / "dev/ttyUSB0"),
        }
        self.sock_path = self.root / "run/trxsim.sock"
        self.sel = selectors.DefaultSelector()
        for name, port in self.ports.items():
            self.sel.register(port.fileno(), selectors.EVENT_READ, name)
        self.control = ControlSocket(self.sock_path, self.sel, self.answer)
        self.usb = usbsim.UsbDevice(self.root / "dev/TARQUSB", self.st, self.sel, self.record)

    def serve(self, wake_fd):
        self.sel.register(wake_fd, selectors.EVENT_READ, "wake")
        handlers = {"ft817": self.on_ft817, "extio": self.on_extio, "cat": self.on_cat}
        while not self.stopping:
            self.stream(time.monotonic())
            self.line_noise(time.monotonic())
            self.usb.tick(time.monotonic())
            for key, _ in self.sel.select(timeout=0.02):
                if self.control.handle(key):
                    pass
                elif key.data in handlers:
                    if key.data not in self.unplugged:  # unplugged by a request of this round
                        handlers[key.data]()
                elif callable(key.data):
                    key.data()
                elif key.data == "wake":
                    try:
                        os.read(wake_fd, 512)
                    except BlockingIOError:
                        pass

    def stop(self):
        self.usb.close()
        self.control.close()
        for name, port in self.ports.items():
            if name not in self.unplugged:
                port.close()
        self.log.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description="transceiver simulator")
    ap.add_argument("--root", required=True)
    ap.add_argument("--kind", default="none", choices=["none", "ft817", "extio", "usb"])
    ap.add_argument("--freq-hz", type=int, default=14200000)
    ap.add_argument("--extio-usb", action="store_true", help="the EXT IO radio's USB side attached too")
    args = ap.parse_args(argv)
    sim = TrxSim(args.root, args.kind, args.freq_hz, args.extio_usb)
    return run_until_signalled(sim)


if __name__ == "__main__":
    sys.exit(main())

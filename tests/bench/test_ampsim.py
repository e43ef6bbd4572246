"""The amplifier simulator, driven as the controller and the bench drive it: framed commands on
the linked pseudo-terminal, JSON on the control socket. Readings are turned back into watts and
degrees with conversions written here from the detector and thermistor laws, so a simulator
whose readings the controller would misread fails."""

import json
import math
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BENCH = SOURCE / "bench"
sys.path.insert(0, str(BENCH))

import ampsim  # noqa: E402
from ampctl import AmpControl, AmpControlError  # noqa: E402
from ptyutil import open_raw  # noqa: E402


# -- the controller's side, written independently of the simulator

def _reflect8(v):
    return int("{:08b}".format(v)[::-1], 2)


def crc8(data):
    """CRC-8/MAXIM as the non-reflected polynomial 0x31 run on bit-reversed bytes."""
    crc = 0
    for b in data:
        crc ^= _reflect8(b)
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return _reflect8(crc)


def to_watts(offset, raw, k):
    return k * (raw + offset) ** 2 if raw >= offset else raw * 4 * k * offset


K_FWD, K_REFL, K_PWIN, K_DIR = 5.156579e-6, 3.3262754e-6, 5.5078103e-6, -0.007
OFF_PWIN, OFF_FWD, OFF_REFL = 150, 140, 100
NTC = [(-40, 347.808), (-30, 179.973), (-20, 97.679), (-10, 55.301), (0, 32.582),
       (10, 19.847), (20, 12.478), (25, 10.0), (30, 8.068), (40, 5.353), (50, 3.635),
       (60, 2.521), (70, 1.783), (80, 1.284), (90, 0.939), (100, 0.698), (125, 0.354)]


def to_celsius(raw):
    r = raw * 10 / (4095 - raw)
    for (t0, r0), (t1, r1) in zip(NTC, NTC[1:]):
        if r1 < r <= r0:
            # The coarser table here bends less than the 5-degree one; good to a degree.
            return t0 + (t1 - t0) * (math.log(r) - math.log(r0)) / (math.log(r1) - math.log(r0))
    return -40 if r > NTC[0][1] else 125


def decode_status(body):
    """Fields of a status answer by position."""
    assert body.startswith("ST") and body.endswith(";") and len(body) == 37, body
    fwd = to_watts(OFF_FWD, int(body[8:12]), K_FWD)
    refl = max(0.0, to_watts(OFF_REFL, int(body[12:16]), K_REFL) + K_DIR * fwd)
    swr = 0.0
    if fwd > 0.3:
        rho = math.sqrt(refl / fwd) if refl <= fwd else 1.0
        swr = 100.0 if rho >= 1 else min(100.0, (1 + rho) / (1 - rho))
    return {
        "s0": int(body[2], 16), "s1": int(body[3], 16),
        "pwin": to_watts(OFF_PWIN, int(body[4:8]), K_PWIN), "fwd": fwd, "refl": refl,
        "swr": swr, "amps": int(body[16:20]) / 4096 * 14.05,
        "board": to_celsius(int(body[20:24])), "heatsink": to_celsius(int(body[24:28])),
        "faults": int(body[28], 16) + 16 * int(body[29], 16), "s3": int(body[30], 16),
    }


class Sim:
    """One simulator process in its own bench root."""

    def __init__(self, root, *args):
        self.root = Path(root)
        self.proc = subprocess.Popen(
            [sys.executable, str(BENCH / "ampsim.py"), "--root", str(root), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                c = os.read(self.proc.stdout.fileno(), 1)
                if not c:
                    break
                line += c
        if line != b"READY\n":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("simulator did not start: %r %r" % (line, self.proc.stderr.read()))
        self.link = self.root / "dev" / "ttyAMA0"
        self.sock = self.root / "run" / "ampsim.sock"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


class Port:
    """The controller's end of the serial line."""

    def __init__(self, path):
        self.fd = open_raw(path)
        self.buf = b""

    def send(self, text, crc=None):
        body = text.encode()
        head = b"%02x" % crc8(body) if crc is None else crc
        os.write(self.fd, head + body)

    def frame(self, timeout=2.0):
        """Next answer frame (CRC digits included), or None at the deadline."""
        deadline = time.monotonic() + timeout
        while b";" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                self.buf += os.read(self.fd, 4096)
        end = self.buf.index(b";") + 1
        out, self.buf = self.buf[:end], self.buf[end:]
        return out

    def ask(self, text):
        """Sends a command and returns the answer's body after checking its CRC digits."""
        self.send(text)
        raw = self.frame()
        if raw is None:
            raise AssertionError("no answer to %s" % text)
        head, body = raw[:2].decode(), raw[2:]
        if head != "%02X" % crc8(body):
            raise AssertionError("answer %r to %s has CRC digits %s" % (raw, text, head))
        return body.decode()

    def status(self):
        return decode_status(self.ask("ST;"))

    def close(self):
        os.close(self.fd)


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sim = Sim(self.tmp.name)
        self.port = Port(self.sim.link)
        self.amp = AmpControl(self.sim.sock)

    def tearDown(self):
        self.amp.close()
        self.port.close()
        self.assertEqual(self.sim.stop(), 0)
        self.tmp.cleanup()


class CrcTest(unittest.TestCase):
    def test_catalogue_values(self):
        self.assertEqual(crc8(b"123456789"), 0xA1)
        self.assertEqual(crc8(b"ST;"), 0x4D)
        self.assertEqual(ampsim.crc8_maxim(b"123456789"), 0xA1)
        self.assertEqual(ampsim.frame("ST;"), b"4DST;")


class CommandTest(SimTestCase):
    def test_every_command_answered(self):
        cases = [  # (command, expected answer; None: check by pattern below)
            ("VSM;", None), ("ST;", None), ("FM;", None), ("MT;", None), ("GS;", None),
            ("SA2;", "SA2;"), ("FA00007100000;", "FA00007100000;"),
            ("MT100800000;", "MT100800000;"), ("FS00001;", "FS00001;"), ("CPFFFF;", "CPFFFF;"),
            ("AT00;", "AT00;"), ("AT01;", "AT01;"), ("AT10;", "AT10;"), ("AT11;", "AT11;"),
            ("MP0;", "MP0;"), ("MP1;", "MP1;"), ("AB0;", "AB0;"), ("AB1;", "AB1;"),
            ("AN1;", "AN1;"), ("TS4095409515003700;", "TS4095409515003700;"),
            ("FN1070;", "FN1070;"), ("FN2100;", "FN2100;"),
            ("PS0001000200030004;", "PS0001000200030004;"), ("SF3000004;", "SF3000004;"),
            ("MR0;", "MR0;"), ("MR1;", "MR1;"), ("GM00120034;", "GM00120034;"),
            ("GS0200000000;", "GS0200000000;"), ("CM1.000000000;", "CM1.000000000;"),
            ("ER0000;", None), ("ER0001;", None), ("ER0002;", None), ("ER0003;", None),
        ]
        for cmd, expected in cases:
            with self.subTest(cmd=cmd):
                got = self.port.ask(cmd)
                if expected is not None:
                    self.assertEqual(got, expected)
                else:
                    self.assertEqual(got[:2], cmd[:2])
                    self.assertNotIn(got[2], "?!&")
        # Commands with a value took effect.
        s = self.amp.state()
        self.assertEqual((s["antenna"], s["fa_hz"], s["fan_pct"]), (2, 7100000, 100))
        self.assertEqual(s["general_settings"], "0200000000")
        self.assertEqual(s["filter_mask"], 4)
        self.assertEqual(s["tuner"], {"l": 0, "c": 0, "mode": "CL", "word": 0x00800000})
        self.assertEqual(self.port.ask("GS;"), "GS0200000000;")

    def test_value_answers(self):
        self.assertRegex(self.port.ask("VSM;"), r"^VSM\d{3}\.\d{3};$")
        self.port.ask("FA00014000000;")  # told, not measured: FM reports the carrier
        self.amp.set(freq_hz=21200000)
        fm = self.port.ask("FM;")
        self.assertEqual(int(fm[3:14]), 21200000)
        self.assertEqual(len(fm), 15)
        self.port.ask("MT10080ABCD;")
        self.assertEqual(self.port.ask("MT;"), "MT10080ABCD;")
        st = self.port.ask("ST;")
        self.assertRegex(st, r"^ST[0-9A-F]{2}\d{24}[0-9A-F]{3}0\d{4};$")

    def test_eeprom_pages_editable(self):
        def page(n):
            ans = self.port.ask("ER000%d;" % n)
            self.assertEqual(ans[5], str(n))
            data = bytes.fromhex(ans[6:-1])
            return data.split(b"\0")[0].decode()

        self.assertTrue(page(0))
        self.assertEqual(page(3), "1.000000000")
        self.amp.set(eeprom={"serial": "SN-42", "company": "ACME", "amp_type": "1",
                             "max_power": "1", "hw_version": "02.003", "multiplier": 1.25})
        self.assertEqual(page(0), "SN-42")
        self.assertEqual(page(1), "ACME")
        self.assertEqual(page(2), "1102.003")
        self.assertEqual(page(3), "1.250000000")

    def test_malformed_commands_refused_and_change_nothing(self):
        self.port.ask("AT10;")
        for cmd in ("AT22;", "SA4;", "SA;", "FN1150;", "FA123;", "MT2ZZ;", "ER0007;", "QQ;",
                    "CM2.5;", "TS12;"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.port.ask(cmd), cmd[:2] + "?;")
        s = self.amp.state()
        self.assertEqual((s["atten"], s["antenna"], s["fan_pct"]), (2, 1, 100))

    def test_controller_crc_checked(self):
        self.port.send("ST;", crc=b"00")  # wrong CRC: no answer
        self.port.send("FM;", crc=b"%02X" % crc8(b"FM;"))  # upper-case digits are fine too
        self.assertTrue(self.port.frame()[2:].startswith(b"FM"))
        frames = self.amp.frames()["frames"]
        self.assertEqual([(f["dir"], f["body"][:2], f.get("note")) for f in frames],
                         [("rx", "ST", "bad crc"), ("rx", "FM", None), ("tx", "FM", None)])
        self.assertEqual(self.amp.state()["frames_rx"], 2)

    def test_status_bits_follow_settings(self):
        s = self.port.status()
        self.assertEqual((s["s0"], s["s1"], s["faults"]), (0, 0, 0))
        cases = [  # (commands, status nibble 0, status nibble 1)
            (["AT10;"], 0x08, 0), (["AT01;"], 0x04, 0), (["AT11;"], 0x0C, 0),
            (["AT00;", "AN1;"], 0x01, 0), (["AN0;", "AB1;"], 0, 0x08), (["AB0;"], 0, 0),
        ]
        for cmds, s0, s1 in cases:
            with self.subTest(cmds=cmds):
                for c in cmds:
                    self.port.ask(c)
                s = self.port.status()
                self.assertEqual((s["s0"], s["s1"]), (s0, s1))
        self.amp.set(tx=True, drive_w=1.0, ant_r=50.0, ant_x=0.0)
        self.assertEqual(self.port.status()["s1"], 0x01)

    def test_tuner_word_decoding(self):
        l_all = sum(1 << b for b in (1, 3, 5, 7, 13, 11, 9, 19, 21))
        c_all = sum(1 << b for b in (15, 2, 4, 6, 14, 12, 10, 8, 20))
        cases = [
            (0x00800000, 0, 0, "CL"), (0x00010000, 0, 0, "bypass"), (0x00040000, 0, 0, "LC"),
            (0x00000000, 0, 0, "bypass"), (0x00810000, 0, 0, "bypass"),
            (0x00800000 | l_all, 511, 0, "CL"), (0x00040000 | c_all, 0, 511, "LC"),
            (0x00800000 | 1 << 1 | 1 << 15, 1, 1, "CL"),  # the lowest bits
            (0x00800000 | 1 << 13 | 1 << 14, 16, 16, "CL"),  # bit 4 of each, out of order
            (0x00800000 | 1 << 21 | 1 << 20, 256, 256, "CL"),
            (0xFF800001 | 1 << 17 | 1 << 22, 0, 0, "CL"),  # bits that carry nothing
        ]
        for word, l, c, mode in cases:
            with self.subTest(word=hex(word)):
                self.port.ask("MT1%08X;" % word)
                t = self.amp.state()["tuner"]
                self.assertEqual((t["l"], t["c"], t["mode"]), (l, c, mode))


class ModelTest(SimTestCase):
    def test_readings_give_back_the_modelled_watts(self):
        self.amp.set(freq_hz=14200000)
        self.amp.set(ant_r=50.0, ant_x=0.0)
        previous = 0.0
        for drive in (0.2, 0.5, 2.0, 5.0):  # 0.2 W is below the input detector's knee
            with self.subTest(drive=drive):
                self.amp.set(tx=True, drive_w=drive)
                st = self.port.status()
                s = self.amp.state()
                self.assertGreater(st["fwd"], previous)
                previous = st["fwd"]
                self.assertAlmostEqual(st["pwin"], drive, delta=0.03 * drive + 0.02)
                self.assertAlmostEqual(st["fwd"], s["fwd_w"], delta=0.02 * s["fwd_w"] + 0.05)
                self.assertAlmostEqual(st["refl"], s["refl_w"], delta=0.03 * s["fwd_w"] + 0.05)
                self.assertGreater(st["amps"], 1.0)
        self.assertGreater(previous, 20.0)  # amplified, not just passed through

    def test_tuner_matches_and_detunes(self):
        # 200 ohm resistive load at 14.2 MHz: shunt C across the load, then series L, each
        # with a reactance of 50 * sqrt(3); 5 pF and 0.05 uH steps.
        f, q = 14.2e6, math.sqrt(200 / 50 - 1)
        c = round(1 / (2 * math.pi * f * (200 / q)) / 5e-12)
        l = round(50 * q / (2 * math.pi * f) / 0.05e-6)
        self.amp.set(ant_r=200.0, ant_x=0.0, drive_w=2.0, tx=True)
        self.amp.set(freq_hz=14200000)
        self.port.ask("AB1;")  # standby: the drive alone, no protection trips

        def swr_with(mode, l, c):
            self.port.ask("MT1%08X;" % ampsim.word_from_tuner(l, c, mode))
            return self.port.status()["swr"]

        bare = swr_with("bypass", 0, 0)
        self.assertAlmostEqual(bare, 4.0, delta=0.2)
        self.assertLess(swr_with("LC", l, c), 1.3)
        self.assertGreater(swr_with("LC", l + 60, c), 3.0)
        self.assertGreater(swr_with("CL", l, c), bare)  # wrong arrangement for a high load
        self.amp.set(ant_r=None, ant_x=None)
        s = self.amp.state()
        self.assertNotEqual((s["ant_r"], s["ant_x"]), (200.0, 0.0))

    def test_antenna_model_depends_on_frequency(self):
        seen = set()
        for hz in (3600000, 7100000, 14200000, 28500000):
            self.amp.set(freq_hz=hz)
            s = self.amp.state()
            seen.add((s["ant_r"], s["ant_x"]))
        self.assertEqual(len(seen), 4)
        self.amp.set(freq_hz=7100000)
        self.assertLess(self.amp.state()["swr"], 1.5)  # antenna 1 is resonant on 40 m
        self.amp.set(bad_antenna=True)
        s = self.amp.state()
        self.assertTrue(s["bad_antenna"])
        self.assertGreater(s["swr"], 10)

    def test_bypass_passes_the_drive(self):
        self.amp.set(freq_hz=14200000)
        self.amp.set(ant_r=50.0, ant_x=0.0, tx=True, drive_w=4.0)
        operating = self.port.status()
        self.port.ask("AB1;")
        standby = self.port.status()
        self.assertGreater(operating["fwd"], 5 * 4.0)
        self.assertAlmostEqual(standby["fwd"], 4.0, delta=0.4)
        self.assertFalse(self.amp.state()["operate"])
        self.assertTrue(standby["s1"] & 0x08)
        self.port.ask("AB0;")
        self.port.ask("AT11;")  # 5 dB of pads
        padded = self.port.status()
        self.assertLess(padded["fwd"], operating["fwd"] * 0.5)
        self.assertAlmostEqual(padded["pwin"], 4.0, delta=0.15)

    def test_transmit_heats(self):
        self.amp.set(thermal_speed=50.0, ant_r=50.0, ant_x=0.0)
        self.amp.set(freq_hz=14200000)
        start = self.port.status()
        self.amp.set(tx=True, drive_w=5.0)
        deadline = time.monotonic() + 10
        while self.amp.state()["temp_heatsink_c"] < 35 and time.monotonic() < deadline:
            time.sleep(0.05)
        hot = self.port.status()
        self.assertGreater(hot["heatsink"], start["heatsink"] + 8)
        self.assertGreater(hot["board"], start["board"])

    def test_fan_cools_faster(self):
        def cooled(fan):
            st = ampsim.AmpState(temp_heatsink_c=70.0, temp_board_c=60.0, fan_pct=fan)
            ampsim.thermal_step(st, 0.0, 60.0)
            return 70.0 - st.temp_heatsink_c

        self.assertGreater(cooled(0), 0)
        self.assertGreater(cooled(100), 2 * cooled(0))
        st = ampsim.AmpState(temp_heatsink_c=70.0, fan_pct=100)
        ampsim.thermal_step(st, 0.0, 3600.0)
        self.assertAlmostEqual(st.temp_heatsink_c, st.ambient_c, delta=0.5)


class ProtectionTest(SimTestCase):
    def test_trips_latch_until_cleared(self):
        self.amp.set(freq_hz=14200000)
        cases = [  # (legend, settings, commands, fault bits, high-SWR bit)
            ("forward over threshold", {"ant_r": 50.0}, ["TS4095050015003700;"], 0x04, 0),
            ("input over threshold", {"ant_r": 50.0}, ["TS0300409515003700;"], 0x20, 0),
            ("reflected over threshold", {"ant_r": 120.0}, ["TS4095409502003700;"], 0x02, 0),
            ("high SWR", {"ant_r": None, "ant_x": None, "bad_antenna": True},
             ["TS4095409540953700;"], 0, 0x02),
            ("outside the bands", {"ant_r": 50.0, "freq_hz": 27000000}, [], 0x40, 0),
        ]
        for legend, settings, cmds, bits, swr_bit in cases:
            with self.subTest(legend):
                params = dict(ant_r=50.0, ant_x=0.0, tx=True, drive_w=5.0)
                params.update(settings)
                self.amp.set(**params)
                for c in cmds:
                    self.port.ask(c)
                s = self.port.status()
                self.assertEqual(s["faults"], bits)
                self.assertEqual(s["s1"] & 0x02, swr_bit)
                self.assertTrue(s["s1"] & 0x08)  # in standby
                self.assertFalse(self.amp.state()["operate"])
                self.amp.set(tx=False, bad_antenna=False)
                self.amp.set(freq_hz=14200000)
                self.port.ask("TS4095409515003700;")
                self.assertEqual(self.port.status()["faults"] & ~0x40, bits & ~0x40)
                self.port.ask("CPFFFF;")
                s = self.port.status()
                self.assertEqual((s["faults"], s["s1"]), (0, 0))

    def test_standby_does_not_trip(self):
        self.amp.set(bad_antenna=True, tx=True, drive_w=5.0)
        self.amp.set(freq_hz=14200000)
        self.port.ask("AB1;")
        s = self.port.status()
        self.assertGreater(s["swr"], 5)
        self.assertEqual((s["faults"], s["s1"] & 0x02), (0, 0))


class InjectionTest(SimTestCase):
    def answers(self, cmds):
        """Sends the commands and lists the bodies of the answers that came back, in order:
        the last command is always answered, so no waiting is needed to see a missing one."""
        for c in cmds:
            self.port.send(c)
        got = []
        while True:
            raw = self.port.frame()
            self.assertIsNotNone(raw, "answers so far %r" % got)
            got.append(raw[2:].decode())
            if got[-1].startswith("VS"):
                return got

    def test_silence(self):
        self.amp.inject("silence", count=2)
        self.assertTrue(self.amp.state()["silent"])
        self.assertEqual(self.answers(["ST;", "AT11;", "FM;", "VSM;"])[0][:2], "FM")
        self.assertEqual(self.amp.state()["atten"], 0)  # the silenced command never arrived
        self.amp.inject("silence")
        seen = self.amp.state()["frames_rx"]
        for _ in range(5):
            self.port.send("ST;")
        deadline = time.monotonic() + 5
        while self.amp.state()["frames_rx"] < seen + 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.amp.inject("clear")
        self.assertEqual([a[:2] for a in self.answers(["VSM;"])], ["VS"])

    def test_bad_crc(self):
        self.amp.inject("bad_crc", count=2)
        heads = []
        for c in ("ST;", "FM;", "VSM;"):
            self.port.send(c)
            raw = self.port.frame()
            heads.append(raw[:2].decode() == "%02X" % crc8(raw[2:]))
        self.assertEqual(heads, [False, False, True])

    def test_refuse(self):
        self.amp.inject("refuse", count=2)
        self.assertEqual(self.answers(["AT11;", "ST;", "AT10;", "VSM;"])[:3],
                         ["AT?;", "ST?;", "AT10;"])
        self.amp.inject("refuse", cmd="FA", marker="!")
        got = self.answers(["ST;", "FA00007000000;", "FA00007000000;", "VSM;"])
        self.assertEqual(got[1:3], ["FA!;", "FA00007000000;"])
        self.assertTrue(got[0].startswith("ST") and len(got) == 4)
        self.amp.inject("refuse", cmd="SA", silent=True)
        self.assertEqual([g[:2] for g in self.answers(["SA3;", "VSM;"])], ["VS"])
        self.assertEqual(self.amp.state()["antenna"], 1)

    def test_reset(self):
        for c in ("MR0;", "AT11;", "AB1;", "MT100812345;"):
            self.port.ask(c)
        self.amp.inject("reset")
        s = self.port.status()
        self.assertEqual(s["faults"], 0x80)
        self.assertEqual((s["s0"] & 0x0C, s["s1"] & 0x08), (0, 0))
        self.assertEqual(self.amp.state()["tuner"]["mode"], "bypass")
        self.port.ask("CPFFFF;")
        self.assertEqual(self.port.status()["faults"], 0x80)  # only the restart query clears it
        self.assertEqual(self.port.ask("MR0;"), "MR0;")
        self.assertEqual(self.port.status()["faults"], 0)

    def test_high_swr(self):
        self.amp.set(ant_r=50.0, ant_x=0.0, tx=True, drive_w=2.0)
        self.amp.set(freq_hz=14200000)
        self.assertLess(self.port.status()["swr"], 1.2)
        self.amp.inject("high_swr", count=2)
        first = self.port.status()
        self.assertTrue(first["s1"] & 0x02)
        self.assertGreater(first["swr"], 3)
        self.port.status()
        after = self.port.status()
        self.assertLess(after["swr"], 1.2)  # the reflection is gone ...
        self.assertTrue(after["s1"] & 0x02)  # ... the latch waits for CP
        self.port.ask("CPFFFF;")
        self.assertFalse(self.port.status()["s1"] & 0x02)
        self.amp.inject("high_swr")
        self.assertTrue(self.port.status()["s1"] & 0x02)
        self.amp.inject("clear")  # the bench's clear releases the latch as well
        self.assertFalse(self.port.status()["s1"] & 0x02)

    def test_over_temperature(self):
        self.amp.set(thermal_speed=200.0)
        self.amp.inject("over_temp")
        for _ in range(2):
            s = self.port.status()
            self.assertAlmostEqual(s["heatsink"], 90, delta=1.5)
            self.assertAlmostEqual(s["board"], 90, delta=1.5)
        self.amp.inject("clear")
        deadline = time.monotonic() + 10
        while self.amp.state()["temp_heatsink_c"] > 80 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLess(self.port.status()["heatsink"], 81)

    def test_burst_of_extra_status_answers(self):
        self.amp.inject("burst", count=5)
        self.assertEqual(self.port.ask("VSM;")[:2], "VS")
        extra = [self.port.frame() for _ in range(5)]
        self.assertTrue(all(e is not None and e[2:4] == b"ST" for e in extra), extra)
        self.assertIsNone(self.port.frame(0.3))  # five, then quiet
        self.assertEqual(self.port.ask("FM;")[:2], "FM")
        self.amp.inject("burst", count=2, now=True)  # unprompted
        self.assertEqual([self.port.frame()[2:4] for _ in range(2)], [b"ST", b"ST"])
        self.amp.inject("burst", count=1, cmd="VS")
        self.assertEqual(self.port.ask("FM;")[:2], "FM")
        self.assertIsNone(self.port.frame(0.2))
        self.assertEqual(self.port.ask("VSM;")[:2], "VS")
        self.assertEqual(self.port.frame()[2:4], b"ST")

    def test_late_answer(self):
        self.amp.inject("late", cmd="FM", delay_ms=400)
        t0 = time.monotonic()
        self.port.send("FM;")
        self.assertEqual(self.port.ask("VSM;")[:2], "VS")  # answered meanwhile
        late = self.port.frame(2.0)
        self.assertEqual(late[2:4], b"FM")
        self.assertGreaterEqual(time.monotonic() - t0, 0.35)
        self.assertEqual(self.port.ask("FM;")[:2], "FM")  # only the next one

    def test_noise_before_an_answer(self):
        self.amp.inject("noise", count=2)
        for cmd in ("VSM;", "FM;"):
            self.port.send(cmd)
            noise = self.port.frame()
            self.assertNotEqual(noise[:2].decode(errors="replace"), "%02X" % crc8(noise[2:]))
            self.assertGreaterEqual(len(noise), 4)  # long enough to be taken for a frame
            answer = self.port.frame()  # whole, perhaps behind the noise's tail
            self.assertIn(cmd[:2].encode(), answer)
        self.assertEqual(self.port.ask("ST;")[:2], "ST")  # clean again

    def test_forced_fault_bits(self):
        self.amp.set(faults=0x5A)
        body = self.port.ask("ST;")
        self.assertEqual(body[28:30], "A5")  # low nibble first
        self.assertEqual(self.amp.state()["faults"], 0x5A)
        self.amp.inject("clear")
        self.assertEqual(self.port.status()["faults"], 0)


class ControlTest(SimTestCase):
    def test_errors_keep_the_connection(self):
        before = self.amp.state()
        bad = [
            "not json", "[1, 2]", {"op": "nope"}, {"op": "set", "tx": True, "volume": 3},
            {"op": "set", "drive_w": "lots"}, {"op": "set", "faults": 256},
            {"op": "set", "eeprom": {"serial": "x" * 33}}, {"op": "inject", "fault": "fire"},
            {"op": "inject", "fault": "silence", "count": 0}, {"op": "frames", "since": -1},
        ]
        for req in bad:
            with self.subTest(req=req):
                reply = self.amp.request(req)
                self.assertFalse(reply["ok"])
                self.assertTrue(reply["error"])
        after = self.amp.state()
        self.assertEqual((after["tx"], after["faults"], after["silent"]), (False, 0, False))
        self.assertEqual(after["eeprom"], before["eeprom"])
        with self.assertRaises(AmpControlError):
            self.amp.set(freq_hz=-1)

    def test_state_fields(self):
        s = self.amp.state()
        for key in ("freq_hz", "tx", "drive_w", "fwd_w", "refl_w", "swr", "temp_board_c",
                    "temp_heatsink_c", "ambient_c", "fan_pct", "tuner", "atten", "bypass",
                    "operate", "faults", "antenna", "ant_r", "ant_x", "bad_antenna",
                    "frames_rx", "frames_tx", "silent"):
            self.assertIn(key, s)
        self.amp.set(freq_hz=3600000, ambient_c=30.0, temp_board_c=41.0)
        s = self.amp.state()
        self.assertEqual((s["freq_hz"], s["ambient_c"]), (3600000, 30.0))
        self.assertAlmostEqual(s["temp_board_c"], 41.0, delta=0.5)

    def test_several_clients_and_frames(self):
        other = AmpControl(self.sim.sock)
        self.addCleanup(other.close)
        mark = self.amp.mark()
        self.port.ask("ST;")
        self.port.ask("FM;")
        got = other.frames(mark)
        self.assertEqual([(f["dir"], f["body"][:2]) for f in got["frames"]],
                         [("rx", "ST"), ("tx", "ST"), ("rx", "FM"), ("tx", "FM")])
        self.assertEqual(got["frames"][0]["text"], "4dST;")
        self.assertEqual(got["next"], got["frames"][-1]["seq"] + 1)
        self.assertEqual(self.amp.frames(got["next"])["frames"], [])
        found = other.wait_frame(lambda f: f["body"].startswith("VS"), 0.3, got["next"])
        self.assertIsNone(found)  # nothing sent yet: wait_frame gives up at the deadline
        self.port.send("VSM;")
        found = other.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("VS"), 5.0,
                                 got["next"])
        self.assertIsNotNone(found)

    def test_raw_json_over_the_socket(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(str(self.sim.sock))
            s.sendall(b'{"op":"set","drive_w":3}\n{"op":"state"}\n')
            data = b""
            while data.count(b"\n") < 2:
                data += s.recv(65536)
        first, second = [json.loads(x) for x in data.splitlines()]
        self.assertEqual(first, {"ok": True})
        self.assertEqual(second["state"]["drive_w"], 3.0)


class LifecycleTest(unittest.TestCase):
    def test_link_log_reopen_and_shutdown(self):
        with tempfile.TemporaryDirectory() as tmp:
            link = Path(tmp) / "dev" / "ttyAMA0"
            link.parent.mkdir()
            os.symlink("/dev/pts/nonexistent", link)  # stale link of an earlier run
            sim = Sim(tmp)
            try:
                self.assertTrue(os.path.exists(link))
                port = Port(link)
                os.write(port.fd, b"\x01\r\n")  # line noise before a frame
                port.send("ST;")
                self.assertTrue(port.frame())
                port.close()
                port = Port(link)  # the controller closes and reopens the port
                self.assertTrue(port.ask("FM;").startswith("FM"))
                port.close()
                log = (Path(tmp) / "var" / "log" / "ampsim.log").read_text()
                lines = log.splitlines()
                self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} RX \\x01\\r\\n.."
                                           r"ST;$")
                self.assertRegex(lines[1], r" TX [0-9A-F]{2}ST[0-9A-F]{2}\d")
                self.assertIn(" RX %02xFM;" % crc8(b"FM;"), log)
                with AmpControl(Path(tmp) / "run" / "ampsim.sock") as amp:
                    self.assertEqual(amp.frames()["frames"][0]["body"], "ST;")
            finally:
                self.assertEqual(sim.stop(), 0)
            self.assertFalse(os.path.lexists(link))
            self.assertFalse(os.path.exists(Path(tmp) / "run" / "ampsim.sock"))

    def test_other_link_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            sim = Sim(tmp, "--link", "dev/ttyS5")
            try:
                port = Port(Path(tmp) / "dev" / "ttyS5")
                self.assertTrue(port.ask("ST;").startswith("ST"))
                port.close()
            finally:
                self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    unittest.main()

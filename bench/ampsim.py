#!/usr/bin/env python3
"""Simulator of the amplifier's microcontroller, seen from the microcontroller's side of the
serial line. Written from the wire alone; it shares no code with the controller program, so a
misreading of the protocol shows up as a disagreement instead of being mirrored on both ends.

Start it in a bench root:

    python3 bench/ampsim.py --root ROOT [--link dev/ttyAMA0] [--speed 1.0] [--reply-delay-ms 0]

It opens a pseudo-terminal, links ROOT/dev/ttyAMA0 (or --link, relative to ROOT) to its slave
side, listens on ROOT/run/ampsim.sock, appends every frame it receives and sends to
ROOT/var/log/ampsim.log ("2026-12-18 17:40:01.123 RX 4dST;", non-printable bytes escaped as
\\r, \\n, \\xNN), prints READY on standard output once it takes traffic, and exits 0 on SIGTERM or
SIGINT after removing the link and the socket. --speed scales the thermal model's clock (20
heats and cools twenty times faster than life); --reply-delay-ms delays every answer.

On the line: every frame is two hexadecimal CRC-8/MAXIM digits (either case accepted) and an
ASCII command ending in ';'. Answers carry upper-case digits. A frame with a wrong CRC gets no
answer (the controller times out and retries); an unknown or malformed command gets the refusal
form: its two letters, '?', ';'.

Drive it over the control socket, one JSON object per line each way (bench/ampctl.py wraps it):

    {"op":"state"}                      -> {"ok":true,"state":{freq_hz, tx, drive_w, fwd_w, ...}}
    {"op":"set","tx":true,"drive_w":5}  -> {"ok":true}
        keys: freq_hz, tx, drive_w, ant_r, ant_x (null = back to the antenna model),
        bad_antenna, temp_board_c, temp_heatsink_c, ambient_c, faults (fault bits always
        reported), eeprom {serial, company, amp_type, max_power, hw_version, multiplier},
        detector {k_fwd, k_refl, k_pwin, k_dir, off_fwd, off_refl, off_pwin}, swr_trip,
        status3, thermal_speed
    {"op":"inject","fault":F,"count":N} -> {"ok":true}
        silence   no answers for the next N frames (no count: until cleared); such frames
                  never reach the controller, so they change nothing
        bad_crc   the next N answers (default 1) carry a wrong CRC
        refuse    the next N commands (default 1) are refused with "XY?;" and not carried out;
                  "cmd":"XY" refuses only that command, "marker" picks '?', '!' or '&',
                  "silent":true drops them without an answer instead
        reset     the controller restarts: volatile settings return to power-on values and
                  fault bit 0x80 is reported until "MR0;" is received
        high_swr  reflected power as for SWR 4 and the high-SWR latch, for N status answers
                  (no count: until cleared); the latch itself stays until "CP"
        over_temp both temperatures held at "value" (default 90 C) for N status answers (no
                  count: until cleared), then they cool on their own
        burst     N extra status answers (default 100), back to back, right after the next
                  answer ("cmd":"XY": the next answer to that command); "now":true sends
                  them at once instead, answering nothing
        late      the next N answers (default 1) are held back "delay_ms" (default 1600, just
                  past the controller's time-out) while later commands are answered at once;
                  "cmd":"XY" holds back only that command's answers
        noise     the next N answers (default 1) are preceded by line noise that contains ';'
        clear     ends every injection above, zeroes the forced fault bits and releases the
                  trips and the high-SWR latch they left (as a "CP" would)
    {"op":"frames","since":SEQ}         -> {"ok":true,"frames":[{seq,t,dir,text,body}],"next":SEQ}
        text is the frame exactly as on the wire (escaped like the log), body the same
        without its CRC digits; the last 5000 frames are kept.
    {"op":"unplug"}                     the port goes away as an unplugged device does: the link is
                                        removed and the controller's open end hangs up; nothing
                                        is answered until
    {"op":"replug"}                     the port comes back at the same path (a new terminal)

The model: the drive (transceiver power, measured by the input detector ahead of the pads)
passes the attenuator pads (3 dB and 2 dB), the amplifier (gain and soft saturation of the
power class from EEPROM page 2, scaled by the power multiplier) or, in standby, the bypass
relays, and reaches the tuner: an L network whose inductor (0.05 uH steps) and capacitor (5 pF
steps) come from the tuner word, shunt capacitor on the transceiver side ("CL") or on the
antenna side ("LC"), or bypassed. The antenna seen through it is a dipole-like resonant
impedance per antenna socket (resonant at 7.1, 14.2 and 3.6 MHz), a short-wire "bad antenna",
or fixed values. Forward and reflected power go out as ADC readings under the square-law
detector with the same offsets and coefficients the controller uses by default, so its
conversions give back the modelled watts; the reflected detector also sees the directivity
leak the controller subtracts. The amplifier trips to standby and latches fault bits, until
"CP", when a reading exceeds the thresholds of "TS" or the SWR exceeds swr_trip (3.0) while it
operates, and it stands by outside the amateur bands. "MP" (protection mode) is only recorded.
The heatsink warms with the dissipated power and cools towards ambient, faster with more fan;
the board temperature follows it.
"""

import argparse
import collections
import dataclasses
import json
import math
import os
import selectors
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from control import ControlSocket, run_until_signalled  # noqa: E402
from ptyutil import PtyPort  # noqa: E402

FRAME_MAX = 500  # bytes without ';' before the receive buffer is thrown away
FRAMES_KEPT = 5000
REFUSAL_MARKERS = "?!&"


# ---------------------------------------------------------------- wire helpers

def crc8_maxim(data):
    """Dallas/Maxim 1-Wire CRC: reflected polynomial 0x8C, initial value 0, no final XOR."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def frame(text):
    """Answer frame: upper-case CRC digits, then the text."""
    body = text.encode("ascii")
    return b"%02X" % crc8_maxim(body) + body


def escape(data):
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        elif b == 0x0D:
            out.append("\\r")
        elif b == 0x0A:
            out.append("\\n")
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


# ---------------------------------------------------------------- tuner word

# Word bit carrying each bit of L and of C (index = value bit).
L_BITS = (1, 3, 5, 7, 13, 11, 9, 19, 21)
C_BITS = (15, 2, 4, 6, 14, 12, 10, 8, 20)
BIT_BYPASS, BIT_LC, BIT_CL = 16, 18, 23
BYPASS_WORD = 1 << BIT_BYPASS


def gather_bits(word, bits):
    """The value whose bit i is the word's bit bits[i]."""
    return sum(1 << i for i, b in enumerate(bits) if word >> b & 1)


def tuner_from_word(word):
    """(L, C, mode) of a tuner word; a word with no or several arrangement bits leaves the
    tuner out of circuit."""
    mode_bits = [b for b in (BIT_CL, BIT_LC, BIT_BYPASS) if word >> b & 1]
    if mode_bits == [BIT_CL]:
        mode = "CL"
    elif mode_bits == [BIT_LC]:
        mode = "LC"
    else:
        mode = "bypass"
    return gather_bits(word, L_BITS), gather_bits(word, C_BITS), mode


def word_from_tuner(l, c, mode):
    word = {"CL": 1 << BIT_CL, "LC": 1 << BIT_LC}.get(mode, BYPASS_WORD)
    for i, b in enumerate(L_BITS):
        if l >> i & 1:
            word |= 1 << b
    for i, b in enumerate(C_BITS):
        if c >> i & 1:
            word |= 1 << b
    return word


# ---------------------------------------------------------------- RF model

Z0 = 50.0
L_UNIT_H = 0.05e-6
C_UNIT_F = 5e-12
COIL_Q = 150.0
# Antenna sockets 1-3: dipole-like antennas resonant at f0 (Hz) with radiation resistance r0
# at resonance and reactance slope xk; the bad antenna is a short wire, far from 50 ohm.
ANTENNAS = {1: (7.1e6, 60.0, 150.0), 2: (14.2e6, 60.0, 150.0), 3: (3.6e6, 60.0, 150.0)}
BAD_ANTENNA = (25e6, 20.0, 400.0)
R_MIN, R_MAX = 8.0, 900.0

HAM_BANDS = (
    (1800000, 2000000), (3500000, 4000000), (5330500, 5450000), (7000000, 7300000),
    (10100000, 10150000), (14000000, 14350000), (18068000, 18168000), (21000000, 21450000),
    (24890000, 24990000), (28000000, 29700000), (50000000, 54000000),
)


def antenna_impedance(freq_hz, antenna=1, bad=False):
    f0, r0, xk = BAD_ANTENNA if bad else ANTENNAS.get(antenna, ANTENNAS[1])
    u = max(freq_hz, 1.0) / f0
    r = min(max(r0 * u * u, R_MIN), R_MAX)
    return complex(r, xk * (u - 1.0 / u))


def tuner_input_impedance(z_ant, freq_hz, l, c, mode):
    """Impedance the amplifier sees through the L network."""
    w = 2 * math.pi * max(freq_hz, 1.0)
    xl = w * l * L_UNIT_H
    z_l = complex(xl / COIL_Q, xl)
    y_c = complex(0.0, w * c * C_UNIT_F)
    if mode == "CL":  # shunt C on the transceiver side, series L towards the antenna
        return 1.0 / (1.0 / (z_ant + z_l) + y_c)
    if mode == "LC":  # series L on the transceiver side, shunt C across the antenna
        return z_l + 1.0 / (1.0 / z_ant + y_c)
    return z_ant


def reflection(z):
    return abs((z - Z0) / (z + Z0))


def swr_from_gamma(gamma):
    if gamma >= 0.98:
        return 100.0
    return min((1 + gamma) / (1 - gamma), 100.0)


# ---------------------------------------------------------------- detectors and sensors

@dataclasses.dataclass
class Detector:
    """Square-law detector constants; the defaults are those the controller assumes with no
    calibration table."""
    k_fwd: float = 5.156579e-6
    k_refl: float = 3.3262754e-6
    k_pwin: float = 5.5078103e-6
    k_dir: float = -0.007
    off_fwd: int = 140
    off_refl: int = 100
    off_pwin: int = 150


def adc_from_watts(watts, offset, k):
    """ADC reading a power produces: square law (raw + offset)^2 above raw = offset, the straight
    line through zero below it."""
    if watts <= 0 or k <= 0:
        return 0
    if offset > 0 and watts < 4 * k * offset * offset:
        raw = watts / (4 * k * offset)
    else:
        raw = math.sqrt(watts / k) - offset
    return max(0, min(4095, int(round(raw))))


# Thermistor: (degrees C, kOhm) from -40 to 125 C in 5 degree steps, read through 10 kOhm.
NTC = (
    (-40, 347.808), (-35, 248.591), (-30, 179.973), (-25, 131.832), (-20, 97.679),
    (-15, 73.119), (-10, 55.301), (-5, 42.257), (0, 32.582), (5, 25.324), (10, 19.847),
    (15, 15.679), (20, 12.478), (25, 10.000), (30, 8.068), (35, 6.552), (40, 5.353),
    (45, 4.399), (50, 3.635), (55, 3.020), (60, 2.521), (65, 2.115), (70, 1.783),
    (75, 1.510), (80, 1.284), (85, 1.096), (90, 0.939), (95, 0.808), (100, 0.698),
    (105, 0.605), (110, 0.527), (115, 0.460), (120, 0.403), (125, 0.354),
)


def adc_from_celsius(celsius):
    t = max(NTC[0][0], min(NTC[-1][0], celsius))
    r = NTC[-1][1]
    for (t0, r0), (t1, r1) in zip(NTC, NTC[1:]):
        if t0 <= t <= t1:
            r = r0 + (t - t0) / (t1 - t0) * (r1 - r0)
            break
    return max(0, min(4095, int(round(4095 * r / (10 + r)))))


def adc_from_amps(amps):
    return max(0, min(4095, int(round(amps * 4096 / 14.05))))


# ---------------------------------------------------------------- state

@dataclasses.dataclass
class Eeprom:
    serial: str = "BZ2024-000123"
    company: str = "Bench Amplifier Works"
    amp_type: str = "0"  # '0' EU, '1' USA
    max_power: str = "0"  # '0' 60 W class, '1' 120 W class
    hw_version: str = "01.002"
    multiplier: str = "1.000000000"

    LIMITS = {"serial": 32, "company": 32, "amp_type": 1, "max_power": 1, "hw_version": 6,
              "multiplier": 32}

    def page(self, n):
        if n == 0:
            data = self.serial
        elif n == 1:
            data = self.company
        elif n == 2:
            data = self.amp_type + self.max_power + self.hw_version
        else:
            data = self.multiplier
        raw = data.encode("ascii")[:32].ljust(32, b"\0")
        return "".join("%02X" % b for b in raw)

    def multiplier_value(self):
        try:
            v = float(self.multiplier)
        except ValueError:
            return 1.0
        return v if 0 < v < 2 else 1.0


@dataclasses.dataclass
class AmpState:
    """Everything the simulated controller knows, plus the outside world it measures."""
    # outside world
    freq_hz: int = 14200000  # the carrier actually present: what the antenna sees and FM measures
    tx: bool = False
    drive_w: float = 0.0
    ant_r: object = None  # override of the antenna model, ohm, or None
    ant_x: object = None
    bad_antenna: bool = False
    ambient_c: float = 25.0
    temp_heatsink_c: float = 25.0
    temp_board_c: float = 25.0
    # controller settings (volatile; a reset returns them to these values)
    fa_hz: int = 0  # operating frequency last given with FA
    antenna: int = 1
    antenna_in: int = 0
    tuner_word: int = BYPASS_WORD
    atten: int = 0
    bypass: bool = False
    protect: bool = False
    fan_pct: int = 100
    fan_mode: int = 1
    thresholds: tuple = (4095, 4095, 1500, 3700)  # input, forward, reflected, current (ADC)
    ps_params: tuple = (0, 0, 0, 0)
    gm_params: tuple = (0, 0)
    freq_sense: tuple = (0, 0)
    filter_mask: int = 0
    multiplier: float = 1.0
    # controller state
    reset_flag: bool = False
    trip_faults: int = 0  # latched by the controller's own protection, cleared by CP
    high_swr_latch: bool = False
    # stored in the controller's EEPROM, kept across resets
    eeprom: Eeprom = dataclasses.field(default_factory=Eeprom)
    general_settings: str = "0000000000"
    fw_version: str = "001.012"
    # model constants the bench may change
    detector: Detector = dataclasses.field(default_factory=Detector)
    swr_trip: float = 3.0
    status3: int = 0
    thermal_speed: float = 1.0
    # injected faults
    forced_faults: int = 0
    silence: object = None  # frames still to ignore; -1 until cleared; None off
    bad_crc: int = 0
    refuse: int = 0
    refuse_cmd: object = None
    refuse_marker: str = "?"
    refuse_silent: bool = False
    high_swr: object = None  # status answers still to go; -1 until cleared; None off
    over_temp: object = None
    over_temp_c: float = 90.0
    burst: int = 0  # extra status answers after the next answer
    burst_cmd: object = None
    burst_now: int = 0  # extra status answers to send at once, unprompted
    late: int = 0
    late_cmd: object = None
    late_s: float = 1.6
    noise: int = 0
    # bookkeeping
    frames_rx: int = 0
    frames_tx: int = 0
    clock: float = 0.0  # monotonic time the thermal model has reached

    VOLATILE = ("antenna", "antenna_in", "tuner_word", "atten", "bypass", "protect", "fan_pct",
                "fan_mode", "thresholds", "ps_params", "gm_params", "freq_sense", "filter_mask",
                "trip_faults", "high_swr_latch")

    def power_on(self):
        fresh = AmpState()
        for name in self.VOLATILE:
            setattr(self, name, getattr(fresh, name))
        self.multiplier = self.eeprom.multiplier_value()


@dataclasses.dataclass
class Reading:
    """What the controller's sensors see at one moment."""
    pwin_w: float
    fwd_w: float
    refl_w: float
    gamma: float
    swr: float
    current_a: float
    dissipation_w: float
    in_path: bool  # amplifier stage in the signal path (not standby)
    band_standby: bool
    z_ant: complex
    z_in: complex


def power_class(st):
    """(rated W, gain, supply V) of the power class on EEPROM page 2."""
    if st.eeprom.max_power == "1":
        return 120.0, 20.0, 48.0
    return 60.0, 12.0, 13.8


def in_band(freq_hz):
    return any(lo <= freq_hz <= hi for lo, hi in HAM_BANDS)


def antenna_z(st):
    model = antenna_impedance(st.freq_hz, st.antenna, st.bad_antenna)
    r = model.real if st.ant_r is None else float(st.ant_r)
    x = model.imag if st.ant_x is None else float(st.ant_x)
    return complex(max(r, 0.1), x)


def measure(st, amp_allowed=True):
    """The sensors' view: powers, current and heat with the present settings. amp_allowed
    False asks what happens once the protection has put the amplifier in standby."""
    rated, gain, supply = power_class(st)
    band_standby = st.tx and not in_band(st.freq_hz)
    in_path = (amp_allowed and not st.bypass and not st.trip_faults and not st.high_swr_latch
               and not band_standby)
    drive = st.drive_w if st.tx else 0.0
    if in_path:
        pads_db = (3 if st.atten & 2 else 0) + (2 if st.atten & 1 else 0)
        if st.freq_hz > 30e6:
            gain *= 0.7  # the output stage runs out of gain on 6 m
        linear = drive * 10 ** (-pads_db / 10) * gain * st.multiplier
        psat = 1.15 * rated
        fwd = psat * math.tanh(linear / psat)
    else:
        fwd = drive * 0.95  # bypass relays and coupler loss
    l, c, mode = tuner_from_word(st.tuner_word)
    z_ant = antenna_z(st)
    z_in = tuner_input_impedance(z_ant, st.freq_hz, l, c, mode)
    gamma = reflection(z_in)
    if st.high_swr is not None:
        gamma = max(gamma, 0.6)
    refl = fwd * gamma * gamma
    if in_path and st.tx:
        efficiency = 0.55
        current = fwd / efficiency / supply + 1.2
        dissipation = fwd / efficiency - fwd + 1.2 * supply
    elif in_path:
        current, dissipation = 0.4, 0.4 * supply
    else:
        current, dissipation = 0.15, 0.15 * supply
    return Reading(drive, fwd, refl, gamma, swr_from_gamma(gamma), current, dissipation,
                   in_path, band_standby, z_ant, z_in)


def raw_readings(st, rd):
    d = st.detector
    # The reflected detector also picks up a share of the forward wave, which the
    # controller's directivity coefficient takes out again.
    refl_detected = rd.refl_w - d.k_dir * rd.fwd_w
    peak = 0 if rd.fwd_w <= 0 else max(0, min(4095, int(round(math.sqrt(rd.fwd_w / d.k_fwd)))))
    return {
        "pwin": adc_from_watts(rd.pwin_w, d.off_pwin, d.k_pwin),
        "fwd": adc_from_watts(rd.fwd_w, d.off_fwd, d.k_fwd),
        "refl": adc_from_watts(refl_detected, d.off_refl, d.k_refl),
        "current": adc_from_amps(rd.current_a),
        "board": adc_from_celsius(st.temp_board_c),
        "heatsink": adc_from_celsius(st.temp_heatsink_c),
        "peak": peak,
    }


def check_protection(st):
    """Latches the trips a reading in operation would cause; returns the reading after them."""
    rd = measure(st)
    if rd.in_path and st.tx:
        raw = raw_readings(st, rd)
        thr_pwin, thr_fwd, thr_refl, thr_cur = st.thresholds
        trips = 0
        if raw["current"] > thr_cur:
            trips |= 0x01
        if raw["refl"] > thr_refl:
            trips |= 0x02
        if raw["fwd"] > thr_fwd:
            trips |= 0x04
        if raw["pwin"] > thr_pwin:
            trips |= 0x20
        if rd.fwd_w > 5.0 and rd.swr > st.swr_trip:
            st.high_swr_latch = True
        st.trip_faults |= trips
        if trips or st.high_swr_latch:
            rd = measure(st)
    if st.high_swr is not None:
        st.high_swr_latch = True
    return rd


HEATSINK_J_PER_K = 150.0
HEATSINK_W_PER_K = 0.5  # still air; the fan adds up to four times that
BOARD_TAU_S = 30.0


def thermal_step(st, dissipation_w, seconds):
    """Advances both temperatures by seconds of model time."""
    if st.over_temp is not None:
        st.temp_heatsink_c = st.temp_board_c = st.over_temp_c
        return
    remaining = seconds
    while remaining > 0:
        dt = min(remaining, 1.0)
        remaining -= dt
        g = HEATSINK_W_PER_K * (1 + 4 * st.fan_pct / 100.0)
        st.temp_heatsink_c += dt * (dissipation_w - g * (st.temp_heatsink_c - st.ambient_c)) \
            / HEATSINK_J_PER_K
        board_target = st.ambient_c + 3.0 + 0.6 * (st.temp_heatsink_c - st.ambient_c)
        st.temp_board_c += (board_target - st.temp_board_c) * min(1.0, dt / BOARD_TAU_S)


def advance(st, now):
    """Brings the model up to now: heat from the time since the last event."""
    if st.clock:
        rd = measure(st)
        thermal_step(st, rd.dissipation_w, max(0.0, now - st.clock) * st.thermal_speed)
    st.clock = now


def faults_byte(st):
    return (st.trip_faults | st.forced_faults | (0x80 if st.reset_flag else 0)
            | (0x40 if st.tx and not in_band(st.freq_hz) and not st.bypass else 0)) & 0xFF


def status_answer(st):
    rd = check_protection(st)
    raw = raw_readings(st, rd)
    n0 = (0x01 if st.antenna_in else 0) | (0x08 if st.atten & 2 else 0) \
        | (0x04 if st.atten & 1 else 0)
    n1 = (0x01 if st.tx else 0) | (0x02 if st.high_swr_latch else 0) \
        | (0x04 if st.trip_faults or st.high_swr_latch else 0) | (0x00 if rd.in_path else 0x08)
    f = faults_byte(st)
    return "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0%04d;" % (
        n0, n1, raw["pwin"], raw["fwd"], raw["refl"], raw["current"], raw["board"],
        raw["heatsink"], f & 0xF, f >> 4, st.status3 & 0xF, raw["peak"])


def snapshot(st):
    rd = check_protection(st)
    l, c, mode = tuner_from_word(st.tuner_word)
    return {
        "freq_hz": st.freq_hz, "fa_hz": st.fa_hz, "tx": st.tx, "drive_w": st.drive_w,
        "fwd_w": round(rd.fwd_w, 3), "refl_w": round(rd.refl_w, 3), "pwin_w": round(rd.pwin_w, 3),
        "swr": round(rd.swr, 3), "current_a": round(rd.current_a, 3),
        "temp_board_c": round(st.temp_board_c, 3),
        "temp_heatsink_c": round(st.temp_heatsink_c, 3), "ambient_c": st.ambient_c,
        "fan_pct": st.fan_pct, "fan_mode": st.fan_mode,
        "tuner": {"l": l, "c": c, "mode": mode, "word": st.tuner_word},
        "atten": st.atten, "bypass": st.bypass, "operate": rd.in_path, "protect": st.protect,
        "faults": faults_byte(st), "high_swr": st.high_swr_latch, "reset_flag": st.reset_flag,
        "antenna": st.antenna, "antenna_in": st.antenna_in,
        "ant_r": round(rd.z_ant.real, 3), "ant_x": round(rd.z_ant.imag, 3),
        "bad_antenna": st.bad_antenna, "thresholds": list(st.thresholds),
        "filter_mask": st.filter_mask, "multiplier": st.multiplier,
        "general_settings": st.general_settings, "eeprom": dataclasses.asdict(st.eeprom),
        "raw": raw_readings(st, rd),
        "frames_rx": st.frames_rx, "frames_tx": st.frames_tx,
        "silent": st.silence is not None,
        "injections": {"silence": st.silence, "bad_crc": st.bad_crc, "refuse": st.refuse,
                       "high_swr": st.high_swr, "over_temp": st.over_temp,
                       "forced_faults": st.forced_faults, "burst": st.burst, "late": st.late,
                       "noise": st.noise},
    }


# ---------------------------------------------------------------- commands

class Refused(Exception):
    pass


def _digits(text, count):
    if len(text) != count or not text.isdigit():
        raise Refused()
    return int(text)


def _fields(text, widths):
    if len(text) != sum(widths):
        raise Refused()
    out, pos = [], 0
    for w in widths:
        out.append(_digits(text[pos:pos + w], w))
        pos += w
    return tuple(out)


def execute(st, cmd):
    """Carries out one command (text with its ';') and returns the answer text.
    Raises Refused for an unknown or malformed command."""
    letters, arg = cmd[:2], cmd[2:-1]
    if letters == "ST" and arg == "":
        return status_answer(st)
    if letters == "FM" and arg == "":
        return "FM%d%011d;" % (1 if st.tx else 0, st.freq_hz)
    if cmd == "VSM;":
        return "VSM%s;" % st.fw_version[:7]
    if letters == "FA":
        # The controller tells the amplifier the operating frequency; the carrier itself comes
        # from the transceiver, so the antenna model keeps following freq_hz.
        st.fa_hz = _digits(arg, 11)
    elif letters == "SA":
        n = _digits(arg, 1)
        if not 1 <= n <= 3:
            raise Refused()
        st.antenna = n
    elif letters == "AN":
        st.antenna_in = _digits(arg, 1)
    elif letters == "MT":
        if arg == "":
            return "MT1%08X;" % st.tuner_word
        if len(arg) != 9 or arg[0] != "1":
            raise Refused()
        try:
            st.tuner_word = int(arg[1:], 16)
        except ValueError:
            raise Refused()
    elif letters == "FS":
        st.freq_sense = _fields(arg, (1, 4))
    elif letters == "CP":
        if len(arg) != 4:
            raise Refused()
        st.trip_faults = 0
        st.high_swr_latch = False
    elif letters == "AT":
        if arg not in ("00", "01", "10", "11"):
            raise Refused()
        st.atten = int(arg, 2)
    elif letters == "MP":
        if arg not in ("0", "1"):
            raise Refused()
        st.protect = arg == "1"
    elif letters == "AB":
        if arg not in ("0", "1"):
            raise Refused()
        st.bypass = arg == "1"
    elif letters == "TS":
        st.thresholds = _fields(arg, (4, 4, 4, 4))
    elif letters == "PS":
        st.ps_params = _fields(arg, (4, 4, 4, 4))
    elif letters == "GM":
        st.gm_params = _fields(arg, (4, 4))
    elif letters == "FN":
        mode, pct = _fields(arg, (1, 3))
        if mode not in (1, 2) or pct > 100:
            raise Refused()
        st.fan_mode, st.fan_pct = mode, pct
    elif letters == "SF":
        if len(arg) != 7 or not arg.startswith("30000"):
            raise Refused()
        try:
            st.filter_mask = int(arg[5:], 16)
        except ValueError:
            raise Refused()
    elif letters == "MR":
        if arg not in ("0", "1"):
            raise Refused()
        if arg == "0":
            st.reset_flag = False  # the controller has seen the restart
    elif letters == "GS":
        if arg == "":
            return "GS%s;" % st.general_settings
        if len(arg) != 10:
            raise Refused()
        st.general_settings = arg
    elif letters == "ER":
        if len(arg) != 4 or arg[:3] != "000" or arg[3] not in "0123":
            raise Refused()
        return "ER000%s%s;" % (arg[3], st.eeprom.page(int(arg[3])))
    elif letters == "CM":
        try:
            value = float(arg)
        except ValueError:
            raise Refused()
        if not 0 < value < 2:
            raise Refused()
        st.multiplier = value
    else:
        raise Refused()
    return cmd  # settings are confirmed by echoing the command


# ---------------------------------------------------------------- control requests

class BadRequest(Exception):
    pass


def _num(v, name, lo=None):
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise BadRequest("%s must be a number" % name)
    if lo is not None and v < lo:
        raise BadRequest("%s must be at least %s" % (name, lo))
    return v


def _int(v, name, lo, hi):
    if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
        raise BadRequest("%s must be an integer from %d to %d" % (name, lo, hi))
    return v


def _bool(v, name):
    if not isinstance(v, bool):
        raise BadRequest("%s must be true or false" % name)
    return v


def _letters(v):
    """The two letters of a command that an injection is limited to, or None for any command."""
    if v is not None and (not isinstance(v, str) or len(v) != 2):
        raise BadRequest("cmd must be the two letters of a command")
    return v


def _eeprom_changes(v):
    if not isinstance(v, dict):
        raise BadRequest("eeprom must be an object")
    out = {}
    for k, val in v.items():
        if k not in Eeprom.LIMITS:
            raise BadRequest("unknown eeprom field: %s" % k)
        if k == "multiplier" and not isinstance(val, str):
            val = "%.9f" % _num(val, "eeprom.multiplier")
        if not isinstance(val, str) or not val.isascii() or len(val) > Eeprom.LIMITS[k]:
            raise BadRequest("eeprom.%s must be ASCII text of at most %d characters"
                             % (k, Eeprom.LIMITS[k]))
        out[k] = val
    return out


def _detector_changes(v):
    if not isinstance(v, dict):
        raise BadRequest("detector must be an object")
    out = {}
    for k, val in v.items():
        if k.startswith("k_"):
            if k not in ("k_fwd", "k_refl", "k_pwin", "k_dir"):
                raise BadRequest("unknown detector field: %s" % k)
            out[k] = float(_num(val, k))
        elif k in ("off_fwd", "off_refl", "off_pwin"):
            out[k] = _int(val, k, 0, 4095)
        else:
            raise BadRequest("unknown detector field: %s" % k)
    return out


SETTERS = {
    "freq_hz": lambda v: _int(v, "freq_hz", 0, 99999999999),
    "tx": lambda v: _bool(v, "tx"),
    "drive_w": lambda v: float(_num(v, "drive_w", 0)),
    "ant_r": lambda v: None if v is None else float(_num(v, "ant_r", 0.1)),
    "ant_x": lambda v: None if v is None else float(_num(v, "ant_x")),
    "bad_antenna": lambda v: _bool(v, "bad_antenna"),
    "temp_board_c": lambda v: float(_num(v, "temp_board_c", -60)),
    "temp_heatsink_c": lambda v: float(_num(v, "temp_heatsink_c", -60)),
    "ambient_c": lambda v: float(_num(v, "ambient_c", -60)),
    "faults": lambda v: _int(v, "faults", 0, 255),
    "swr_trip": lambda v: float(_num(v, "swr_trip", 1)),
    "status3": lambda v: _int(v, "status3", 0, 15),
    "thermal_speed": lambda v: float(_num(v, "thermal_speed", 0)),
    "eeprom": _eeprom_changes,
    "detector": _detector_changes,
}

FAULTS = ("silence", "bad_crc", "refuse", "reset", "high_swr", "over_temp", "burst", "late", "noise",
          "clear")


def op_set(st, req):
    changes = {}
    for key, val in req.items():
        if key == "op":
            continue
        if key not in SETTERS:
            raise BadRequest("unknown key: %s" % key)
        changes[key] = SETTERS[key](val)
    # Checked in full before anything changes, so a bad request leaves the state as it was.
    for key, val in changes.items():
        if key == "eeprom":
            for k, v in val.items():
                setattr(st.eeprom, k, v)
            if "multiplier" in val:
                st.multiplier = st.eeprom.multiplier_value()
        elif key == "detector":
            for k, v in val.items():
                setattr(st.detector, k, v)
        elif key == "faults":
            st.forced_faults = val
        else:
            setattr(st, key, val)


def op_inject(st, req):
    fault = req.get("fault")
    if fault not in FAULTS:
        raise BadRequest("unknown fault: %r (one of %s)" % (fault, ", ".join(FAULTS)))
    count = req.get("count")
    if count is not None:
        count = _int(count, "count", 1, 10**9)
    if fault == "silence":
        st.silence = -1 if count is None else count
    elif fault == "bad_crc":
        st.bad_crc = count or 1
    elif fault == "refuse":
        cmd = _letters(req.get("cmd"))
        marker = req.get("marker", "?")
        if marker not in tuple(REFUSAL_MARKERS):
            raise BadRequest("marker must be one of %s" % REFUSAL_MARKERS)
        silent = _bool(req.get("silent", False), "silent")
        st.refuse, st.refuse_cmd, st.refuse_marker, st.refuse_silent = \
            count or 1, cmd, marker, silent
    elif fault == "reset":
        st.power_on()
        st.reset_flag = True
    elif fault == "high_swr":
        st.high_swr = -1 if count is None else count
    elif fault == "over_temp":
        value = req.get("value", 90.0)
        st.over_temp_c = float(_num(value, "value"))
        st.over_temp = -1 if count is None else count
        thermal_step(st, 0.0, 0.0)
    elif fault == "burst":
        cmd = _letters(req.get("cmd"))
        if _bool(req.get("now", False), "now"):
            st.burst_now = count or 100
        else:
            st.burst, st.burst_cmd = count or 100, cmd
    elif fault == "late":
        cmd = _letters(req.get("cmd"))
        delay = _num(req.get("delay_ms", 1600), "delay_ms", 0)
        if delay > 60000:
            raise BadRequest("delay_ms must be at most 60000")
        st.late, st.late_cmd, st.late_s = count or 1, cmd, delay / 1000.0
    elif fault == "noise":
        st.noise = count or 1
    elif fault == "clear":
        st.silence = st.high_swr = st.over_temp = st.refuse_cmd = st.late_cmd = st.burst_cmd = None
        st.bad_crc = st.refuse = st.forced_faults = st.burst = st.burst_now = st.late = st.noise = 0
        st.trip_faults, st.high_swr_latch = 0, False


def _count_down(value):
    """One use of an injection: -1 lasts until cleared, a count runs out to None."""
    if value is None or value < 0:
        return value
    return value - 1 if value > 1 else None


# ---------------------------------------------------------------- the simulator

class AmpSim:
    def __init__(self, root, link="dev/ttyAMA0", speed=1.0, reply_delay=0.0, clock=time.monotonic):
        self.root = Path(root)
        self.st = AmpState(thermal_speed=speed)
        self.st.power_on()
        self.reply_delay = reply_delay
        self.clock = clock
        self.link_path = self.root / link
        self.sock_path = self.root / "run" / "ampsim.sock"
        self.log_path = self.root / "var" / "log" / "ampsim.log"
        self.frames = collections.deque(maxlen=FRAMES_KEPT)
        self.seq = 0
        self.rxbuf = b""
        self.stopping = False
        self.held = []  # (due time, answer text) of answers held back on purpose
        self.noise_rng = random.Random(0x5EED)

    # -- traffic log

    def record(self, direction, data, note=None, body=None):
        """Keeps and logs one frame; body is the command without its CRC digits (and without
        any line noise in front of it) when the frame is well formed."""
        self.seq += 1
        now = time.time()
        text = escape(data)
        entry = {"seq": self.seq, "t": now, "dir": direction, "text": text,
                 "body": escape(body if body is not None else data)}
        if note:
            entry["note"] = note
        self.frames.append(entry)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + ".%03d" % (
            int(now * 1000) % 1000)
        self.log.write("%s %s %s\n" % (stamp, direction.upper(), text))
        self.log.flush()

    # -- serial side

    def on_serial(self):
        data = self.port.read()
        if not data:
            return
        self.rxbuf += data
        while True:
            end = self.rxbuf.find(b";")
            if end < 0:
                break
            raw, self.rxbuf = self.rxbuf[:end + 1], self.rxbuf[end + 1:]
            self.on_frame(raw)
        if len(self.rxbuf) > FRAME_MAX:
            self.record("rx", self.rxbuf, "overflow, discarded")
            self.rxbuf = b""

    def on_frame(self, raw):
        st = self.st
        st.frames_rx += 1
        advance(st, self.clock())
        if st.silence is not None:
            st.silence = _count_down(st.silence)
            self.record("rx", raw, "ignored: silence")
            return
        # Line noise (a break, stray CR/LF) can sit in front of a frame; the frame itself
        # is printable text only.
        start = 0
        while start < len(raw) and not 0x21 <= raw[start] <= 0x7E:
            start += 1
        framed = raw[start:]
        if len(framed) < 4:
            self.record("rx", raw, "too short")
            return
        try:
            crc = int(framed[:2].decode("ascii"), 16)
            cmd = framed[2:].decode("ascii")
        except (UnicodeDecodeError, ValueError):
            self.record("rx", raw, "not a frame")
            return
        if crc != crc8_maxim(framed[2:]):
            self.record("rx", raw, "bad crc", framed[2:])
            return
        self.record("rx", raw, body=framed[2:])
        if st.refuse and (st.refuse_cmd is None or cmd[:2] == st.refuse_cmd):
            st.refuse -= 1
            if st.refuse_silent:
                return
            self.send(cmd[:2].rstrip(";") + st.refuse_marker + ";")
            return
        try:
            answer = execute(st, cmd)
        except Refused:
            answer = cmd[:2].rstrip(";") + "?;"
        if cmd[:2] == "ST":
            st.high_swr = _count_down(st.high_swr)
            if st.over_temp is not None:
                st.over_temp = _count_down(st.over_temp)
        if st.late and (st.late_cmd is None or cmd[:2] == st.late_cmd):
            st.late -= 1
            self.held.append((time.monotonic() + st.late_s, answer))
            return
        self.send(answer)
        if st.burst and (st.burst_cmd is None or cmd[:2] == st.burst_cmd):
            extra, st.burst = st.burst, 0
            self.send_extra(extra)

    def send_extra(self, count):
        """Status answers nobody asked for, back to back."""
        for _ in range(count):
            self.send(status_answer(self.st), "extra answer on purpose")

    def send_held(self):
        """Sends the held-back answers that are due; returns seconds to the next one, or None."""
        now = time.monotonic()
        due = [h for h in self.held if h[0] <= now]
        self.held = [h for h in self.held if h[0] > now]
        for _, answer in due:
            self.send(answer, "late on purpose")
        return min(h[0] for h in self.held) - now if self.held else None

    def send(self, text, note=None):
        data = frame(text)
        if note is None and self.st.noise:
            self.st.noise -= 1
            # Printable and control bytes around a ';', as a loose connector or a key-down
            # click makes them; always three bytes or more before the ';', so they form a frame.
            rng = self.noise_rng
            junk = bytes(rng.choice(b"\x00\x07\x13\x7f\xff#xq") for _ in range(rng.randint(3, 8)))
            junk += b";" + bytes(rng.choice(b"\x00\x13\x7fzq") for _ in range(rng.randint(0, 3)))
            self.port.write(junk)
            self.record("tx", junk, "line noise on purpose")
        if note is None and self.st.bad_crc:
            self.st.bad_crc -= 1
            data = b"%02X" % (int(data[:2], 16) ^ 0x5A) + data[2:]
            note = "crc spoiled on purpose"
        if self.reply_delay:
            time.sleep(self.reply_delay)
        sent = self.port.write(data)
        if sent < len(data):
            note = "terminal full, %d of %d bytes written" % (sent, len(data))
        self.st.frames_tx += 1
        self.record("tx", data, note, data[2:])

    # -- control side

    def request(self, line):
        try:
            req = json.loads(line)
        except (ValueError, UnicodeDecodeError) as e:
            return {"ok": False, "error": "bad JSON: %s" % e}
        if not isinstance(req, dict):
            return {"ok": False, "error": "a request is a JSON object"}
        op = req.get("op")
        st = self.st
        advance(st, self.clock())
        try:
            if op == "state":
                return {"ok": True, "state": snapshot(st)}
            if op == "set":
                op_set(st, req)
                return {"ok": True}
            if op == "inject":
                op_inject(st, req)
                if st.burst_now:
                    extra, st.burst_now = st.burst_now, 0
                    self.send_extra(extra)
                return {"ok": True}
            if op == "unplug":
                if self.unplugged is None:
                    self.sel.unregister(self.port.fileno())
                    self.port.close()
                    self.unplugged, self.port = self.port, UnpluggedPort()
                    self.rxbuf = b""
                return {"ok": True}
            if op == "replug":
                if self.unplugged is not None:
                    self.port = PtyPort(link=self.link_path)
                    self.unplugged = None
                    self.sel.register(self.port.fileno(), selectors.EVENT_READ, "serial")
                return {"ok": True}
            if op == "frames":
                since = req.get("since", 0)
                since = _int(since, "since", 0, 2**62)
                frames = [f for f in self.frames if f["seq"] >= since]
                return {"ok": True, "frames": frames, "next": self.seq + 1}
        except BadRequest as e:
            return {"ok": False, "error": str(e)}
        return {"ok": False, "error": "unknown op: %r" % (op,)}

    # -- life cycle

    def start(self):
        self.unplugged = None
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        self.log = open(self.log_path, "a", encoding="ascii")
        self.port = PtyPort(link=self.link_path)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.port.fileno(), selectors.EVENT_READ, "serial")
        self.control = ControlSocket(self.sock_path, self.sel, self.request)
        self.st.clock = self.clock()

    def serve(self, wake_fd=None):
        if wake_fd is not None:
            self.sel.register(wake_fd, selectors.EVENT_READ, "wake")
        while not self.stopping:
            wait = self.send_held()
            for key, _ in self.sel.select(timeout=1.0 if wait is None else min(1.0, wait)):
                if self.control.handle(key):
                    pass
                elif key.data == "serial":
                    self.on_serial()
                elif key.data == "wake":
                    try:
                        os.read(wake_fd, 512)
                    except BlockingIOError:
                        pass

    def stop(self):
        self.control.close()
        self.port.close()
        self.log.close()


class UnpluggedPort:
    """Stands for the port while it is unplugged: nothing comes in, and what is sent is lost."""

    def read(self, size=4096):
        return b""

    def write(self, data):
        return 0

    def close(self):
        pass


def main(argv=None):
    ap = argparse.ArgumentParser(description="amplifier microcontroller simulator")
    ap.add_argument("--root", required=True, help="bench root directory")
    ap.add_argument("--link", default="dev/ttyAMA0", help="device link, relative to the root")
    ap.add_argument("--speed", type=float, default=1.0, help="thermal model time scale")
    ap.add_argument("--reply-delay-ms", type=float, default=0.0, help="delay before answers")
    args = ap.parse_args(argv)

    sim = AmpSim(args.root, args.link, args.speed, args.reply_delay_ms / 1000.0)
    return run_until_signalled(sim)


if __name__ == "__main__":
    sys.exit(main())

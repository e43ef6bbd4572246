"""Start and stop the program with the amplifier simulator in a temporary bench root.

    from harness import BenchRun, wait_for
    with BenchRun(settings={"FANmode": "1"}, eeprom={"serial": "SN-1"}) as run:
        run.wait_log("Init Linear Port", 10)
        f = run.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == "ST;", 10)

The root is laid out by bench/layout.py and removed again at the end. Settings given as a
dictionary go into opt/set/setup.txt before the program starts (keys missing from it keep the
program's defaults); simulator settings (eeprom, detector, ...) are applied over the control
socket before the program starts, so its very first commands already see them.
"""

import os
import random
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(os.environ.get("BIXZAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("BIXZAL_BIN", REPO / "build" / "bench" / "bixzal"))
sys.path.insert(0, str(REPO / "bench"))

from ampctl import AmpControl  # noqa: E402
from layout import make_root, set_key  # noqa: E402
from run import DEFAULT_REMOTE_PORT, Bench, PortClaim  # noqa: E402


# A program under a sanitizer runs several times slower (the thread checker's pass sets 4): every
# bound a test waits on the program with, and every pause that gives it time to act, grows by this
# factor. Waits are polls, so a larger bound costs nothing when the program is quick.
TIME_SCALE = float(os.environ.get("BIXZAL_TIME_SCALE") or 1)


def scaled(seconds):
    """seconds for a program running TIME_SCALE times slower than a plain build."""
    return seconds * TIME_SCALE


def wait_for(predicate, timeout, step=0.05):
    """Polls predicate until it holds or the deadline (timeout, scaled) passes; returns its last
    value."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# A short press is held at most this long, well below the tests' long-press time of 0.5 s
# (BTN_longpress_Time 5), which the program times on its own clock whatever its speed.
SHORT_PRESS_MAX_S = 0.35


def press_key(root, key, seconds=0.15, gap=0.4):
    """Presses front-panel key 1-6 for `seconds`, then lets it go and waits `gap`. A short press
    and the pause after it grow with the time scale, so that a slowed key thread (blocked while the
    last press's action writes the settings) sees both levels; a long press (over a second) is
    timed by the program and is held as given."""
    set_key(root, key, True)
    time.sleep(seconds if seconds > 1 else min(scaled(seconds), max(seconds, SHORT_PRESS_MAX_S)))
    set_key(root, key, False)
    time.sleep(scaled(gap))


def crc8_maxim(data):
    """CRC-8 of the Dallas/Maxim 1-Wire bus, for checking frames independently of both ends."""
    if isinstance(data, str):
        data = data.encode("ascii")
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def in_step_fault(frames, after, allowance=2, commands=12):
    """Why the link is not in step after seq `after`, or None when it is: from the program's
    command `allowance` + 1 on, each of `commands` commands got one answer with its own letters, and
    the program's next command shows that it took that answer (after a status answer the
    frequency poll or a queued command, after any other answer the status poll). None too when
    fewer commands have gone out yet: wait until `frames` hold allowance + commands + 1 of them."""
    sent = [f for f in frames if f["dir"] == "rx" and f["seq"] > after]
    if len(sent) < allowance + commands + 1:
        return None
    trace = "\n".join(f"  {f['dir']} {f['text']} {f.get('note', '')}" for f in frames if f["seq"] > after)
    for cmd, nxt in zip(sent[allowance:allowance + commands], sent[allowance + 1:allowance + commands + 1]):
        answers = [f for f in frames if f["dir"] == "tx" and cmd["seq"] < f["seq"] < nxt["seq"]]
        if len(answers) != 1 or "note" in answers[0] or answers[0]["body"][:2] != cmd["body"][:2]:
            return f"{cmd['body']} got {[a['text'] for a in answers]}\n{trace}"
        if (nxt["body"] == "ST;") == (cmd["body"] == "ST;"):
            return f"after {cmd['body']} answered {answers[0]['body']} came {nxt['body']}: another answer taken\n{trace}"
    return None


class ScaledAmpControl(AmpControl):
    """The simulator's control socket, whose frame waits grow with the time scale like wait_for."""

    def wait_frame(self, predicate, timeout=5.0, since=0, poll=0.02):
        return super().wait_frame(predicate, scaled(timeout), since, poll)


# Bank 0 in generic mode: no transceiver link, so no warning of a silent one comes and goes
# with the timing of a run. 20 m operates on antenna 1 with the tuner in circuit.
GENERIC_BANK = {"opt/set/antenna.txt": "!Gen\n" + "".join(
    f"{name} {lo} {hi} {op} 1 {bypass} 0 0.0\n" for name, lo, hi, op, bypass in (
        ("160m", 1800000, 2000000, 0, 1), ("80m", 3500000, 4000000, 0, 1), ("60m", 5330500, 5450000, 0, 1),
        ("40m", 7000000, 7300000, 1, 0), ("30m", 10100000, 10150000, 0, 1), ("20m", 14000000, 14350000, 1, 0),
        ("17m", 18068000, 18168000, 0, 1), ("15m", 21000000, 21450000, 0, 1), ("12m", 24890000, 24990000, 0, 1),
        ("10m", 28000000, 29700000, 0, 1), ("6m", 50000000, 54000000, 0, 1)))}


def free_port():
    """A free port the settings file can hold (TcpPort is read as a signed 16-bit number)."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


class BenchRun:
    """A temporary bench root with the amplifier simulator and, unless start_program is False,
    the program running in it."""

    def __init__(self, settings=None, start_program=True, files=None, **sim_settings):
        self.settings = settings
        self.files = files or {}  # root-relative path -> text, laid out before the program starts
        self.sim_settings = sim_settings
        self.want_program = start_program
        self.tmp = None
        self.bench = None
        self.amp = None
        self.root = None
        self.port_claim = None

    def start(self):
        if not BIN.is_file():
            raise RuntimeError(f"program not built: {BIN}")
        self.tmp = tempfile.TemporaryDirectory(prefix="bixzal-e2e-")
        try:
            self.root = make_root(Path(self.tmp.name) / "root", fresh=True)
            # The program serves remote clients on its settings' port, 6666 unless they name one,
            # even in local mode, and a bench started beside the tests takes that port: a run
            # that does not name it gets one of its own, and one in an empty root holds 6666 the
            # way a bench does, so neither takes it from the other.
            if self.settings:
                settings = dict(self.settings)
                settings.setdefault("TcpPort", str(free_port()))
                text = "".join(f"{k}: {v}\n" for k, v in settings.items())
                (self.root / "opt/set/setup.txt").write_text(text)
            elif not (self.root / "opt/set/setup.txt").exists() and "opt/set/setup.txt" not in self.files:
                self.port_claim = PortClaim.hold(DEFAULT_REMOTE_PORT)
            for rel, text in self.files.items():
                (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
                (self.root / rel).write_text(text)
            # The tests choose the radio, the settings and the remote port themselves.
            self.bench = Bench(self.root, binary=BIN, start_program=False, start_web=False, log=lambda m: None,
                               user_bench=False)
            self.bench.start()
            self.amp = ScaledAmpControl(self.root / "run" / "ampsim.sock")
            if self.sim_settings:
                settings = dict(self.sim_settings)
                if settings.get("thermal_speed") == 0:
                    # A frozen model starts from the power-on temperatures, whatever it warmed by
                    # between its start and this call on a busy machine.
                    settings.setdefault("temp_board_c", 25.0)
                    settings.setdefault("temp_heatsink_c", 25.0)
                self.amp.set(**settings)
            if self.want_program:
                self.start_program()
        except BaseException:
            self.stop()
            raise
        return self

    def start_program(self):
        self.bench.start_program()

    def stop(self):
        if self.amp is not None:
            self.amp.close()
            self.amp = None
        if self.bench is not None:
            self.bench.stop()
            self.bench = None
        if self.port_claim is not None:
            self.port_claim.release()
            self.port_claim = None
        if self.tmp is not None:
            self.tmp.cleanup()
            self.tmp = None

    def program_running(self):
        child = self.bench.children.get("bixzal") if self.bench else None
        return child is not None and child.returncode is None

    def log(self):
        """The program's log (system log lines and standard-error text) so far."""
        p = self.root / "var/log/bixzal.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def log_lines(self, needle):
        return [line for line in self.log().splitlines() if needle in line]

    def wait_log(self, needle, timeout):
        """True once a log line holds needle."""
        return bool(wait_for(lambda: needle in self.log(), timeout))

    def wait_in_step(self, after, timeout=20, **kw):
        """None once the link has gone on in step after seq `after` (see in_step_fault), else why
        not; "the link stopped talking" when too few commands came in time."""
        need = kw.get("allowance", 2) + kw.get("commands", 12) + 1
        if not wait_for(lambda: len(self.frames(after + 1, "rx")) >= need, timeout):
            return "the link stopped talking"
        return in_step_fault(self.frames(after + 1), after, **kw)

    def frames(self, since=0, direction=None):
        """Frames the simulator kept from seq since on, optionally only "rx" (from the program)
        or "tx" (the simulator's answers)."""
        got = self.amp.frames(since)["frames"]
        return [f for f in got if direction is None or f["dir"] == direction]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

"""The bench's web view: the live screen, the six keys, the simulated station and the logs.

Serves bench/web/ and a small JSON API on 127.0.0.1 with the standard library's threading HTTP
server. The screen is read from ROOT/dev/fb0 as it is (bytes blue, green, red, 0 per pixel)
and converted in the browser; a key press clears the key's bit in the level word of
ROOT/dev/mem; the station controls go to the amplifier simulator's control socket; the power
controller's replies go to its file (bench/powerctl.py).

    server = make_server(root, 8080, WebState(root))
    server.serve_forever()
"""

import collections
import json
import os
import re
import sys
import threading
import time
import zlib
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import layout  # noqa: E402
import powerctl  # noqa: E402
from ampctl import AmpControl  # noqa: E402
import remoteclient  # noqa: E402
import unit_texts  # noqa: E402
from ampsim import BIT_BYPASS, BIT_CL, BIT_LC, C_BITS, L_BITS, Detector, gather_bits  # noqa: E402

WEB_DIR = Path(__file__).resolve().parent / "web"
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}
# Logs the page may tail, by the name it asks for.
LOGS = {
    "bixzal": "var/log/bixzal.log",
    "bixzal.out": "var/log/bixzal.out",
    "ampsim": "var/log/ampsim.log",
    "trxsim": "var/log/trxsim.log",
    "commands": "var/log/commands.log",
}
LOG_FIRST_BYTES = 16384
LOG_CHUNK_BYTES = 65536
SIM_OPS = {"state", "set", "inject"}

# The program debounces a key over six 2 ms passes and may spend 10 ms on a power-controller
# transaction in between, so a press shorter than this could go unseen.
MIN_PRESS_S = 0.15
# A page that stops confirming a held key (closed tab, lost mouse-up) lets it go after this.
HOLD_LEASE_S = 2.0

HISTORY_SECONDS = 600
SAMPLE_PERIOD_S = 0.5
FRAME_PERIOD_S = 0.2
FRAMES_KEPT = 1000
# A tuner command more than this after the previous one starts a new tune on the plot.
TUNE_GAP_S = 3.0
TUNE_MIN_STEPS = 3

# Built-in coefficients and default detector offsets of the power conversion, used when no
# calibration table is loaded; the tune plot converts the status answers' raw readings with them.
# They are the simulated detectors' defaults, which are the same by construction.
_DETECTOR = Detector()
K_FWD, K_REFL, K_DIRECTIVITY = _DETECTOR.k_fwd, _DETECTOR.k_refl, _DETECTOR.k_dir
OFFSETS_DEFAULT = {"KostFORW": _DETECTOR.off_fwd, "KostREFL": _DETECTOR.off_refl}


class SimLink:
    """The page's way to the simulator: one shared connection, tried again once after a
    reconnect, and failures turned into error replies the page can show."""

    def __init__(self, sock_path, timeout=2.0):
        self._amp = AmpControl(sock_path, timeout)
        self._lock = threading.Lock()

    def call(self, request):
        with self._lock:
            for attempt in (0, 1):
                try:
                    return self._amp.request(request)
                except (OSError, ValueError) as e:
                    self._amp.close()
                    if attempt:
                        return {"ok": False, "error": f"simulator not reachable: {e}"}
        return {"ok": False, "error": "simulator not reachable"}

    def close(self):
        with self._lock:
            self._amp.close()


class KeyPanel:
    """The six keys as the page drives them, written into the GPIO level word."""

    def __init__(self, root, min_press=MIN_PRESS_S, lease=HOLD_LEASE_S):
        self.root = Path(root)
        self.min_press = min_press
        self.lease = lease
        self._lock = threading.Lock()
        self._down_at = {}  # key -> time of the press
        self._renewed = {}  # key -> time of the last confirmation from the page
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="keys", daemon=True)
        self._thread.start()

    def down(self, key):
        with self._lock:
            now = time.monotonic()
            if key not in self._down_at:
                self._down_at[key] = now
                layout.set_key(self.root, key, True)
            self._renewed[key] = now

    def up(self, key):
        """Releases the key, but never before it has been down for the minimum press."""
        with self._lock:
            start = self._down_at.get(key)
            if start is None:
                layout.set_key(self.root, key, False)
                return
            left = start + self.min_press - time.monotonic()
            if left <= 0:
                self._release(key)
            else:
                self._renewed[key] = None  # released by the watcher once the minimum is over

    def click(self, key):
        self.down(key)
        self.up(key)

    def _release(self, key):
        self._down_at.pop(key, None)
        self._renewed.pop(key, None)
        layout.set_key(self.root, key, False)

    def _watch(self):
        while not self._stop.wait(0.01):
            now = time.monotonic()
            with self._lock:
                for key, start in list(self._down_at.items()):
                    renewed = self._renewed.get(key)
                    if renewed is None and now >= start + self.min_press:
                        self._release(key)
                    elif renewed is not None and now - renewed > self.lease:
                        self._release(key)

    def pressed(self):
        return layout.pressed_keys(self.root)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=1)
        with self._lock:
            for key in list(self._down_at):
                self._release(key)


class ScreenFile:
    """The screen file as last read, answered again while the file's status says it is unchanged.

    The page asks for the screen many times a second and the screen is mostly still: a stat()
    instead of reading and summing 1.5 MB. The program moves the file's modification time forward
    after every frame that changed pixels (its writes go through a shared mapping, which moves
    no time by itself); a writer that writes the file moves it anyway. A time stamp read within
    TRUST_AFTER_NS of being set is not relied on (a second write in the same clock tick would
    keep it), and the file is read again at least every RECHECK_S whatever its status says.
    """

    TRUST_AFTER_NS = 100_000_000
    RECHECK_S = 1.0

    def __init__(self, path):
        self.path = Path(path)
        self.reads = 0
        self._lock = threading.Lock()
        self._key = None
        self._data = None
        self._tag = None
        self._trusted = False
        self._read_at = 0.0

    def frame(self):
        """(bytes, ETag) of the screen; OSError when the file cannot be read."""
        now_ns = time.time_ns()
        st = os.stat(self.path)
        key = (st.st_ino, st.st_size, st.st_mtime_ns)
        now = time.monotonic()
        with self._lock:
            if (self._data is not None and key == self._key and self._trusted
                    and now - self._read_at < self.RECHECK_S):
                return self._data, self._tag
        with open(self.path, "rb") as f:
            data = f.read(layout.SCREEN_BYTES)
        if len(data) != layout.SCREEN_BYTES:
            data = data.ljust(layout.SCREEN_BYTES, b"\0")
        tag = '"%08x"' % zlib.adler32(data)
        with self._lock:
            self.reads += 1
            self._key, self._data, self._tag, self._read_at = key, data, tag, now
            self._trusted = now_ns - st.st_mtime_ns >= self.TRUST_AFTER_NS
        return data, tag


def decode_tune_word(word):
    """L, C and the network arrangement of a tuner word, as the amplifier takes them."""
    # Unlike the simulator, the plot tells a word with no arrangement bit from one with several.
    modes = [name for bit, name in ((BIT_CL, "CL"), (BIT_LC, "LC"), (BIT_BYPASS, "ByP")) if word >> bit & 1]
    mode = modes[0] if len(modes) == 1 else ("none" if not modes else "?")
    return gather_bits(word, L_BITS), gather_bits(word, C_BITS), mode


def detector_offsets(root):
    """The forward and reflected detector offsets the program uses (its offsets file, else defaults)."""
    found = dict(OFFSETS_DEFAULT)
    try:
        text = (Path(root) / "opt/set/config_offset.txt").read_text(errors="replace")
    except OSError:
        return found["KostFORW"], found["KostREFL"]
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key in found:
            try:
                found[key] = int(value.strip(), 0)
            except ValueError:
                pass
    return found["KostFORW"], found["KostREFL"]


def detector_watts(raw, offset, k):
    """Square-law detector reading to watts, with the straight line below the offset."""
    if raw >= offset:
        return k * (raw + offset) ** 2
    return raw * 4 * k * offset


def status_swr(answer, offsets=(OFFSETS_DEFAULT["KostFORW"], OFFSETS_DEFAULT["KostREFL"])):
    """SWR from a status answer's raw forward and reflected readings (built-in coefficients)."""
    if len(answer) < 16 or not answer.startswith("ST"):
        return None
    try:
        fwd_raw, refl_raw = int(answer[8:12]), int(answer[12:16])
    except ValueError:
        return None
    fwd = detector_watts(fwd_raw, offsets[0], K_FWD)
    refl = max(0.0, detector_watts(refl_raw, offsets[1], K_REFL) + K_DIRECTIVITY * fwd)
    return unit_swr(fwd, refl)


def unit_swr(fwd, refl):
    """SWR as the unit works it out from its forward and reflected watts: 0 with no carrier
    (100 when only reflected power is there), 100 at or past total reflection."""
    if not isinstance(fwd, (int, float)) or not isinstance(refl, (int, float)):
        return None
    if fwd <= 0.3:
        return 100.0 if refl > 0.5 else 0.0
    if refl >= fwd:
        return 100.0
    rho = (refl / fwd) ** 0.5
    return min(100.0, (1 + rho) / (1 - rho))


_MT1 = re.compile(r"MT1([0-9A-Fa-f]{8});")


def frame_body(text):
    """The command text of a frame, without its two CRC digits when it has them."""
    if len(text) >= 3 and re.match(r"[0-9A-Fa-f]{2}[A-Z]{2}", text):
        return text[2:]
    return text


class MemoryHits:
    """What the program's log tells of its tune memory at band changes: recalls, defaults sent
    for lack of a stored setting, and the last recall. Reads only what was added since."""

    RECALL = "CAMBIO FREQ: LOAD MEM TUNE!!"
    NONE = "CAMBIO FREQ: BP!!"
    LOADED = "MEMTUNE: load a Tune for "

    def __init__(self, path):
        self.path = Path(path)
        self.offset = 0
        self.rest = b""
        self.recalls = self.none = 0
        self.last = None

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(0, os.SEEK_END)
                if f.tell() < self.offset:  # a new log: start again
                    self.offset, self.rest = 0, b""
                f.seek(self.offset)
                data = f.read(1 << 20)
        except OSError:
            return
        self.offset += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if self.RECALL in line:
                self.recalls += 1
            elif self.NONE in line:
                self.none += 1
            elif self.LOADED in line:
                self.last = line[line.index(self.LOADED) + len(self.LOADED):].rstrip("!")

    def view(self):
        return {"recalls": self.recalls, "none": self.none, "last": self.last}


class RemotePanel:
    """The page's Remote panel: one bench remote client connected to the program's server."""

    LOGIN_WAIT_S = 3.0

    def __init__(self, root):
        self.root = Path(root)
        self.lock = threading.Lock()
        self.client = None
        self.error = ""
        self.opus = None

    def _setting(self, key):
        return read_setting(self.root, key)

    def connect(self, passphrase=None):
        self.disconnect()
        # Without a passphrase typed in, the unit's own is taken from its settings here, so it
        # never travels to the page.
        if not passphrase:
            passphrase = self._setting("Passphrase") or ""
        port = int(self._setting("TcpPort") or 6666) & 0xFFFF
        try:
            c = remoteclient.RemoteClient("127.0.0.1", port, timeout=5, keep=500)
            c.login(passphrase)
            c.start_reader()
        except (OSError, ConnectionError) as e:
            self.error = f"connect to port {port}: {e}"
            return False
        # The reply tells whether the unit took the passphrase: it closes at once when not.
        if c.wait_login(self.LOGIN_WAIT_S) is False:
            c.close()
            self.error = "login refused: " + remoteclient.REFUSED
            return False
        with self.lock:
            self.client = c
            self.error = ""
        threading.Thread(target=self._heartbeats, args=(c,), daemon=True).start()
        return True

    def _heartbeats(self, c):
        while not c.closed.wait(3):
            try:
                c.heartbeat()
            except OSError:
                return

    def disconnect(self):
        with self.lock:
            c, self.client = self.client, None
        if c:
            c.close()

    def command(self, text):
        with self.lock:
            c = self.client
        if not c or c.closed.is_set():
            return False
        c.command(text)
        return True

    def view(self):
        with self.lock:
            c = self.client
        if not c:
            return {"connected": False, "error": self.error}
        if c.refused:
            return {"connected": False, "error": "login refused: " + remoteclient.REFUSED}
        level = None
        audio = list(c.audio[-10:])
        if audio:
            try:
                self.opus = self.opus or remoteclient.Opus()
                pcm = b"".join(self.opus.decode(p) or b"" for _, p in audio)
                level = round(remoteclient.pcm_level(pcm), 1)
            except OSError:
                level = None
        lines = remoteclient.spectrum_lines(c.spectrum[-8:])
        status = c.statuses[-1] if c.statuses else None
        shown = unit_texts.status_rows(status, self._setting("SerPort") or "/dev/TARQSER") if status else None
        return {"connected": not c.closed.is_set(), "error": self.error,
                "status": status, "shown": shown, "records": c.counts.get("ST", 0),
                "audioChunks": c.counts.get("SO", 0), "audioLevel": level,
                "spectrum": list(lines[-1]) if lines else None}


class WebState:
    """What the page shows besides the screen: the station's history, frames and tune steps.

    A sampler thread polls the simulator, so the plots cover the last minutes even for a page
    opened late, and the tune plot sees every step even between two page refreshes.
    """

    def __init__(self, root, sim=None, status=None, power_on=None, restart=None, tune_type=None):
        self.root = Path(root)
        self.tune_type = tune_type  # keeps the autotune's search type and restarts the program
        self.power_on = power_on  # starts the program again after a power cut, when the bench can
        self.restart = restart  # stops the program and starts it again, when the bench can
        self.sim = sim or SimLink(self.root / "run/ampsim.sock")
        self.trx = SimLink(self.root / "run/trxsim.sock")
        self.keys = KeyPanel(self.root)
        self.keyboard = layout.BenchKeyboard(self.root)
        self.screen = ScreenFile(self.root / "dev/fb0")
        self.remote = RemotePanel(self.root)
        self.status = status or (lambda: {})
        self.t0 = time.time()
        self._lock = threading.Lock()
        self.history = collections.deque(maxlen=int(HISTORY_SECONDS / SAMPLE_PERIOD_S))
        self.frames = collections.deque(maxlen=FRAMES_KEPT)
        self.last_state = None
        self.sim_error = None
        self.tunes = collections.deque(maxlen=5)  # each: {"start": t, "last": t, "steps": [...]}
        self._pending_step = None
        self.memory = MemoryHits(self.root / "var/log/bixzal.log")
        self._offsets = detector_offsets(self.root)
        self._frame_seq = 0
        self._stop = threading.Event()
        self._threads = [
            threading.Thread(target=self._sample_loop, name="sampler", daemon=True),
            threading.Thread(target=self._frame_loop, name="frames", daemon=True),
        ]
        for t in self._threads:
            t.start()

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=3)
        self.keys.close()
        self.keyboard.close()
        self.sim.close()
        self.trx.close()

    # --- samplers ---------------------------------------------------------------------------

    def _sample_loop(self):
        while not self._stop.is_set():
            reply = self.sim.call({"op": "state"})
            now = time.time()
            with self._lock:
                if reply.get("ok") and isinstance(reply.get("state"), dict):
                    st = reply["state"]
                    self.last_state, self.sim_error = st, None
                    sample = {"t": round(now, 3)}
                    for k in ("fwd_w", "refl_w", "swr", "temp_board_c", "temp_heatsink_c", "ambient_c",
                              "drive_w", "fan_pct"):
                        v = st.get(k)
                        sample[k] = v if isinstance(v, (int, float)) else None
                    sample["tx"] = bool(st.get("tx"))
                    # The load's SWR means nothing without a carrier: the unit shows 0 then.
                    sample["swr"] = unit_swr(sample["fwd_w"], sample["refl_w"])
                    st["unit_swr"] = sample["swr"]
                    self.history.append(sample)
                else:
                    self.sim_error = reply.get("error", "no answer")
                self.memory.update()
            self._stop.wait(SAMPLE_PERIOD_S)

    def _frame_loop(self):
        while not self._stop.is_set():
            reply = self.sim.call({"op": "frames", "since": self._frame_seq})
            if reply.get("ok"):
                frames = reply.get("frames") or []
                with self._lock:
                    for fr in frames:
                        self.frames.append(fr)
                        self._tune_frame(fr)
                nxt = reply.get("next")
                if isinstance(nxt, int):
                    self._frame_seq = nxt
                elif frames:
                    self._frame_seq = frames[-1].get("seq", self._frame_seq) + 1
            self._stop.wait(FRAME_PERIOD_S)

    def _tune_frame(self, fr):
        """Pairs each tuner command with the status answer that measured its setting."""
        body = fr.get("body")
        body = str(body) if body is not None else frame_body(str(fr.get("text", "")))
        t = fr.get("t") if isinstance(fr.get("t"), (int, float)) else time.time()
        if fr.get("dir") == "rx":
            m = _MT1.search(body)
            if m:
                word = int(m.group(1), 16)
                l, c, mode = decode_tune_word(word)
                if not self.tunes or t - self.tunes[-1]["last"] > TUNE_GAP_S:
                    self.tunes.append({"start": t, "last": t, "steps": []})
                    self._offsets = detector_offsets(self.root)
                self.tunes[-1]["last"] = t
                self._pending_step = {"t": t, "word": f"{word:08X}", "l": l, "c": c, "mode": mode, "swr": None}
                self.tunes[-1]["steps"].append(self._pending_step)
        elif fr.get("dir") == "tx" and self._pending_step is not None and body.startswith("ST"):
            self._pending_step["swr"] = status_swr(body, self._offsets)
            self._pending_step = None

    # --- views for the API ------------------------------------------------------------------

    def state_view(self):
        with self._lock:
            return {"ok": self.last_state is not None, "state": self.last_state, "error": self.sim_error,
                    "bench": self.status(), "keys": self.keys.pressed(), "root": str(self.root),
                    "powerctl": self.powerctl_view(), "memory": self.memory.view()}

    def powerctl_view(self):
        """The power controller's replies and the last one-shot commands it was sent."""
        start = max(0, powerctl.log_size(self.root) - 4096)
        cmds, _ = powerctl.read_commands(self.root, start)
        return {"replies": powerctl.read_replies(self.root), "commands": cmds[-12:]}

    def history_view(self, since):
        with self._lock:
            return {"now": time.time(), "samples": [s for s in self.history if s["t"] > since]}

    def frames_view(self, since):
        with self._lock:
            return {"frames": [f for f in self.frames if f.get("seq", 0) > since][-300:]}

    def tune_view(self):
        """The latest autotune: the newest run of tuner commands with several steps.

        Single tuner commands (recalled settings, bypass at a band change) form runs of one step
        and do not hide the last real tune.
        """
        search = read_setting(self.root, "AutoTuneTipo") or "0"
        with self._lock:
            runs = [r for r in self.tunes if len(r["steps"]) >= TUNE_MIN_STEPS]
            if not runs:
                return {"steps": [], "running": False, "type": search}
            last = runs[-1]
            running = last is self.tunes[-1] and time.time() - last["last"] < TUNE_GAP_S
            view = {"start": last["start"], "steps": list(last["steps"]), "running": running, "type": search}
        if not running:
            # The search ends by sending its best setting once more: that last word is the result.
            final = view["steps"][-1]
            view["result"] = {k: final[k] for k in ("word", "l", "c", "mode", "swr")}
            view["stored"] = stored_tune(self.root, final, view["start"])
        return view


def stored_tune(root, step, since):
    """Tune memory files written since the tune began that hold its result: [{file, line}]."""
    code = {"CL": 1, "LC": 2}.get(step["mode"], 3)
    want = f" {code} {step['l']} {step['c']}"
    found = []
    for path in sorted((Path(root) / "opt/set").glob("atu_ant*.txt")):
        try:
            if path.stat().st_mtime < since:
                continue
            for line in path.read_text(errors="replace").splitlines():
                if not line.startswith(";") and line.endswith(want):
                    found.append({"file": path.name, "line": line})
        except OSError:
            continue
    return found


# What the stand-ins of the update scripts print on the next run: the line the program takes for
# success, an error line with its number, or nothing at all (the program sees no answer).
UPDATE_ANSWERS = {"success": "ALLOK\n", "failure": "update failed on the bench\nTARQERROR 3\n", "none": ""}


def write_update_answer(root, result):
    path = Path(root) / "run" / "getpack.txt"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(UPDATE_ANSWERS[result])


PICTURE_WAIT_S = 5.0


def print_screen(root, press, wait=PICTURE_WAIT_S):
    """Presses PrtSc and tells where the program's screenshot went: the file its screenshot
    command was given, as this PC sees it, once written; or that none was taken in time."""
    root = Path(root)
    log = root / "var/log/commands.log"
    start = log.stat().st_size if log.exists() else 0
    press("SysRq")
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            with open(log, "rb") as f:
                f.seek(start)
                added = f.read().decode("utf-8", "replace")
        except OSError:
            added = ""
        for line in added.splitlines():
            if line.startswith("fbgrab "):
                target = line.split(" ", 1)[1].split(" ")[0]
                path = Path(target) if target.startswith(str(root)) else root / target.lstrip("/")
                # The stand-in logs before it writes: wait for the picture itself.
                while time.monotonic() < deadline:
                    if path.is_file() and path.stat().st_mtime >= time.time() - wait - 1 and path.stat().st_size:
                        return {"ok": True, "picture": str(path), "unit_path": "/" + str(path.relative_to(root))}
                    time.sleep(0.05)
                return {"ok": False, "error": f"the screenshot command ran but wrote no {path}"}
        time.sleep(0.05)
    return {"ok": False, "error": "PrtSc pressed, but the program took no screenshot within "
            f"{wait:.0f} s (it reads the keyboard only when EnableKeyb is 1)"}


def read_log(root, name, offset):
    """A piece of a log from offset on; a negative offset or a shrunk file starts near its end."""
    rel = LOGS.get(name)
    if rel is None:
        return None
    path = Path(root) / rel
    try:
        size = path.stat().st_size
    except OSError:
        return {"offset": 0, "text": "", "reset": offset != 0}
    reset = offset < 0 or offset > size
    if reset:
        offset = max(0, size - LOG_FIRST_BYTES)
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(LOG_CHUNK_BYTES)
    if reset and offset > 0 and b"\n" in data:
        skip = data.index(b"\n") + 1  # start at a whole line
        data, offset = data[skip:], offset + skip
    return {"offset": offset + len(data), "text": data.decode("utf-8", "replace"), "reset": reset}


class Handler(BaseHTTPRequestHandler):
    server_version = "bixzal-bench"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the terminal belongs to the launcher's messages
        pass

    @property
    def web(self):
        return self.server.web

    def _send(self, status, body, ctype, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, obj, status=HTTPStatus.OK):
        self._send(status, json.dumps(obj).encode(), "application/json")

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 65536:
            raise ValueError("request too large")
        data = self.rfile.read(n) if n else b"{}"
        obj = json.loads(data or b"{}")
        if not isinstance(obj, dict):
            raise ValueError("expected a JSON object")
        return obj

    def do_GET(self):
        url = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        path = url.path
        if path in STATIC:
            name, ctype = STATIC[path]
            try:
                body = (WEB_DIR / name).read_bytes()
            except OSError:
                return self._json({"error": f"{name} missing"}, HTTPStatus.NOT_FOUND)
            return self._send(HTTPStatus.OK, body, ctype)
        if path == "/api/fb":
            return self._framebuffer()
        if path == "/api/state":
            return self._json(self.web.state_view())
        if path == "/api/history":
            return self._json(self.web.history_view(float(q.get("since", 0))))
        if path == "/api/frames":
            return self._json(self.web.frames_view(int(q.get("since", 0))))
        if path == "/api/tune":
            return self._json(self.web.tune_view())
        if path == "/api/remote":
            return self._json(self.web.remote.view())
        if path == "/api/log":
            piece = read_log(self.web.root, q.get("name", ""), int(q.get("offset", -1)))
            if piece is None:
                return self._json({"error": "unknown log"}, HTTPStatus.NOT_FOUND)
            return self._json(piece)
        return self._json({"error": "not found"}, HTTPStatus.NOT_FOUND)

    do_HEAD = do_GET

    def _framebuffer(self):
        try:
            data, tag = self.web.screen.frame()
        except OSError as e:
            return self._json({"error": str(e)}, HTTPStatus.SERVICE_UNAVAILABLE)
        headers = {"ETag": tag, "X-Width": str(layout.SCREEN_W), "X-Height": str(layout.SCREEN_H)}
        if self.headers.get("If-None-Match") == tag:
            self.send_response(HTTPStatus.NOT_MODIFIED)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self._send(HTTPStatus.OK, data, "application/octet-stream", headers)

    def do_POST(self):
        path = urlsplit(self.path).path
        try:
            body = self._body()
        except (ValueError, json.JSONDecodeError) as e:
            return self._json({"ok": False, "error": str(e)}, HTTPStatus.BAD_REQUEST)
        if path == "/api/key":
            key = body.get("key")
            action = body.get("action")
            if not isinstance(key, int) or not 1 <= key <= layout.KEY_COUNT or action not in ("down", "up", "click"):
                return self._json({"ok": False, "error": "need key 1..6 and action down|up|click"},
                                  HTTPStatus.BAD_REQUEST)
            getattr(self.web.keys, action)(key)
            return self._json({"ok": True, "keys": self.web.keys.pressed()})
        if path == "/api/kbd":
            name = body.get("key")
            if name not in layout.KEYBOARD_KEYS:
                return self._json({"ok": False, "error": "key must be one of " + ", ".join(layout.KEYBOARD_KEYS)},
                                  HTTPStatus.BAD_REQUEST)
            if name != "SysRq":
                self.web.keyboard.press(name)
                return self._json({"ok": True})
            return self._json(print_screen(self.web.root, self.web.keyboard.press))
        if path == "/api/powerctl":
            try:
                replies = powerctl.write_replies(self.web.root, **body)
            except (ValueError, TypeError) as e:
                return self._json({"ok": False, "error": str(e)}, HTTPStatus.BAD_REQUEST)
            return self._json({"ok": True, "replies": replies})
        if path == "/api/update":
            result = body.get("result")
            if result not in UPDATE_ANSWERS:
                return self._json({"ok": False, "error": "result must be one of " + ", ".join(UPDATE_ANSWERS)},
                                  HTTPStatus.BAD_REQUEST)
            write_update_answer(self.web.root, result)
            return self._json({"ok": True, "result": result})
        if path == "/api/power":
            action = body.get("action")
            if action not in ("on", "restart"):
                return self._json({"ok": False, "error": "action must be on or restart"}, HTTPStatus.BAD_REQUEST)
            starter = self.web.power_on if action == "on" else self.web.restart
            if starter is None:
                return self._json({"ok": False, "error": "this bench cannot start the program"},
                                  HTTPStatus.CONFLICT)
            if not starter():
                return self._json({"ok": False, "error": "the program is running"}, HTTPStatus.CONFLICT)
            return self._json({"ok": True})
        if path == "/api/tunetype":
            tune_type = body.get("type")
            if tune_type not in TUNE_TYPES:
                return self._json({"ok": False, "error": "type must be 0 (complete) or 1 (fast)"},
                                  HTTPStatus.BAD_REQUEST)
            if self.web.tune_type is None:
                return self._json({"ok": False, "error": "this bench cannot change the settings"},
                                  HTTPStatus.CONFLICT)
            self.web.tune_type(tune_type)
            return self._json({"ok": True, "type": tune_type})
        if path == "/api/trx":
            if body.get("op") not in ("state", "set", "unplug", "replug"):
                return self._json({"ok": False, "error": "op must be state, set, unplug or replug"},
                                  HTTPStatus.BAD_REQUEST)
            return self._json(self.web.trx.call(body))
        if path == "/api/sim":
            if body.get("op") not in SIM_OPS:
                return self._json({"ok": False, "error": "op must be one of " + ", ".join(sorted(SIM_OPS))},
                                  HTTPStatus.BAD_REQUEST)
            return self._json(self.web.sim.call(body))
        if path == "/api/remote":
            op = body.get("op")
            if op == "connect":
                ok = self.web.remote.connect(body.get("passphrase") or None)
            elif op == "disconnect":
                self.web.remote.disconnect()
                ok = True
            elif op == "command" and isinstance(body.get("text"), str) and 0 < len(body["text"]) < 100:
                ok = self.web.remote.command(body["text"])
            else:
                return self._json({"ok": False, "error": "op: connect, disconnect or command"}, HTTPStatus.BAD_REQUEST)
            return self._json({"ok": ok, **self.web.remote.view()})
        return self._json({"error": "not found"}, HTTPStatus.NOT_FOUND)


def read_setting(root, key):
    """The text of one key of the root's settings file, or None."""
    try:
        text = (Path(root) / "opt/set/setup.txt").read_text(errors="replace")
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith(key + ": "):
            return line[len(key) + 2:]
    return None


TUNE_TYPES = {"0": "complete", "1": "fast"}


class BenchHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(root, port, web=None, tries=20):
    """An HTTP server on 127.0.0.1, on port or the next free one after it (port 0: any)."""
    web = web or WebState(root)
    last = None
    for p in [port] if port == 0 else range(port, port + tries):
        try:
            server = BenchHTTPServer(("127.0.0.1", p), Handler)
        except OSError as e:
            last = e
            continue
        server.web = web
        return server
    raise OSError(f"no free port from {port} to {port + tries - 1}: {last}")


def serve_in_thread(server):
    t = threading.Thread(target=server.serve_forever, name="http", daemon=True)
    t.start()
    return t

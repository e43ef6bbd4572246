"""A remote client for the controller's WebSocket server, written from the client's side.

    python3 bench/remoteclient.py [--host H] [--port N] (--passphrase P | --settings FILE)
        [--status] [--command TARQAN2 ...] [--cat "FA;" ...] [--cw T] [--heartbeat]
        [--config BITRATE,COMPRESS,CAP_US,PLAY_US,BUFFERING] [--send-wav IN.wav]
        [--record-wav OUT.wav] [--seconds S] [--json]

It connects, completes the opening handshake, sends the passphrase (given, or the Passphrase
line of a setup.txt), then prints every decoded status record (--status; one JSON object a line
with --json), sends the remote commands, CAT text and CW key events given, answers nothing but
sends a heartbeat every few seconds so the server keeps the connection, streams a WAV file as
"SO" audio and records the received "SO" audio into a WAV file, for --seconds seconds.

The server answers a wrong passphrase by closing the connection, so a connection closed before
the first status record is a refused login: the client says so and exits with status 2.

The dialect: frames from the server are binary, unmasked, with a two-letter tag; the client's
text frames carry a 4-byte mask key, its binary frames are not masked. Audio is 48 kHz 16-bit
stereo, Opus-coded when the configuration asks for it (libopus through ctypes).
"""

import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import wave

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
RATE = 48000
STATUS_LEN = 58
REFUSED = ("the unit closed the connection before its first status record: "
           "passphrase refused (or another client holds the unit)")


def passphrase_from_settings(path):
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("Passphrase: "):
                return line[len("Passphrase: "):].rstrip("\r\n")
    raise ValueError(f"no Passphrase line in {path}")


def decode_status(rec):
    """The 58-byte status record as a dictionary."""
    t = rec.decode("latin-1")
    num = lambda s: float(s) if s.strip() else 0.0  # noqa: E731
    err = rec[42]
    return {
        "band": t[0:4].rstrip(),
        "mode": t[4],
        "attenuator": int(t[5]) if t[5].isdigit() else t[5],
        "antenna": int(t[6]) if t[6].isdigit() else t[6],
        "ampBypass": t[7] == "1",
        "tuner": t[8],
        "tuning": t[9] == "1",
        "swr": num(t[10:16]),
        "fwdPower": num(t[16:22]),
        "pwrIn": num(t[22:28]),
        "temperature": num(t[28:32]),
        "voltage": num(t[32:36]),
        "current": num(t[36:40]),
        "bank": int(t[40:42]) if t[40:42].isdigit() else t[40:42],
        "error": None if err == ord("0") else err - 1,
        "version": t[43:57].split("\0", 1)[0],
        "tuneRunning": rec[57] == 1,
    }


class Opus:
    """The few libopus calls the client needs."""

    def __init__(self):
        name = ctypes.util.find_library("opus") or "libopus.so.0"
        self.lib = ctypes.CDLL(name)
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        self.lib.opus_decoder_create.restype = ctypes.c_void_p
        self.lib.opus_encode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        self.lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                         ctypes.c_int, ctypes.c_int]
        err = ctypes.c_int()
        self.enc = self.lib.opus_encoder_create(RATE, 2, 2049, ctypes.byref(err))  # audio application
        self.dec = self.lib.opus_decoder_create(RATE, 2, ctypes.byref(err))

    def encode(self, pcm, frames):
        out = ctypes.create_string_buffer(4000)
        n = self.lib.opus_encode(self.enc, pcm, frames, out, len(out))
        return out.raw[:n] if n > 0 else b""

    def decode(self, packet, max_frames=960):
        out = ctypes.create_string_buffer(max_frames * 4)
        n = self.lib.opus_decode(self.dec, packet, len(packet), out, max_frames, 0)
        return out.raw[: n * 4] if n > 0 else None


class RemoteClient:
    """keep: how many of the latest frames of each kind to hold (None: all, as tests that look
    back over a whole exchange need); a client watched for hours holds a bounded history, and
    `counts` tells how many of each kind came."""

    def __init__(self, host, port, timeout=10.0, keep=None, rcvbuf=None):
        if rcvbuf:
            # Set before the connection: the window offered to the server follows it from the start.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        self.keep = keep
        self.counts = {}
        self.lock = threading.Lock()
        self.statuses = []
        self.heartbeats = []
        self.configs = []
        self.spectrum = []
        self.cat = []
        self.params = []  # payloads of "PA" frames: the transceiver's parameter blocks
        self.audio = []  # payloads of "SO" frames as received
        # Where each kind of frame is kept, looked up for every frame received.
        self.held = {"ST": self.statuses, "HB": self.heartbeats, "CF": self.configs, "SP": self.spectrum,
                     "CA": self.cat, "PA": self.params, "SO": self.audio}
        self.closed = threading.Event()
        self.first_status = threading.Event()
        self.reader = None
        self.on_status = None

    @property
    def refused(self):
        """True once the connection has closed without a single status record."""
        return self.closed.is_set() and not self.first_status.is_set()

    def wait_login(self, timeout):
        """After login() and start_reader(): True on the first status record, False when the
        connection closed before it (refused), None when neither came within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.first_status.is_set():
                return True
            if self.closed.is_set():
                return not self.refused
            time.sleep(0.01)
        return None

    # --- handshake and passphrase
    def handshake(self, key=None):
        key = key or base64.b64encode(os.urandom(16)).decode()
        req = (f"GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n")
        self.sock.sendall(req.encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("server closed during the handshake")
            reply += chunk
        want = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if f"Sec-WebSocket-Accept: {want}\r\n" not in reply.decode("latin-1"):
            raise ConnectionError("wrong accept value: " + reply.decode("latin-1"))
        return reply

    def send_raw(self, data):
        with self.lock:
            self.sock.sendall(data)

    def send_text(self, text, mask=None):
        data = text.encode("latin-1")
        mask = mask or os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.send_raw(bytes([0x81, len(data)]) + mask + body)

    def send_short(self, tag, data):
        assert len(data) + 2 < 126
        self.send_raw(bytes([0x82, len(data) + 2]) + tag.encode() + data)

    def send_long(self, tag, data):
        self.send_raw(bytes([0x82, 126]) + struct.pack(">H", len(data) + 2) + tag.encode() + data)

    def login(self, passphrase):
        self.handshake()
        self.send_text(passphrase)

    # --- messages
    def command(self, text):
        self.send_short("ST", text.encode("latin-1"))

    def cat_text(self, text):
        self.send_short("CA", text.encode("latin-1"))

    def cw(self, key, when=None):
        when = time.time() if when is None else when
        self.send_short("CW", struct.pack(">II", int(when), int((when % 1) * 1e6)) + key.encode())

    def heartbeat(self, data=None):
        self.send_short("HB", data or struct.pack(">d", time.time()))

    def config(self, bitrate, compress, capture_us, playback_us, buffering):
        self.send_short("CF", b"\0\0" + struct.pack(">iiiii", bitrate, compress, capture_us, playback_us, buffering))

    def audio_chunk(self, payload):
        self.send_long("SO", payload)

    # --- reading
    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf

    def read_frame(self):
        """One frame from the server: (tag, payload)."""
        head = self._recv_exact(2)
        if head[0] != 0x82:
            raise ConnectionError(f"unexpected frame type {head[0]:#x}")
        n = head[1]
        if n == 126:
            n = struct.unpack(">H", self._recv_exact(2))[0]
        body = self._recv_exact(n)
        return body[:2].decode("latin-1"), body[2:]

    def _dispatch(self, tag, payload):
        now = time.monotonic()
        self.counts[tag] = self.counts.get(tag, 0) + 1
        if tag == "ST":
            item = decode_status(payload[:STATUS_LEN])
            item["t"] = now
            item["wall"] = time.time()
        elif tag == "SO":
            item = (now, payload)
        else:
            item = payload
        held = self.held.get(tag)
        if held is None:
            return
        held.append(item)
        # Trimmed in halves, so each frame is moved at most once on average.
        if self.keep and len(held) > 2 * self.keep:
            del held[: len(held) - self.keep]
        if tag == "ST":
            self.first_status.set()
            if self.on_status:
                self.on_status(item)

    def start_reader(self):
        def run():
            try:
                while True:
                    self._dispatch(*self.read_frame())
            except (OSError, ConnectionError):
                pass
            finally:
                self.closed.set()

        self.sock.settimeout(None)
        self.reader = threading.Thread(target=run, daemon=True)
        self.reader.start()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.reader:
            self.reader.join(2)


def spectrum_lines(pieces):
    """The whole spectrum lines among "SP" payloads (total and offset, 32 bits big-endian each,
    then 512 bytes), oldest first; a line missing a piece is left out."""
    out, parts, total = [], {}, 0
    for p in list(pieces):
        if len(p) < 8:
            continue
        t, off = struct.unpack(">II", p[:8])
        if off == 0 or t != total:
            parts, total = {}, t
        parts[off] = p[8:8 + max(0, min(512, t - off))]
        if all(o in parts for o in range(0, t, 512)):
            out.append(b"".join(parts[o] for o in range(0, t, 512)))
            parts = {}
    return out


def pcm_level(pcm):
    """RMS of 16-bit samples, 0..32767."""
    if len(pcm) < 2:
        return 0.0
    n = len(pcm) // 2
    s = struct.unpack(f"<{n}h", pcm[: n * 2])
    return (sum(v * v for v in s) / n) ** 0.5


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=6666)
    ap.add_argument("--passphrase")
    ap.add_argument("--settings", help="setup.txt to take the passphrase from")
    ap.add_argument("--status", action="store_true", help="print each status record")
    ap.add_argument("--json", action="store_true", help="one JSON object a line")
    ap.add_argument("--command", action="append", default=[])
    ap.add_argument("--cat", action="append", default=[])
    ap.add_argument("--cw", action="append", default=[], help="T (key down) or R (key up)")
    ap.add_argument("--config", help="bitrate,compress,capture_us,playback_us,buffering")
    ap.add_argument("--send-wav")
    ap.add_argument("--record-wav")
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args(argv)
    passphrase = args.passphrase if args.passphrase is not None else (
        passphrase_from_settings(args.settings) if args.settings else None)
    if passphrase is None:
        ap.error("give --passphrase or --settings")

    out = lambda obj: print(json.dumps(obj) if args.json else obj, flush=True)  # noqa: E731
    c = RemoteClient(args.host, args.port)
    try:
        c.login(passphrase)
    except (OSError, ConnectionError) as e:
        c.close()
        print(f"remoteclient: login failed: {e}", file=sys.stderr, flush=True)
        return 2
    cfg = [int(v) for v in args.config.split(",")] if args.config else None
    opus = Opus() if (args.send_wav or args.record_wav) else None
    if args.status:
        c.on_status = lambda rec: out(rec)
    c.start_reader()
    if cfg:
        c.config(*cfg)
    for cmd in args.command:
        c.command(cmd)
    for text in args.cat:
        c.cat_text(text)
    for key in args.cw:
        c.cw(key)

    end = time.monotonic() + args.seconds
    next_hb = 0.0
    src = wave.open(args.send_wav, "rb") if args.send_wav else None
    play_frames = (cfg[3] * 120 // 2500) if cfg else 480
    compress = cfg[1] if cfg else 30000
    next_chunk = time.monotonic()
    while time.monotonic() < end and not c.closed.is_set():
        now = time.monotonic()
        if now >= next_hb:
            c.heartbeat()
            next_hb = now + 3.0
        if src and now >= next_chunk:
            pcm = src.readframes(play_frames)
            if len(pcm) < play_frames * 4:
                src.rewind()
                pcm += src.readframes(play_frames - len(pcm) // 4)
            c.audio_chunk(opus.encode(pcm, play_frames) if compress else pcm)
            next_chunk += play_frames / RATE
        time.sleep(0.002)

    if args.record_wav:
        bitrate = cfg[0] if cfg else 30000
        with wave.open(args.record_wav, "wb") as wf:
            wf.setnchannels(2)
            wf.setsampwidth(2)
            wf.setframerate(RATE)
            for _, payload in list(c.audio):
                pcm = opus.decode(payload) if bitrate else payload
                wf.writeframes(pcm or b"")
    if c.refused:
        c.close()
        print("remoteclient: " + REFUSED, file=sys.stderr, flush=True)
        return 2
    if args.json:
        out({"summary": True, "statuses": len(c.statuses), "heartbeats": len(c.heartbeats),
             "audioChunks": len(c.audio), "audioSizes": sorted({len(p) for _, p in c.audio})[:8],
             "audioLevel": pcm_level(b"".join((opus.decode(p) or b"") if (opus and (cfg[0] if cfg else 30000))
                                              else p for _, p in c.audio[-20:]))})
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

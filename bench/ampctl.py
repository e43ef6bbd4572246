#!/usr/bin/env python3
"""Client of the amplifier simulator's control socket (see ampsim.py for the protocol).

    from ampctl import AmpControl
    amp = AmpControl(root / "run" / "ampsim.sock")
    amp.set(tx=True, drive_w=5.0)
    print(amp.state()["fwd_w"])
    mark = amp.mark()
    f = amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"].startswith("FA"), 5.0, mark)
    amp.inject("burst", 100)            # 100 extra status answers after the next answer
    amp.inject("late", cmd="FA")        # the next FA answered 1.6 s late

From a shell: python3 bench/ampctl.py ROOT/run/ampsim.sock '{"op":"state"}' ...
"""

import json
import os
import socket
import sys
import time


class AmpControlError(RuntimeError):
    """The simulator refused a request; the message is its error text."""


class AmpControl:
    def __init__(self, sock_path, timeout=5.0):
        self.sock_path = os.fspath(sock_path)
        self.timeout = timeout
        self._sock = None
        self._buf = b""

    def _connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.sock_path)
        self._sock, self._buf = s, b""

    def request(self, obj):
        """Sends one request object and returns the reply object as it came."""
        if self._sock is None:
            self._connect()
        line = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
        if isinstance(line, str):
            line = line.encode()
        try:
            self._sock.sendall(line.rstrip(b"\n") + b"\n")
            while b"\n" not in self._buf:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise ConnectionError("simulator closed the control connection")
                self._buf += chunk
        except Exception:
            self.close()
            raise
        reply, self._buf = self._buf.split(b"\n", 1)
        return json.loads(reply)

    def _ok(self, obj):
        reply = self.request(obj)
        if not reply.get("ok"):
            raise AmpControlError(reply.get("error", "request refused"))
        return reply

    def state(self):
        return self._ok({"op": "state"})["state"]

    def set(self, **kw):
        self._ok(dict(op="set", **kw))

    def inject(self, fault, count=None, **extra):
        req = dict(op="inject", fault=fault, **extra)
        if count is not None:
            req["count"] = count
        self._ok(req)

    def frames(self, since=0):
        """{"frames": [...], "next": seq} of the frames kept from seq since on."""
        reply = self._ok({"op": "frames", "since": since})
        return {"frames": reply["frames"], "next": reply["next"]}

    def mark(self):
        """Sequence number the next frame will get: pass it as since to see only newer ones."""
        return self.frames(since=2**62)["next"]

    def wait_frame(self, predicate, timeout=5.0, since=0, poll=0.02):
        """First frame from since on for which predicate(frame) holds, or None at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.frames(since)
            for f in got["frames"]:
                if predicate(f):
                    return f
            since = got["next"]
            if time.monotonic() >= deadline:
                return None
            time.sleep(poll)

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    if len(argv) < 2:
        print("usage: ampctl.py SOCKET JSON...", file=sys.stderr)
        return 2
    with AmpControl(argv[0]) as amp:
        for arg in argv[1:]:
            print(json.dumps(amp.request(arg)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The control socket of a bench simulator: one JSON request a line, one JSON answer a line.

The tests, the launcher and the web server drive the simulators through it. The simulator keeps
its own selector loop; the socket puts its listener and clients into that selector and is handed
the events that carry its tags.

    ctl = ControlSocket(root / "run/sim.sock", sel, answer)   # answer(line bytes) -> dict
    for key, _ in sel.select(timeout):
        if not ctl.handle(key):
            ...                                               # the simulator's own events
    ctl.close()
"""

import json
import os
import selectors
import signal
import socket
from pathlib import Path

LINE_LIMIT = 1 << 20  # a client that sends more without a line feed is told so and starts afresh


class ControlSocket:
    LISTEN = "control-listen"
    CLIENT = "control-client"

    def __init__(self, path, sel, answer, backlog=16):
        self.path = Path(path)
        self.sel = sel
        self.answer = answer
        self.clients = {}
        self.path.parent.mkdir(parents=True, exist_ok=True)
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.fspath(self.path))
        self.listener.listen(backlog)
        sel.register(self.listener, selectors.EVENT_READ, self.LISTEN)

    def handle(self, key):
        """Serves a selector event of the socket's; False for any other event."""
        if key.data == self.LISTEN:
            conn, _ = self.listener.accept()
            conn.settimeout(5.0)
            self.clients[conn] = b""
            self.sel.register(conn, selectors.EVENT_READ, self.CLIENT)
        elif key.data == self.CLIENT:
            self.on_client(key.fileobj)
        else:
            return False
        return True

    def on_client(self, conn):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop(conn)
            return
        buf = self.clients[conn] + data
        replies = []
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if line.strip():
                replies.append(self.answer(line))
        if len(buf) > LINE_LIMIT:
            replies.append({"ok": False, "error": "request line too long"})
            buf = b""
        self.clients[conn] = buf
        try:
            for r in replies:
                conn.sendall(json.dumps(r).encode() + b"\n")
        except OSError:
            self.drop(conn)

    def drop(self, conn):
        self.clients.pop(conn, None)
        try:
            self.sel.unregister(conn)
        except (KeyError, ValueError):
            pass
        conn.close()

    def close(self):
        for conn in list(self.clients):
            self.drop(conn)
        self.listener.close()
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass


def run_until_signalled(sim):
    """Starts a simulator, says READY on standard output, serves until SIGTERM or SIGINT, stops it.

    The signal only raises `sim.stopping`; the wake-up pipe ends the selector wait at once, so
    the simulator stops between two requests, never in the middle of one.
    """
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_r, False)
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)

    def on_signal(_signo, _frame):
        sim.stopping = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    sim.start()
    print("READY", flush=True)
    try:
        sim.serve(wake_r)
    finally:
        sim.stop()
    return 0

"""The bench's remote client: the page's client, watched for hours, holds a bounded history of
each kind of frame and still counts them all; the tests' client holds everything. A server that
closes before its first status record (as the unit does on a wrong passphrase) is a refused
login, for the command line and for the page."""

import base64
import contextlib
import hashlib
import io
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "bench"))

import remoteclient  # noqa: E402
import webserver  # noqa: E402
from remoteclient import RemoteClient  # noqa: E402

# A status record as the unit prints it: 20 m, EXT IO, attenuator 0, antenna index 0, the tuner
# in line, SWR 1.05 at 50 W for 2 W in, 35 degrees, 12.8 V, 8.4 A, bank 0, no error, versions.
STATUS = (b"20m 1000T0" + b"%06.02f%06.2f%06.02f%04.01f%4.1f%04.01f%02d" % (1.05, 50, 2, 35, 12.8, 8.4, 0)
          + b"0" + b"01.053 01.000".ljust(14, b"\0") + b"\0;\0")


class OneClientServer:
    """Answers one client's opening handshake, reads its passphrase, then either closes the
    connection (a refused passphrase) or sends one status record and holds the line open."""

    def __init__(self, accept_passphrase):
        self.accept = accept_passphrase
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            req = b""
            while b"\r\n\r\n" not in req:
                req += conn.recv(1)
            key = [ln.split(": ", 1)[1] for ln in req.decode().split("\r\n") if ln.startswith("Sec-WebSocket-Key")][0]
            accept = base64.b64encode(hashlib.sha1((key + remoteclient.GUID).encode()).digest()).decode()
            conn.sendall(f"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n".encode())
            head = conn.recv(2)
            conn.recv(4 + (head[1] & 0x7F))  # mask and passphrase
            if self.accept:
                conn.sendall(bytes([0x82, 2 + len(STATUS)]) + b"ST" + STATUS)
                conn.recv(100)  # until the client goes

    def close(self):
        self.listener.close()


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]

    def tearDown(self):
        self.server.close()

    def feed(self, client, frames):
        for i in range(frames):
            client._dispatch("HB", struct.pack(">d", i))
            client._dispatch("SP", struct.pack(">II", 512, 0) + bytes([i % 256]) * 512)

    def test_a_bounded_client_keeps_the_latest_and_counts_every_frame(self):
        c = RemoteClient("127.0.0.1", self.port, keep=5)
        try:
            self.feed(c, 1000)
            self.assertLessEqual(len(c.heartbeats), 10)
            self.assertLessEqual(len(c.spectrum), 10)
            self.assertEqual(struct.unpack(">d", c.heartbeats[-1])[0], 999)
            self.assertGreaterEqual(len(c.heartbeats), 5)
            self.assertEqual(c.counts, {"HB": 1000, "SP": 1000})
        finally:
            c.close()

    def test_an_unbounded_client_keeps_everything(self):
        c = RemoteClient("127.0.0.1", self.port)
        try:
            self.feed(c, 300)
            self.assertEqual(len(c.heartbeats), 300)
            self.assertEqual(struct.unpack(">d", c.heartbeats[0])[0], 0)
        finally:
            c.close()


class LoginTest(unittest.TestCase):
    def serve(self, accept):
        server = OneClientServer(accept)
        self.addCleanup(server.close)
        return server

    def run_main(self, port):
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            rc = remoteclient.main(["--port", str(port), "--passphrase", "guess", "--seconds", "2", "--status"])
        return rc, err.getvalue()

    def test_a_connection_closed_before_the_first_status_is_a_refused_login(self):
        rc, err = self.run_main(self.serve(accept=False).port)
        self.assertEqual(rc, 2)
        self.assertIn("passphrase refused", err)
        rc, err = self.run_main(self.serve(accept=True).port)
        self.assertEqual((rc, err), (0, ""))

    def test_the_page_says_the_login_was_refused(self):
        with tempfile.TemporaryDirectory() as d:
            (Path(d) / "opt/set").mkdir(parents=True)
            for accept, connected in ((False, False), (True, True)):
                with self.subTest(accept=accept):
                    server = self.serve(accept)
                    (Path(d) / "opt/set/setup.txt").write_text(f"TcpPort: {server.port}\nPassphrase: x\n")
                    panel = webserver.RemotePanel(d)
                    self.addCleanup(panel.disconnect)
                    self.assertEqual(panel.connect(), connected)
                    view = panel.view()
                    self.assertEqual(view["connected"], connected)
                    self.assertEqual("passphrase refused" in view["error"], not accept, view)


if __name__ == "__main__":
    unittest.main()

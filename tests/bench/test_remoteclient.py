"""The bench's remote client: the page's client, watched for hours, holds a bounded history of
each kind of frame and still counts them all; the tests' client holds everything."""

import os
import socket
import struct
import sys
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "bench"))

from remoteclient import RemoteClient  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()

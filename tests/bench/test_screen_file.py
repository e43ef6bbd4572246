"""The bench's frame endpoint: an unchanged screen file is answered from its status alone, and
every kind of change is seen (the program's mapped writes with its time stamp, a writer that
writes the file, a writer that moves no time stamp at all)."""

import http.client
import mmap
import os
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE / "bench"))
import layout  # noqa: E402
import webserver  # noqa: E402

OLD_NS = 1_600_000_000 * 10**9  # a time stamp long past


class ScreenFileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bench-screen-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.path = Path(self.tmp) / "fb0"
        self.path.write_bytes(bytes(layout.SCREEN_BYTES))
        os.utime(self.path, ns=(OLD_NS, OLD_NS))
        self.screen = webserver.ScreenFile(self.path)

    def poke(self, offset, value, mtime_ns=None):
        """Writes one byte through a shared mapping, as the program does; mtime_ns as its stamp."""
        with open(self.path, "r+b") as f, mmap.mmap(f.fileno(), layout.SCREEN_BYTES) as m:
            m[offset] = value
        os.utime(self.path, ns=(OLD_NS, mtime_ns if mtime_ns is not None else OLD_NS))

    def test_unchanged_file_is_read_once(self):
        data, tag = self.screen.frame()
        for _ in range(20):
            self.assertEqual(self.screen.frame(), (data, tag))
        self.assertEqual(self.screen.reads, 1)

    def test_every_change_is_seen(self):
        _, first = self.screen.frame()
        cases = [
            ("the program's mapped write with a later stamp", lambda: self.poke(100, 1, OLD_NS + 1)),
            ("a write of the whole file", lambda: self.path.write_bytes(b"\x07" * layout.SCREEN_BYTES)),
            ("a shorter file", lambda: self.path.write_bytes(b"\x07" * 10)),
        ]
        tags = {first}
        for legend, change in cases:
            with self.subTest(legend):
                change()
                data, tag = self.screen.frame()
                self.assertNotIn(tag, tags)
                self.assertEqual(len(data), layout.SCREEN_BYTES)
                tags.add(tag)

    def test_a_fresh_stamp_is_not_relied_on(self):
        # Two writes in one clock tick keep the stamp: a stamp that new is checked again.
        now = time.time_ns()
        self.poke(5, 1, now)
        self.screen.frame()
        self.poke(6, 2, now)
        data, _ = self.screen.frame()
        self.assertEqual(data[6], 2)

    def test_a_writer_that_moves_no_stamp_is_seen_within_the_recheck(self):
        self.screen.RECHECK_S = 0.2
        self.screen.frame()
        self.poke(7, 3)  # stamp left as it was
        time.sleep(0.25)
        data, _ = self.screen.frame()
        self.assertEqual(data[7], 3)

    def test_http_etag_and_not_modified(self):
        root = layout.make_root(Path(self.tmp) / "root", fresh=True)
        web = webserver.WebState(root)
        server = webserver.make_server(root, 0, web)
        webserver.serve_in_thread(server)

        def close():
            server.shutdown()
            server.server_close()
            web.close()

        self.addCleanup(close)

        def get(tag=None):
            c = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=5)
            c.request("GET", "/api/fb", headers={"If-None-Match": tag} if tag else {})
            r = c.getresponse()
            body = r.read()
            c.close()
            return r.status, r.getheader("ETag"), body

        status, tag, body = get()
        self.assertEqual((status, len(body)), (200, layout.SCREEN_BYTES))
        self.assertEqual(get(tag)[:2], (304, tag))
        (root / "dev/fb0").write_bytes(b"\x01" * layout.SCREEN_BYTES)
        status, new_tag, body = get(tag)
        self.assertEqual((status, body[:1]), (200, b"\x01"))
        self.assertNotEqual(new_tag, tag)


if __name__ == "__main__":
    unittest.main()

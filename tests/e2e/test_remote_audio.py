"""Remote audio end to end: the program in remote mode on the bench's clocked PulseAudio devices,
the remote client receiving the captured tone as Opus or raw chunks of the configured size."""

import struct
import sys
import time
import unittest

from harness import REPO, BenchRun, free_port, wait_for
from test_remote import PASS

sys.path.insert(0, str(REPO / "bench"))
import audio  # noqa: E402
from remoteclient import Opus, RemoteClient, pcm_level  # noqa: E402


def remote_audio_settings(port):
    """Remote mode on the bench's clocked devices: Opus both ways, 10 ms chunks, 100 ms buffered."""
    return {"WebSocket": "1", "TcpPort": str(port), "Passphrase": PASS, "LocalRemote": "1",
            "AudioIn": audio.AUDIO_IN, "AudioOut": audio.AUDIO_OUT, "AudioCompress": "30000",
            "ChunkTime": "10.000000", "BufferingTime": "100.000000"}


def logged_in_client(case, port):
    """A client of the program on port, past the passphrase, reading; closed when the test ends."""
    c = RemoteClient("127.0.0.1", port)
    case.addCleanup(c.close)
    c.login(PASS)
    c.start_reader()
    return c


@unittest.skipUnless(audio.available(), "PulseAudio is not installed (tools/deps.sh installs it)")
class RemoteAudio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.bench = BenchRun(settings=remote_audio_settings(cls.port), start_program=False).start()
        try:
            # The bench starts its clocked devices itself.
            cls.pulse = cls.bench.bench.audio
            assert cls.pulse is not None
            cls.bench.start_program()
            assert cls.bench.wait_log(f"Listening on port {cls.port}", 60), cls.bench.log()[-3000:]
            assert cls.bench.wait_log("capture hw_params set", 30), cls.bench.log()[-3000:]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.stop()

    def client(self):
        return logged_in_client(self, self.port)

    def chunks_for(self, c, seconds):
        start = len(c.audio)
        time.sleep(seconds)
        c.heartbeat()
        return [p for _, p in c.audio[start:]]

    def test_captured_tone_arrives_as_opus_then_raw(self):
        c = self.client()
        self.assertTrue(wait_for(lambda: len(c.audio) > 20, 10), self.bench.log()[-2000:])
        got = self.chunks_for(c, 2.0)
        # 10 ms chunks in real time: about a hundred a second, not a flood from a clockless device.
        self.assertGreater(len(got), 150)
        self.assertLess(len(got), 260)
        opus = Opus()
        pcm = [opus.decode(p) for p in got]
        self.assertTrue(all(p is not None and len(p) == 480 * 4 for p in pcm), {len(p or b"") for p in pcm})
        self.assertGreater(pcm_level(b"".join(pcm[-50:])), 2000, "the tone played into the receiver sink")

        # Raw audio of 20 ms chunks: 960 frames of 4 bytes each.
        c.config(0, 1, 20000, 10000, 10)
        self.assertTrue(wait_for(lambda: c.configs, 3))
        self.assertEqual(c.configs[-1][:18], b"\0\0" + struct.pack(">iiii", 0, 1, 20000, 10000))
        time.sleep(0.3)
        raw = self.chunks_for(c, 1.0)
        self.assertTrue(raw and all(len(p) == 960 * 4 for p in raw), {len(p) for p in raw})
        self.assertGreater(pcm_level(b"".join(raw[-20:])), 2000)

    def test_playback_device_is_set_up_on_the_clocked_sink(self):
        self.assertTrue(self.bench.wait_log("output audio interface pulse:bo opened", 20))
        self.assertTrue(self.bench.wait_log("th_scrivi playback sw_params set", 5))
        self.assertEqual(self.bench.log_lines("th_scrivi ERR"), [])


@unittest.skipUnless(audio.available(), "PulseAudio is not installed (tools/deps.sh installs it)")
class LongestChunk(unittest.TestCase):
    """A ChunkTime of a whole second in the settings: chunks are held to the 20 ms the audio
    buffers take, raw as the settings ask, then Opus as the client asks."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        settings = dict(remote_audio_settings(cls.port), ChunkTime="1000.000000", AudioCompress="0")
        cls.bench = BenchRun(settings=settings).start()
        try:
            assert cls.bench.wait_log(f"Listening on port {cls.port}", 60), cls.bench.log()[-3000:]
            assert cls.bench.wait_log("capture hw_params set", 30), cls.bench.log()[-3000:]
        except BaseException:
            cls.bench.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bench.stop()

    def test_captured_chunks_are_20_ms_raw_then_opus(self):
        self.assertEqual(len(self.bench.log_lines("ChunkTime: -1000.000000- is outside 1..20, 20 is used")), 1)
        c = logged_in_client(self, self.port)
        self.assertTrue(wait_for(lambda: len(c.audio) > 10, 10), self.bench.log()[-2000:])
        start = len(c.audio)
        time.sleep(2.0)
        c.heartbeat()
        raw = [p for _, p in c.audio[start:]]
        # 20 ms chunks in real time: about fifty a second.
        self.assertGreater(len(raw), 70)
        self.assertLess(len(raw), 130)
        self.assertTrue(all(len(p) == 960 * 4 for p in raw), {len(p) for p in raw})
        self.assertGreater(pcm_level(b"".join(raw[-20:])), 2000, "the tone played into the receiver sink")

        c.config(30000, 1, 20000, 20000, 10)
        self.assertTrue(wait_for(lambda: c.configs, 3))
        time.sleep(0.3)
        start = len(c.audio)
        time.sleep(1.0)
        opus = Opus()
        pcm = [opus.decode(p) for _, p in c.audio[start:]]
        self.assertTrue(pcm and all(p is not None and len(p) == 960 * 4 for p in pcm), {len(p or b"") for p in pcm})
        self.assertGreater(pcm_level(b"".join(pcm[-20:])), 2000)
        self.assertEqual(self.bench.log_lines("th_leggi ERR"), [])


if __name__ == "__main__":
    unittest.main()

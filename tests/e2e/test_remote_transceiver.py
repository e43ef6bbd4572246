"""A remote session with the transceiver attached, end to end: the program in remote mode in a
bench root, the transceiver simulator on its EXT IO line and its USB CAT port (the CAT bridge's
other end), the bench's clocked PulseAudio devices and the remote client on loopback.

- A client that keys the transceiver and then goes silent is dropped after the receive time-out,
  and the CAT port gets "RX;": the transmitter is not left keyed; nor by a CW key-down that was
  still waiting for its time when the connection dropped.
- The radio's parameter blocks ("PA"), its spectrum lines ("SP") and the answers of its CAT port
  ("CA") reach the client.
- The client's microphone audio, sent as Opus "SO" chunks, is played through ALSA into the
  loudspeaker sink while the transceiver reports its audio on, and not while it reports it off.
"""

import math
import struct
import sys
import threading
import time
import unittest

from harness import REPO, BenchRun, free_port, scaled, wait_for
from ampctl import AmpControl

from test_remote_audio import logged_in_client, remote_audio_settings

sys.path.insert(0, str(REPO / "bench"))
import audio  # noqa: E402
import trxsim  # noqa: E402
from remoteclient import Opus, spectrum_lines  # noqa: E402

RATE = 48000
CHUNK = 480  # frames of a 10 ms chunk, as ChunkTime gives it
MIC_HZ = 700.0  # apart from the receiver's own 1 kHz tone


def tone_chunks(seconds, freq=MIC_HZ, amplitude=8000):
    """Stereo 16-bit chunks of CHUNK frames of a continuous sine."""
    out = []
    for k in range(int(seconds * RATE / CHUNK)):
        pcm = bytearray()
        for i in range(k * CHUNK, (k + 1) * CHUNK):
            v = int(amplitude * math.sin(2 * math.pi * freq * i / RATE))
            pcm += struct.pack("<hh", v, v)
        out.append(bytes(pcm))
    return out


def wav_samples(path):
    """Left-channel samples of a WAV file a recorder may have left without its final sizes."""
    data = path.read_bytes()
    at = data.find(b"data")
    pcm = data[at + 8:] if at >= 0 else b""
    n = len(pcm) // 4
    return [struct.unpack_from("<h", pcm, 4 * i)[0] for i in range(n)]


def power_at(samples, freq):
    """Mean power of samples at one frequency (Goertzel), in squared sample units."""
    if not samples:
        return 0.0
    k = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (len(samples) ** 2)


@unittest.skipUnless(audio.available(), "PulseAudio is not installed (tools/deps.sh installs it)")
class RemoteSessionWithTransceiver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        # A transmission of the radio starts no tune here.
        settings = dict(remote_audio_settings(cls.port), AutoTuneMode="0")
        cls.bench = BenchRun(settings=settings, start_program=False, thermal_speed=0.0).start()
        try:
            cls.trx = AmpControl(cls.bench.root / "run/trxsim.sock")
            cls.trx.request({"op": "set", "kind": "extio", "freq_hz": 14200000, "audio_on": True})
            cls.pulse = cls.bench.bench.audio
            assert cls.pulse is not None
            cls.bench.start_program()
            assert cls.bench.wait_log(f"Listening on port {cls.port}", 60), cls.bench.log()[-3000:]
            # The CAT bridge has found the transceiver's USB CAT port.
            assert cls.bench.wait_log("OK works->catFD=", 30), cls.bench.log()[-3000:]
            assert cls.bench.wait_log("th_scrivi playback sw_params set", 30), cls.bench.log()[-3000:]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "trx", None):
            cls.trx.close()
        cls.bench.stop()

    def client(self):
        c = logged_in_client(self, self.port)
        self.assertTrue(wait_for(lambda: c.statuses, 5), "no status record after the passphrase")
        return c

    def cat_frames(self, since):
        return [f["text"] for f in self.trx.frames(since)["frames"] if f["port"] == "cat"]

    def trx_mark(self):
        return self.trx.frames(since=2**62)["next"]

    def test_the_radio_s_blocks_lines_and_cat_answers_reach_the_client(self):
        c = self.client()
        # A frequency of its own, so that the blocks the client gets are this radio's, now.
        self.trx.request({"op": "set", "freq_hz": 14123456})
        want = bytes(trxsim.digits(14123456, 8))
        self.assertTrue(wait_for(lambda: any(p[1:9] == want for p in c.params), scaled(5)),
                        [bytes(p[1:9]) for p in c.params[-3:]])
        # With the client asking for the EXT IO line as its spectrum, the lines go out as "SP"
        # pieces of whole lines, the radio's signals in them: its strongest (-60 dBm) stands far
        # above its noise floor (-120 dBm).
        c.command("TARQFT00")
        self.assertTrue(wait_for(lambda: spectrum_lines(c.spectrum), scaled(5)), "no whole spectrum line")
        line = spectrum_lines(c.spectrum)[-1]
        self.assertEqual(len(line), 854)
        self.assertGreaterEqual(max(line), -60 + 192 - 6)
        self.assertLessEqual(sorted(line)[len(line) // 2], trxsim.NOISE_DBM + 192 + 4)
        # The operator's CAT text reaches the radio's USB CAT port, and its answer comes back.
        mark = self.trx_mark()
        c.cat_text("DT;")
        self.assertTrue(wait_for(lambda: any(b"DT001;" in p for p in c.cat), scaled(5)),
                        (self.cat_frames(mark), c.cat[-3:]))
        self.assertIn("DT;", self.cat_frames(mark))

    def test_silent_client_is_dropped_and_the_transceiver_returned_to_receive(self):
        mark = self.trx_mark()
        c = self.client()
        # The operator keys the transmitter through the CAT bridge, then the client falls silent
        # (its network gone): it reads what the server sends but answers nothing.
        c.cat_text("TX;")
        self.assertTrue(wait_for(lambda: self.trx.state()["tx"], 5), self.cat_frames(mark))
        t0 = time.monotonic()
        self.assertTrue(c.closed.wait(scaled(25)), "the silent client was not dropped")
        elapsed = time.monotonic() - t0
        self.assertGreater(elapsed, 11)
        self.assertTrue(wait_for(lambda: "RX;" in self.cat_frames(mark), 3), self.cat_frames(mark))
        got = self.cat_frames(mark)
        self.assertLess(got.index("TX;"), len(got) - 1 - got[::-1].index("RX;"), got)
        self.assertFalse(self.trx.state()["tx"], "the transmitter was left keyed")
        self.assertTrue(self.bench.wait_log("TCP exiting", 2))
        # The bridge carries on for the next operator.
        self.assertEqual(self.bench.log_lines("TCP CAT RX error"), [])
        self.assertEqual(self.bench.log_lines("CAT: EXIT"), [])

    def test_a_key_down_just_before_the_connection_drops_does_not_key_the_transmitter(self):
        for _ in range(3):
            mark = self.trx_mark()
            c = self.client()
            # Key down, and the network is gone before the key-down is due (one audio latency).
            c.cw("T")
            c.close()
            self.assertTrue(wait_for(lambda: "RX;" in self.cat_frames(mark), 3), self.cat_frames(mark))
            time.sleep(scaled(1.0))
            self.assertFalse(self.trx.state()["tx"], f"the transmitter was left keyed: {self.cat_frames(mark)}")

    def play(self, seconds, audio_on=True):
        """Streams the tone for `seconds` from a fresh client at the real-time rate while the sink's
        monitor is recorded; returns the recorded samples of the steady middle part."""
        self.trx.request({"op": "set", "audio_on": audio_on})
        time.sleep(scaled(0.5))  # a few parameter blocks carry the new audio state
        c = self.client()
        opus = Opus()
        packets = [opus.encode(pcm, CHUNK) for pcm in tone_chunks(seconds)]
        self.assertTrue(all(packets))
        wav = self.bench.root / f"run/speaker-{time.monotonic_ns()}.wav"
        rec = self.pulse.record(wav)
        stop = threading.Event()

        def heartbeats():
            while not stop.wait(2.0):
                c.heartbeat()

        hb = threading.Thread(target=heartbeats, daemon=True)
        hb.start()
        try:
            # The recorder is a process of its own: under load it may take a while to reach the
            # sink, and the stream must not start before it records.
            self.assertTrue(wait_for(lambda: wav.exists() and wav.stat().st_size > 8192, 10),
                            "the recorder did not start")
            due = time.monotonic()
            for p in packets:
                c.audio_chunk(p)
                due += CHUNK / RATE
                time.sleep(max(0.0, due - time.monotonic()))
            time.sleep(0.5)
        finally:
            stop.set()
            hb.join(3)
            rec.terminate()
            rec.wait(5)
        self.assertFalse(c.closed.is_set(), "the client was dropped while it streamed")
        c.close()  # one client at a time: the next one is served once this one has gone
        samples = wav_samples(wav)
        # The recording spans the whole stream; its middle lies well inside the playing.
        n = len(samples)
        self.assertGreater(n, RATE * seconds * 0.8, "the recorder lost the sink")
        return samples[n // 4: 3 * n // 4]

    def test_client_audio_is_played_into_the_speaker_sink(self):
        self.addCleanup(self.trx.request, {"op": "set", "audio_on": True})
        for audio_on in (True, False):
            with self.subTest(audio_on=audio_on):
                mid = self.play(3.0, audio_on)
                at_tone = power_at(mid, MIC_HZ)
                beside = max(power_at(mid, f) for f in (300.0, 1000.0, 1500.0))
                if audio_on:
                    # A sine of amplitude 8000 has power 8000^2 / 2 at its frequency; Opus and the
                    # ring keep it within a few dB, and nothing else of note is played.
                    self.assertGreater(at_tone, 8000**2 / 2 / 4, (at_tone, beside))
                    self.assertLess(beside, at_tone / 100, (at_tone, beside))
                else:
                    self.assertLess(at_tone, 100**2, "audio played while the transceiver's audio is off")
        self.assertEqual(self.bench.log_lines("th_scrivi ERR"), [])


if __name__ == "__main__":
    unittest.main()

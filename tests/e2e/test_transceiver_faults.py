"""Faults on the transceiver lines and on the amplifier's own port, end to end: stray bytes and
line noise on the FT-817 CAT line, EXT IO blocks cut off in mid-payload, and ports that are
unplugged and plugged in again. The simulators throw the faults; the test watches what reaches
the amplifier."""

import time
import unittest

from harness import scaled, wait_for
from test_transceivers import TransceiverCase, commands, wait_command


def frequencies(run, since):
    """The frequency commands the amplifier received since `since`."""
    return [c for c in commands(run, since) if c.startswith("FA")]


class LineFaults(TransceiverCase):
    def test_stray_bytes_and_noise_on_the_cat_line_leave_the_amplifier_on_the_radios_band(self):
        run, trx = self.bench("ft817", 14200000, header="!817")
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        mark = run.amp.mark()
        # One answer with a byte too many, then two seconds of noise.
        trx.request({"op": "fault", "stray": 1})
        time.sleep(scaled(0.5))
        trx.request({"op": "fault", "noise_s": 2.0})
        time.sleep(2.0)
        # Within two polls of the noise's end (a poll is well under 0.1 s) the follower reads the
        # radio again; the amplifier never left its band.
        time.sleep(scaled(0.3))
        self.assertEqual(set(frequencies(run, mark)), set(), frequencies(run, mark))
        self.assertEqual(run.amp.state()["freq_hz"], 14200000)
        # And it still follows the radio.
        trx.request({"op": "set", "freq_hz": 7100000})
        self.assertTrue(wait_command(run, mark, "FA00007100000;"), commands(run, mark)[-20:])
        self.assertEqual(frequencies(run, mark), ["FA00007100000;"])

    def test_a_cut_ext_io_block_sends_no_wrong_frequency(self):
        run, trx = self.bench("extio", 14200000, header="!Bix")
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        mark = run.amp.mark()
        for kind in ("spectrum", "param", "spectrum"):
            trx.request({"op": "fault", "cut": kind})
            time.sleep(scaled(1.0))
        self.assertEqual(frequencies(run, mark), [], run.log()[-2000:])
        self.assertIn("cut off, dropped", run.log())
        trx.request({"op": "set", "freq_hz": 7100000})
        self.assertTrue(wait_command(run, mark, "FA00007100000;"), commands(run, mark)[-20:])


class Replugged(TransceiverCase):
    def replug(self, control, port=None):
        """Unplugs the port, leaves it out for a second and a half, plugs it in again and returns
        the time it came back."""
        req = {} if port is None else {"port": port}
        self.assertTrue(control.request(dict(req, op="unplug"))["ok"])
        time.sleep(1.5)
        self.assertTrue(control.request(dict(req, op="replug"))["ok"])
        return time.monotonic()

    def test_a_replugged_cat_transceiver_is_followed_again(self):
        run, trx = self.bench("ft817", 14200000, header="!817")
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        mark = run.amp.mark()
        trx.request({"op": "set", "freq_hz": 7100000})  # changed while it is unplugged
        trx_mark = trx.frames(since=2**62)["next"]
        self.replug(trx, "ft817")
        self.assertTrue(wait_for(lambda: any(f["port"] == "ft817" for f in trx.frames(trx_mark)["frames"]), 3),
                        run.log()[-2000:])
        self.assertTrue(wait_command(run, mark, "FA00007100000;", 10), commands(run, mark)[-20:])
        self.assertTrue(run.log_lines("Lost device /dev/TARQ817"))
        self.assertTrue(run.log_lines("CAT: port /dev/TARQ817 open again"))

    def test_a_replugged_ext_io_transceiver_is_followed_again(self):
        run, trx = self.bench("extio", 14200000, header="!Bix")
        self.assertTrue(wait_command(run, 0, "FA00014200000;"), commands(run, 0)[-20:])
        mark = run.amp.mark()
        trx.request({"op": "unplug", "port": "extio"})
        self.assertTrue(run.wait_log("EXT IO: lost port /dev/TARQSER", 2), run.log()[-2000:])
        trx.request({"op": "set", "freq_hz": 7100000})
        time.sleep(1.0)
        trx.request({"op": "replug", "port": "extio"})
        self.assertTrue(run.wait_log("EXT IO: port /dev/TARQSER open again", 3), run.log()[-2000:])
        self.assertTrue(wait_command(run, mark, "FA00007100000;", 10), commands(run, mark)[-20:])

    def test_a_replugged_amplifier_port_is_talked_to_again(self):
        run, trx = self.bench("none", 14200000)
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx", 10))
        self.replug(run.amp)
        mark = run.amp.mark()
        self.assertTrue(run.amp.wait_frame(lambda f: f["dir"] == "rx", scaled(3), since=mark), run.log()[-2000:])
        self.assertTrue(run.log_lines("Lost device /dev/ttyAMA0"))
        # Back in step: the status poll goes on.
        self.assertIsNone(run.wait_in_step(mark))


if __name__ == "__main__":
    unittest.main()

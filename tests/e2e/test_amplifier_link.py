"""The serial link to the amplifier, seen from the simulated amplifier's side of the wire: the
set-up sequence, the idle polling, retries of a command that gets no answer or a corrupted one,
and the EEPROM texts."""

import re
import time
import unittest

from harness import BenchRun, crc8_maxim, wait_for

# Settings that differ from the defaults, so the set-up frames show where their values come from.
SETTINGS = {
    "NumAntenna": "2",
    "FreqSensIn": "1",
    "FreqPeriodTime": "250",
    "PSpar1": "3",
    "PSpar2": "1200",
    "PSpar3": "75",
    "PSpar4": "45",
    "GMpar1": "4",
    "GMpar2": "150",
    "FANmode": "1",
}
EEPROM = {"serial": "SN-E2E-4711", "company": "Test Works", "amp_type": "1", "max_power": "1",
          "hw_version": "02.003", "multiplier": "1.250000000"}

# The commands of the set-up sequence with the values above, in the order they must go out.
# No calibration table is loaded when the thresholds go out, so they are the built-in ones; the
# interface-mode command of the bank (EXT IO without a bank file) follows the multiplier.
SETUP_SEQUENCE = [
    "VSM;", "ER0000;", "ER0001;", "ER0002;", "ER0003;", "MP0;", "TS4095409515003700;", "FN2100;", "AN0;", "SA2;", "FS10025;",
    "MT100000000;", "PS0003120000750045;", "GM00040150;", "GS;", "CPFFFF;", "MR0;", "FA00014070000;",
    "CM1.250000000;", "GS0000000000;",
]


def rx_bodies(frames):
    return [f["body"] for f in frames if f["dir"] == "rx"]


class SetUpAndIdlePolling(unittest.TestCase):
    """One program start: the set-up sequence, the idle polling after it and the EEPROM texts."""

    @classmethod
    def setUpClass(cls):
        cls.bench = BenchRun(settings=SETTINGS, eeprom=EEPROM).start()
        last = SETUP_SEQUENCE[-1]
        got = cls.bench.amp.wait_frame(lambda f: f["dir"] == "rx" and f["body"] == last, 30)
        if got is None:
            cls.bench.stop()
            raise AssertionError(f"the set-up sequence did not reach {last}")
        # Some idle polling after the set-up: twelve polls besides the last set-up command itself.
        wait_for(lambda: len(cls.bench.frames(got["seq"], "rx")) >= 13, 20)
        cls.frames = cls.bench.frames(0)

    @classmethod
    def tearDownClass(cls):
        cls.bench.stop()

    def test_every_frame_carries_its_crc_in_lower_case(self):
        rx = [f for f in self.frames if f["dir"] == "rx"]
        self.assertGreater(len(rx), 30)
        for f in rx:
            self.assertNotIn("note", f, f)
            self.assertEqual(f["text"], "%02x" % crc8_maxim(f["body"]) + f["body"], f)

    def test_setup_sequence_goes_out_in_order_one_command_per_status_answer(self):
        bodies = rx_bodies(self.frames)
        self.assertEqual(bodies[0], "ST;", "the link starts with a status poll")
        end = bodies.index(SETUP_SEQUENCE[-1]) + 1
        commands = [b for b in bodies[:end] if b not in ("ST;", "FM;")]
        self.assertEqual(commands, SETUP_SEQUENCE)
        # Every command follows a status poll that was answered before it went out.
        for i, f in enumerate(self.frames):
            if f["dir"] == "rx" and f["body"] in SETUP_SEQUENCE:
                before = [g for g in self.frames[:i] if g["dir"] == "rx"][-1]
                self.assertEqual(before["body"], "ST;", f)
                answers = [g for g in self.frames[:i] if g["dir"] == "tx" and g["seq"] > before["seq"]]
                self.assertTrue(answers and answers[0]["body"].startswith("ST"), f)

    def test_idle_link_alternates_status_and_frequency_polls(self):
        bodies = rx_bodies(self.frames)
        idle = bodies[bodies.index(SETUP_SEQUENCE[-1]) + 1:]
        self.assertGreaterEqual(len(idle), 12)
        idle = idle[1:] if idle[0] == "FM;" else idle
        for i, b in enumerate(idle[:12]):
            self.assertEqual(b, "ST;" if i % 2 == 0 else "FM;", idle)

    def test_eeprom_texts_are_decoded(self):
        log = self.bench.log()
        self.assertIn("EE0:SN-E2E-4711", log)
        self.assertIn("EE1:Test Works ", log)
        self.assertIn("EE2: 31 31 02.003", log)
        self.assertRegex(log, r"EE3: 1\.250000000 \(1\.250000000 , ER0003[0-9A-F]+;\)")
        # The multiplier read from page 3 is what the set-up sends back.
        self.assertIn("CM1.250000000;", rx_bodies(self.frames))

    def test_port_opened_without_link_errors(self):
        log = self.bench.log()
        self.assertIn("Init Linear Port /dev/ttyAMA0", log)
        self.assertRegex(log, r"OK works->linFD=\d+ \(/dev/ttyAMA0\)")
        self.assertNotIn("CHK ERROR", log)
        self.assertNotIn("RETRAY", log)


class LinkFaults(unittest.TestCase):
    """The amplifier stops answering or corrupts its answers after the set-up."""

    def setUp(self):
        self.bench = BenchRun().start()
        self.addCleanup(self.bench.stop)
        got = self.bench.amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("CM"), 30)
        self.assertIsNotNone(got, "the set-up sequence did not finish")
        # The next answered status poll: the set-up is over and the link polls.
        self.assertIsNotNone(self.bench.amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("ST"),
                                                     5, got["seq"]))

    def silence_four(self):
        """Lets the amplifier ignore four frames; returns them and the frame after them."""
        mark = self.bench.amp.mark()
        self.bench.amp.inject("silence", 4)
        ignored = []

        def collect():
            ignored[:] = [f for f in self.bench.frames(mark, "rx") if f.get("note") == "ignored: silence"]
            return len(ignored) == 4

        self.assertTrue(wait_for(collect, 12), f"frames ignored: {ignored}")
        after = self.bench.amp.wait_frame(lambda f: f["dir"] == "rx" and f["seq"] > ignored[-1]["seq"], 5, mark)
        self.assertIsNotNone(after)
        return ignored, after

    def test_silent_command_is_sent_four_times_then_given_up_with_a_comm_error(self):
        ignored, after = self.silence_four()
        # The same command four times, each after 1.5 s of silence. The simulator keeps ignored
        # frames whole, CRC digits included.
        self.assertEqual(len({f["text"] for f in ignored}), 1, ignored)
        letters = ignored[0]["text"][2:4]
        for a, b in zip(ignored, ignored[1:]):
            self.assertGreaterEqual(b["t"] - a["t"], 1.4)
        # Given up: the link starts again from the status poll.
        self.assertEqual(after["body"], "ST;")
        self.assertTrue(self.bench.wait_log("STOP RETRAY!!", 5))
        self.assertEqual(len(self.bench.log_lines(f"ERROR LINEAR: RETRAY {letters}")), 3)
        stop = self.bench.log_lines("STOP RETRAY!!")
        self.assertEqual(len(stop), 1)
        self.assertRegex(stop[0], rf"STOP RETRAY!! {letters} \(\d+, 3\) Restart da ST \(Timer: 2000\)")
        self.assertEqual(len(self.bench.log_lines("Add: N: 1 err:4")), 1, "ERR_COMM listed once")

        # A second give-up while the first is still listed and held off lists nothing new.
        self.silence_four()
        self.assertTrue(wait_for(lambda: len(self.bench.log_lines("STOP RETRAY!!")) == 2, 5))
        self.assertEqual([line for line in self.bench.log_lines("Add: N:") if "err:4" in line],
                         self.bench.log_lines("Add: N: 1 err:4"))
        self.assertEqual(len(self.bench.log_lines("err:4")), 1)
        # And the link is alive again.
        self.assertIsNotNone(self.bench.amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("ST"), 5,
                                                     self.bench.amp.mark()))

    def test_corrupted_answers_are_logged_and_not_decoded(self):
        mark = self.bench.amp.mark()
        self.bench.amp.inject("bad_crc", 3)
        spoiled = []

        def collect():
            spoiled[:] = [f for f in self.bench.frames(mark, "tx") if f.get("note") == "crc spoiled on purpose"]
            return len(spoiled) == 3

        self.assertTrue(wait_for(collect, 10))
        # Let the link go on past the last spoiled answer.
        self.assertIsNotNone(self.bench.amp.wait_frame(
            lambda f: f["dir"] == "tx" and f["seq"] > spoiled[-1]["seq"] and "note" not in f, 5, mark))
        frames = self.bench.frames(mark)
        for s in spoiled:
            nxt = [f for f in frames if f["dir"] == "rx" and f["seq"] > s["seq"]][0]
            # Dropped and counted as a failed try, so the same command goes out again; a status
            # answer that had been decoded would have been followed by the frequency poll.
            self.assertEqual(nxt["body"][:2], s["body"][:2], s)
        self.assertTrue(self.bench.wait_log("**** CHK ERROR!!", 5))
        chk = self.bench.log_lines("**** CHK ERROR!!")
        self.assertEqual(len(chk), 3)
        for line, s in zip(chk, spoiled):
            crc = "%02X" % crc8_maxim(s["body"])
            self.assertIn(f"**** CHK ERROR!! {crc} {s['text']}", line)
        # Each corrupted answer is a retry of its command, and three in a row give up nothing.
        self.assertEqual(len(self.bench.log_lines("ERROR LINEAR: RETRAY")), 3)
        self.assertNotIn("STOP RETRAY", self.bench.log())


if __name__ == "__main__":
    unittest.main()

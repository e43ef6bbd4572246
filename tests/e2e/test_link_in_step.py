"""The amplifier link after a confused line: a late answer, one nobody asked for, a burst of
status answers, line noise with ';', refused and constantly corrupted answers. Each must leave the
link back in step within two commands: from then on every answer the program takes is the answer
to the command it sent.

The program's next command shows which answer it took: after a status answer it sends the
frequency poll (or a queued command), after any other answer the status poll. So a command that
follows the simulator's answer the wrong way means the program decoded some other answer."""

import re
import time
import unittest

from harness import BenchRun, wait_for

ERR_HI_SWR = 1
ERR_COMM = 4


def rx(frames, after):
    return [f for f in frames if f["dir"] == "rx" and f["seq"] > after]


class LinkInStep(unittest.TestCase):
    def start(self, **injections_before_start):
        """A program past its set-up sequence; injections given here are made before it starts."""
        self.bench = BenchRun(start_program=bool(not injections_before_start)).start()
        self.addCleanup(self.bench.stop)
        self.amp = self.bench.amp
        for fault, args in injections_before_start.items():
            self.amp.inject(fault, **args)
        if injections_before_start:
            self.bench.start_program()
        got = self.amp.wait_frame(lambda f: f["dir"] == "tx" and f["body"].startswith("CM"), 30)
        self.assertIsNotNone(got, "the set-up sequence did not finish")
        self.assertIsNotNone(self.amp.wait_frame(
            lambda f: f["dir"] == "tx" and f["body"].startswith("ST") and "note" not in f, 5, got["seq"]))

    def last_marked(self, mark, note, count=1, timeout=10):
        """The last of `count` frames the simulator marked with note, from mark on."""
        got = []

        def collect():
            got[:] = [f for f in self.bench.frames(mark) if f.get("note") == note]
            return len(got) >= count

        self.assertTrue(wait_for(collect, timeout), f"{count} frames '{note}' expected, saw {len(got)}")
        return got[-1]

    def assert_in_step(self, after):
        fault = self.bench.wait_in_step(after)
        self.assertIsNone(fault, fault)

    def log_time(self, pattern, since_wall):
        """Wall time of the first log line from since_wall on that matches pattern, or None."""
        for line in self.bench.log().splitlines():
            m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) ", line)
            if m and re.search(pattern, line):
                t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
                if t >= since_wall:
                    return t
        return None

    # ------------------------------------------------------------------ stray answers

    def test_late_answer(self):
        self.start()
        mark = self.amp.mark()
        self.amp.inject("late", cmd="ST")  # 1.6 s: the status poll is sent again before it comes
        late = self.last_marked(mark, "late on purpose", timeout=5)
        self.assert_in_step(late["seq"])

    def test_unrequested_answer(self):
        self.start()
        mark = self.amp.mark()
        self.amp.inject("burst", count=1, now=True)
        extra = self.last_marked(mark, "extra answer on purpose")
        self.assert_in_step(extra["seq"])

    def test_burst_of_status_answers(self):
        self.start()
        mark = self.amp.mark()
        self.amp.inject("burst", count=100)
        last = self.last_marked(mark, "extra answer on purpose", count=100)
        self.assert_in_step(last["seq"])

    def test_line_noise_with_semicolon(self):
        self.start()
        mark = self.amp.mark()
        self.amp.inject("noise", count=3)
        noise = self.last_marked(mark, "line noise on purpose", count=3)
        self.assert_in_step(noise["seq"])

    def test_high_swr_reaches_the_error_list_promptly_after_a_burst(self):
        self.start()
        mark = self.amp.mark()
        self.amp.inject("burst", count=100)
        self.last_marked(mark, "extra answer on purpose", count=100)
        mark = self.amp.mark()
        self.amp.inject("high_swr")
        reported = self.amp.wait_frame(
            lambda f: f["dir"] == "tx" and f["body"].startswith("ST") and int(f["body"][3], 16) & 0x02, 5, mark)
        self.assertIsNotNone(reported)
        listed = wait_for(lambda: self.log_time(rf"Add: N: \d+ err:{ERR_HI_SWR}$", reported["t"] - 0.002), 10)
        self.assertTrue(listed, "high SWR never listed")
        # A few polls at most; a link that lags behind the answers takes seconds.
        self.assertLess(listed - reported["t"], 1.0)

    # ------------------------------------------------------------------ refusals and corruption

    def test_refused_command_is_the_one_sent_again(self):
        # A stray status answer behind the answer to the protection reset, then the frequency
        # command of the set-up refused twice: each refusal must bring the frequency command again.
        self.start(burst={"count": 1, "cmd": "CP"}, refuse={"count": 2, "cmd": "FA"})
        frames = self.bench.frames(0)
        refusals = [f for f in frames if f["dir"] == "tx" and f["body"] == "FA?;"]
        for r in refusals:
            nxt = rx(frames, r["seq"])[0]
            self.assertEqual(nxt["body"][:2], "FA", f"after {r['body']} the program sent {nxt['body']}")
        self.assertEqual(len(refusals), 2)
        self.assertTrue(any(f["dir"] == "tx" and f["body"].startswith("FA0") for f in frames))
        self.assert_in_step(refusals[-1]["seq"])

    def test_constant_corruption_lists_the_comm_error(self):
        self.start()
        start = time.time()
        self.amp.inject("bad_crc", count=100000)
        self.assertTrue(wait_for(lambda: self.log_time(rf"Add: N: \d+ err:{ERR_COMM}$", start), 20),
                        "constant corruption never listed the communication error")
        self.assertTrue(self.bench.log_lines("STOP RETRAY!!"))
        mark = self.amp.mark()
        self.amp.inject("clear")
        self.assert_in_step(mark)


if __name__ == "__main__":
    unittest.main()

"""The amplifier command queue under load, end to end: the error key's recovery after a controller
reset together with a protection error, and the temperature protection while a remote client
keeps the queue full with requests against a slow amplifier."""

import sys
import threading
import time
import unittest

from harness import REPO, BenchRun, free_port, press_key, scaled, wait_for
from ampctl import AmpControl  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
from remoteclient import RemoteClient  # noqa: E402


PASS = "Bench-Pass-1"
ERR_CMD_NOT_AVAILABLE = 17


class QueueUnderLoad(unittest.TestCase):
    def start(self, **settings):
        run = BenchRun(settings=dict({"SaveScreenIdx": "0", "ViewType": "1", "BTN_longpress_Time": "5"},
                                     **settings))
        run.start()
        self.addCleanup(run.stop)
        # The EXT IO radio of the default interface mode, on the amplifier's own frequency, so that
        # no silent-link warning comes and goes.
        trx = AmpControl(run.root / "run/trxsim.sock")
        trx.request({"op": "set", "kind": "extio", "freq_hz": 14070000})
        trx.close()
        self.assertTrue(run.wait_log("Timer thread started", 40), run.log()[-3000:])
        self.assertTrue(run.wait_log("Impostazioni Moltiplicatore OK", 30), "the set-up never ended")
        return run

    def sent(self, run, since):
        return [f["body"] for f in run.frames(since, "rx")]

    def test_reset_with_a_protection_error_is_recovered_in_full_by_the_error_key(self):
        run = self.start()
        # The user's attenuator step, chosen on the main screen and stored with the band: the
        # default band stands by, so the first press goes into operation at step 0, the next to 1.
        time.sleep(scaled(1.5))
        press_key(run.root, 2)
        self.assertTrue(wait_for(lambda: not run.amp.state()["bypass"], 10), "the attenuator key sent nothing")
        press_key(run.root, 2)
        self.assertTrue(wait_for(lambda: run.amp.state()["atten"] == 1, 10), run.amp.state())

        run.amp.inject("reset")  # the controller restarts: pads, protection mode, bypass at power-on
        run.amp.inject("high_swr", count=3)  # and latches a high SWR until the protection reset
        self.assertTrue(run.wait_log("Add Err RESET MICRO", 15), "the reset was not listed")
        self.assertTrue(run.wait_log("-->set protezione", 15), "the protection error was not listed")
        time.sleep(scaled(0.5))
        before = len(run.log_lines("not queued"))
        since = run.amp.frames(0)["next"]
        press_key(run.root, 6)

        def recovered():
            st = run.amp.state()
            return st["atten"] == 1 and not st["bypass"] and not st["protect"] and not st["reset_flag"]

        self.assertTrue(wait_for(recovered, 30), (run.amp.state(), self.sent(run, since)))
        time.sleep(scaled(2))
        sent = self.sent(run, since)
        self.assertEqual(run.log_lines("not queued")[before:], [], "the recovery lost commands")
        self.assertEqual(sent.count("VSM;"), 1, "the set-up sequence went out more than once")
        self.assertIn("CPFFFF;", sent)
        self.assertIn("MP0;", sent)
        end_of_setup = max(i for i, b in enumerate(sent) if b.startswith("CM"))
        after = sent[end_of_setup:]
        self.assertIn("AB0;", after, "the recovery's bypass command never went out")
        self.assertIn("AT01;", after, "the user's attenuator was not restored")

    def test_protection_reaches_the_wire_while_remote_requests_fill_the_queue(self):
        port = free_port()
        run = self.start(WebSocket="1", TcpPort=str(port), Passphrase=PASS)
        self.assertTrue(run.wait_log(f"Listening on port {port}", 60))
        client = RemoteClient("127.0.0.1", port)
        self.addCleanup(client.close)
        client.login(PASS)
        client.start_reader()
        self.assertTrue(wait_for(lambda: client.statuses, 5), "no status record after the passphrase")

        # A slow amplifier, and a client asking for a change every 50 ms: the tuner bypassed and back,
        # each a tuner command that cannot wait together with the one before it.
        run.amp.inject("late", count=60, delay_ms=250)
        stop = threading.Event()

        def flood():
            requests = ("TARQTU0", "TARQTU1")
            i = 0
            while not stop.is_set():
                client.command(requests[i % len(requests)])
                i += 1
                time.sleep(0.05)

        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        # Some 100 requests against an amplifier that takes about two commands a second.
        time.sleep(scaled(5))

        since = run.amp.frames(0)["next"]
        run.amp.inject("over_temp", value=95.0)
        self.assertTrue(run.wait_log("TEMP ALLARM", 30), "the alarm was never raised")

        def protected():
            sent = self.sent(run, since)
            return all(cmd in sent for cmd in ("MP1;", "AT11;", "AB1;"))

        self.assertTrue(wait_for(protected, 60), self.sent(run, since)[-40:])
        stop.set()
        self.assertTrue(wait_for(lambda: run.amp.state()["protect"] and run.amp.state()["bypass"], 10),
                        run.amp.state())
        self.assertTrue(run.log_lines("amplifier busy, remote request refused"), "the queue never filled")
        self.assertTrue(any(s["error"] == ERR_CMD_NOT_AVAILABLE for s in client.statuses),
                        "the client was not told of the refusal")
        self.assertEqual([line for line in run.log_lines("not queued") if "command 18 " in line
                          or "command 16 " in line or "command 20 " in line], [])


if __name__ == "__main__":
    unittest.main()

"""Start-up of the whole program in an empty bench root: the settings file it writes, the
signals it shrugs off and the one that ends it."""

import signal
import time
import unittest

from harness import BenchRun, scaled, wait_for

# A new settings file, in table order; the passphrase is checked apart. Peak_ValDec and
# BTN_longpress_Time carry the defaults in force (1.0 and 0.5 s): a 0 there would make every key
# press a long one and freeze the peak needle from the next start on.
NEW_FILE_LINES = """EnableKeyb: 1
EnableSpi: 0
EnableTouch: 0
DelayedTouch: 0
EnableGPIO: 1
EnableRead: 0
EnableWrite: 0
EnableCAT: 0
EnableLinear: 1
EnableTime: 1
WebSocket: 1
Pitch: 2500
Quality: 100
AudioIn: hw:1
InChannels: 2
AudioCompress: 30000
AudioOut: hw:1
Server: 127.0.0.1
TcpPort: 6666
CatPort: /dev/TARQCAT
SerPort: /dev/TARQSER
LinPort: /dev/ttyAMA0
NumAntenna: 1
EnablePwrPeak: 0
TempMode: 0
FreqSensIn: 0
FreqPeriodTime: 10
AttenuatorTune: 0
SWRescAutoTune: 0
ViewTimeStr: 0
ViewTemp: 0
MaxTemperature: 700
MaxTemperature2: 800
AutoTuneMaxCicli: 0
PowerUnits: 0
SaveScreenIdx: 0
AutoTuneMode: 0
EnableFFT: 0
Divide: 4
MaxTempAllowed: 75
MaxTempAllowed2: 85
PSpar1: 1
PSpar2: 1000
Isteresi1: 3
Isteresi2: 1
PSpar3: 0
PSpar4: 0
OffsetPlot: 0
RefLevelPlot: 0
RefPosPlot: 10
PointDivPlot: 10
CatSerialPort: /dev/TARQ817
TUNEenabled: 0
TUNEpttout: 1
NumBanco: 0
GMpar1: 2
GMpar2: 100
Peak_media: 2
Peak_ValDec: 10
Peak_TimeDec: 1
Peak_Time: 3000
MAXbank: 3
BTN_longpress_Time: 5
EnableDebug: 0
Enable1600: 1
EnableLOGTemp: 0
AudioBuffers: 20
AutoTuneTipo: 0
CPUTempVentola: 80
CPUPercVentola: 70
ChunkTime: 10.000000
BufferingTime: 100.000000
FANmode: 0
ViewType: 1
ViewTX: 0
WTenable: 0
WTposition: 0
WTscroll: 0
WTminVal: -140.000000
WTmaxVal: -40.000000
LocalRemote: 0""".splitlines()


class StartupInEmptyRoot(unittest.TestCase):
    def setUp(self):
        self.run = BenchRun()
        self.run.start()
        self.addCleanup(self.run.stop)
        self.root = self.run.root
        self.proc = self.run.bench.children["bixzal"].proc

    def log(self):
        return self.run.log()

    def test_new_settings_file_signals_and_termination(self):
        setup = self.root / "opt/set/setup.txt"
        self.assertTrue(wait_for(setup.exists, 10), "no settings file written")
        lines = setup.read_text().split("\n")
        self.assertEqual(lines[-1], "", "file must end with a line feed")
        lines = lines[:-1]
        self.assertEqual(len(lines), 82)
        self.assertRegex(lines[0], r"^Passphrase: A[A-Za-z0-9]{6}$")
        self.assertEqual(lines[1:], NEW_FILE_LINES)
        passphrase = lines[0].split(": ", 1)[1]
        self.assertNotIn(passphrase, self.log(), "the passphrase must never reach the log")
        # The file went through the write window, not a writable settings directory.
        # (the read-only remount follows the rename that made the file appear)
        def commands():
            return (self.root / "var/log/commands.log").read_text()

        wait_for(lambda: "mount -v -n -o remount -r" in commands(), 10)
        self.assertIn("mount -o remount defaults,rw", commands())
        self.assertIn("mount -v -n -o remount -r", commands())
        # Start-up writes more files after this one; a temporary file may stand for a moment while
        # one is written, but none may stay.
        def leftovers():
            return [p.name for p in (self.root / "opt/set").iterdir() if p.name.endswith(".tmp")]

        wait_for(lambda: leftovers() == [], 10)
        self.assertEqual(leftovers(), [], "temporary files left in the settings directory")

        # Stray signals neither stop nor kill it.
        for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1, signal.SIGALRM):
            self.proc.send_signal(sig)
        time.sleep(scaled(0.5))
        self.assertIsNone(self.proc.poll(), "a stray signal ended the program")

        # The countdown shows 10 down to 0 in a two-character field (0 again if start-up runs late).
        self.assertTrue(wait_for(lambda: "Time Loading ... 0.." in self.log(), 30), "countdown did not reach 0")
        shown = [line.split("Time Loading ...", 1)[1] for line in self.run.log_lines("Time Loading ...")]
        expected = [f"{n:2d}.." for n in range(10, -1, -1)]
        self.assertEqual(shown[: len(expected)], expected)
        self.assertEqual(set(shown[len(expected):]) - {" 0.."}, set())
        self.assertTrue(wait_for(lambda: "************ Start Locale:" in self.log(), 10), "no local start")

        # SIGTERM ends it at once, without the closing sequence.
        self.run.bench.children["bixzal"].expected_exit = True
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(scaled(3))
        self.assertEqual(self.proc.returncode, -signal.SIGTERM)
        self.assertNotIn("Close..", self.log())


class StartupWithoutAmplifierLink(unittest.TestCase):
    def test_setup_commands_stay_queued_and_start_up_completes(self):
        run = BenchRun(settings={"EnableLinear": "0"})
        run.start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_log("************ Start Locale:", 30), "start-up did not complete")
        self.assertTrue(run.program_running())
        self.assertEqual(run.frames(direction="rx"), [], "a command reached the amplifier")


def stamp_of(line):
    """Seconds of a log line's time stamp ("YYYY-MM-DD HH:MM:SS.mmm ...")."""
    hms = line[11:23]
    h, m, sec = hms.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


class StrayCountdownSignal(unittest.TestCase):
    def test_sigusr1_during_the_countdown_leaves_it_whole(self):
        run = BenchRun()
        run.start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_log("Time Loading ...10..", 30), "no countdown")
        for _ in range(5):
            run.bench.children["bixzal"].proc.send_signal(signal.SIGUSR1)
            time.sleep(0.3)
        self.assertTrue(run.wait_log("************ Start Locale:", 30), "start-up did not complete")
        self.assertTrue(run.program_running())
        shown = [line.split("Time Loading ...", 1)[1] for line in run.log_lines("Time Loading ...")]
        self.assertEqual(shown[:11], [f"{n:2d}.." for n in range(10, -1, -1)])
        # The power-controller command of the count of 5 was handed on (or, without a key
        # thread to take it, reported as not sent): it was not skipped.
        self.assertTrue(any("command b5" in l or "CmandoTinyconAttesaStato stato" in l
                            for l in run.log_lines("CmandoTinyconAttesaStato")),
                        "the countdown's power-controller command was never tried")
        first = stamp_of(run.log_lines("Time Loading ...10..")[0])
        last = stamp_of(run.log_lines("Time Loading ... 0..")[0])
        self.assertGreaterEqual(last - first, 9.5, "the countdown was cut short")


class MissingAmplifierPort(unittest.TestCase):
    def test_no_line_floods_the_log_while_the_amplifier_port_is_missing(self):
        # Without the port nothing the program queues is sent; it used to log a full command ring
        # on every refresh pass. No line may now stand in the log more than once a second.
        run = BenchRun(settings={"LinPort": "/dev/ttyMISSING"})
        run.start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_log("************ Start Locale:", 30), "start-up did not complete")
        start = len(run.log().splitlines())
        time.sleep(6)
        lines = run.log().splitlines()[start:]
        counts = {}
        for line in lines:
            text = line[24:]
            if not text.startswith("stderr:"):  # the system log lines, which the limit covers
                counts[text] = counts.get(text, 0) + 1
        flooded = {t: n for t, n in counts.items() if n > 7}
        self.assertFalse(flooded, f"lines logged more than once a second over 6 s: {flooded}")
        self.assertTrue(run.program_running())


if __name__ == "__main__":
    unittest.main()

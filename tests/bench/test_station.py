"""A bench opens as a unit on a station: the simulated radio is the one of the unit's interface
mode and follows its change, a new root's settings name the bench's own audio devices, and two
benches started at the same moment on one PC each get a remote port of their own, which the
launcher prints with the page's address.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BINARY = Path(os.environ.get("BIXZAL_BIN") or SOURCE / "build/bench/bixzal")
TIME_SCALE = float(os.environ.get("BIXZAL_TIME_SCALE") or 1)
sys.path.insert(0, str(SOURCE / "bench"))
import audio  # noqa: E402
import layout  # noqa: E402
import run  # noqa: E402
from ampctl import AmpControl  # noqa: E402
from test_launcher import wait_until  # noqa: E402

BANDS = "20m 14000000 14350000 1 1 1 0 0.0\n40m 7000000 7300000 1 1 1 0 0.0\n"




class StationTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="bench-station-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.program = self.tmp / "program"
        self.program.write_text("#!/bin/sh\nwhile :; do sleep 0.1; done\n")
        self.program.chmod(0o755)

    def bench(self, root):
        bench = run.Bench(root=root, binary=self.program, port=0, start_web=False, log=lambda m: None)
        bench.start()
        self.addCleanup(bench.stop)
        return bench

    def test_the_radio_is_the_one_of_the_interface_mode_and_follows_its_change(self):
        bench = self.bench(self.tmp / "root")
        root = bench.root
        trx = AmpControl(root / "run/trxsim.sock")
        self.addCleanup(trx.close)
        kind = lambda: trx.request({"op": "state"})["state"]["kind"]  # noqa: E731
        self.assertEqual(kind(), "extio", "no band table: the EXT IO mode of a new unit")
        sets = root / "opt/set"
        # The band tables as the program writes them on a change of the interface mode.
        cases = [
            ("antenna.txt", "!817\n", None, "ft817"),
            ("antenna.txt", "!Gen\n", None, "none"),
            ("antenna_b2.txt", "!Bix\n", "2", "extio"),  # another bank in use, with its own table
            ("antenna_b2.txt", "!817\n", "2", "ft817"),
            (None, None, "0", "none"),  # back to bank 0, whose table says generic
        ]
        for name, header, bank, want in cases:
            with self.subTest(name=name, header=header, bank=bank):
                if name:
                    (sets / name).write_text(header + BANDS)
                if bank is not None:
                    run.set_settings(root, NumBanco=bank)
                wait_until(f"radio {want}", lambda: kind() == want, timeout=5)
        # A radio picked on the page stays until the mode changes again.
        trx.request({"op": "set", "kind": "usb"})
        time.sleep(1.0)
        self.assertEqual(kind(), "usb")

    def test_a_new_root_names_the_bench_audio_and_an_old_one_keeps_its_settings(self):
        bench = self.bench(self.tmp / "new")
        got = run.read_settings(bench.root)
        self.assertEqual((got["AudioIn"], got["AudioOut"]), (audio.AUDIO_IN, audio.AUDIO_OUT))
        self.assertEqual(int(got["TcpPort"]), bench.remote_port.port)
        self.assertIn("0d8c:01af", (bench.root / "run/lsusb.txt").read_text(), "the transceiver's USB audio")
        bench.stop()

        old = layout.make_root(self.tmp / "old", fresh=True)
        (old / "opt/set/setup.txt").write_text("EnableKeyb: 1\nAudioIn: hw:1\nAudioOut: hw:2\nViewType: 3\n")
        bench = self.bench(old)
        text = (old / "opt/set/setup.txt").read_text()
        self.assertTrue(text.startswith("EnableKeyb: 1\nAudioIn: hw:1\nAudioOut: hw:2\nViewType: 3\n"), text)
        self.assertEqual(run.read_settings(old)["TcpPort"], str(bench.remote_port.port))

    def test_a_remote_port_in_use_or_held_by_another_bench_is_not_taken(self):
        busy, port = None, 20000
        while busy is None:  # a listener inside the settings file's range of ports
            try:
                busy = socket.create_server(("0.0.0.0", port))
            except OSError:
                port += 1
        self.addCleanup(busy.close)
        root = layout.make_root(self.tmp / "r1", fresh=True)
        run.set_settings(root, TcpPort=port)
        first = self.bench(root)
        self.assertNotEqual(first.remote_port.port, port, "a port something listens on")
        self.assertEqual(run.read_settings(root)["TcpPort"], str(first.remote_port.port))
        root2 = layout.make_root(self.tmp / "r2", fresh=True)
        run.set_settings(root2, TcpPort=first.remote_port.port)
        second = self.bench(root2)
        self.assertNotEqual(second.remote_port.port, first.remote_port.port, "a port another bench holds")
        held = first.remote_port.port
        first.stop()
        self.assertEqual(run.PortClaim.take(held).port, held, "a stopped bench lets its port go")


class FreshBenchRemoteTest(unittest.TestCase):
    def test_use_mode_reaches_the_remote_mode_on_a_new_bench(self):
        self.assertTrue(BINARY.is_file(), f"program {BINARY} is missing")
        tmp = Path(tempfile.mkdtemp(prefix="bench-fresh-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        bench = run.Bench(root=tmp / "root", binary=BINARY, port=0, start_web=False, log=lambda m: None)
        bench.start()
        self.addCleanup(bench.stop)
        log = bench.root / "var/log/bixzal.log"
        read = lambda: log.read_text(errors="replace") if log.exists() else ""  # noqa: E731
        wait_until("the program's start-up", lambda: "Timer thread started" in read(), timeout=60 * TIME_SCALE)
        time.sleep(15 * TIME_SCALE)  # the start-up picture's countdown, then the meter screen
        # SET, down twice to "Use Mode", the editor, "+", ENTER.
        for key in (5, 4, 4, 6, 5, 6):
            layout.set_key(bench.root, key, True)
            time.sleep(0.2 * TIME_SCALE)
            layout.set_key(bench.root, key, False)
            time.sleep(0.5 * TIME_SCALE)
        wait_until("Use Mode checked", lambda: "Remote GO!" in read() or "Remote ERROR!" in read(),
                   timeout=20 * TIME_SCALE)
        self.assertIn("Remote GO!", read(), read()[-3000:])
        port = bench.remote_port.port
        try:
            wait_until(f"the remote server on port {port}", lambda: f"Listening on port {port}" in read(),
                       timeout=20 * TIME_SCALE)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{read()[-3000:]}") from None


class TwoBenchesTest(unittest.TestCase):
    """Two launchers started at the same moment, each with the real program in remote mode."""

    def test_two_benches_at_once_each_listen_on_the_remote_port_they_print(self):
        self.assertTrue(BINARY.is_file(), f"program {BINARY} is missing")
        tmp = Path(tempfile.mkdtemp(prefix="bench-two-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        roots = []
        for name in ("a", "b"):
            root = layout.make_root(tmp / name, fresh=True)
            # Remote mode as "Use Mode" leaves it in the settings file.
            (root / "opt/set/setup.txt").write_text("LocalRemote: 1\nTcpPort: 6666\n")
            roots.append(root)
        procs = []
        for root in roots:
            p = subprocess.Popen([sys.executable, str(SOURCE / "bench/run.py"), "--no-build", "--binary", str(BINARY),
                                  "--root", str(root), "--port", "0"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            procs.append(p)

            def end(p=p):
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(30)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                p.stdout.close()

            self.addCleanup(end)
        lines = [None, None]

        def first_line(i):
            lines[i] = procs[i].stdout.readline()

        readers = [threading.Thread(target=first_line, args=(i,)) for i in range(2)]
        for t in readers:
            t.start()
        for t in readers:
            t.join(60)
        ports = []
        for line in lines:
            m = re.search(r"open (http://127\.0\.0\.1:\d+/)\s+remote port (\d+)", line or "")
            self.assertIsNotNone(m, f"no address line: {line!r}")
            ports.append(int(m.group(2)))
        self.assertNotEqual(ports[0], ports[1])
        for root, port in zip(roots, ports):
            self.assertEqual(run.read_settings(root)["TcpPort"], str(port))
        for root, port in zip(roots, ports):
            log = root / "var/log/bixzal.log"
            read = lambda: log.read_text(errors="replace") if log.exists() else ""  # noqa: E731
            wait_until(f"program of {root.name} listening on {port}",
                       lambda: f"Listening on port {port}" in read() or "Binding error" in read(),
                       timeout=60 * TIME_SCALE)
            self.assertNotIn("Binding error", read())
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                pass
        for p in procs:
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(30), 0)


if __name__ == "__main__":
    unittest.main()

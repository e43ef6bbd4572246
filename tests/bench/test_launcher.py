"""The bench launcher and the web server's own logic, without a browser.

Covers what the browser test cannot see well: the bench root's layout and its guard, the
stand-in commands, stopping whole process groups, reporting a dead child, the pairing of tuner
commands with the status answers that measured them, and the log tail.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE / "bench"))
import layout  # noqa: E402
import powerctl  # noqa: E402
import run  # noqa: E402
import webserver  # noqa: E402


def wait_until(what, probe, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out: " + what)
        time.sleep(0.02)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); it has ended all the same.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except OSError:
        return False


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="bench-launcher-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)


class RootLayoutTest(TempDirTest):
    def test_root_has_the_device_files_fonts_and_released_keys(self):
        root = layout.make_root(self.tmp / "r", fresh=True)
        self.assertEqual((root / "dev/fb0").stat().st_size, 800 * 480 * 4)
        self.assertEqual((root / "dev/mem").stat().st_size, 4096)
        self.assertEqual(layout.level_word(root), 0x0FC00000)
        self.assertTrue((root / "dev/tty0").is_file())
        for rel, target in layout.FONTS:
            self.assertEqual(os.readlink(root / rel), target, rel)
        for d in ("opt/set", "var/log", "run"):
            self.assertTrue((root / d).is_dir(), d)

    def test_keys_change_only_their_own_bit(self):
        root = layout.make_root(self.tmp / "r", fresh=True)
        # Other pins of the word (driven by the program's side) must survive a key change.
        with open(root / "dev/mem", "r+b") as f:
            f.seek(layout.LEVEL_OFFSET)
            f.write((0x0FC00000 | 0x00010010).to_bytes(4, sys.byteorder))
        for key in range(1, 7):
            layout.set_key(root, key, True)
            self.assertEqual(layout.level_word(root), (0x0FC00000 & ~(1 << (21 + key))) | 0x00010010, key)
            self.assertTrue(layout.key_pressed(root, key))
            layout.set_key(root, key, False)
        self.assertEqual(layout.level_word(root), 0x0FC00000 | 0x00010010)
        with self.assertRaises(ValueError):
            layout.set_key(root, 7, True)

    def test_second_layout_keeps_settings_and_fresh_removes_them(self):
        root = layout.make_root(self.tmp / "r")
        (root / "opt/set/setup.txt").write_text("EnableKeyb: 1\n")
        layout.set_key(root, 4, True)  # a run killed with a key held
        layout.make_root(root)
        self.assertEqual((root / "opt/set/setup.txt").read_text(), "EnableKeyb: 1\n")
        self.assertFalse(layout.key_pressed(root, 4), "a new run starts with the keys released")
        layout.make_root(root, fresh=True)
        self.assertFalse((root / "opt/set/setup.txt").exists())

    def test_refuses_a_directory_that_is_not_a_bench_root(self):
        other = self.tmp / "precious"
        other.mkdir()
        (other / "file.txt").write_text("keep me")
        for fresh in (False, True):
            with self.assertRaises(RuntimeError):
                layout.make_root(other, fresh=fresh)
        self.assertEqual((other / "file.txt").read_text(), "keep me")

    def test_commands_find_only_the_root_tools_and_stand_ins(self):
        root = layout.make_root(self.tmp / "r", fresh=True)
        (root / "run/lsusb.txt").write_text("Bus 001 Device 004: ID 0d8c:0012 audio\nBus 001 Device 001: ID 1d6b:0002 hub\n")
        path = ":".join(str(root / d) for d in ("bin", "sbin", "usr/bin"))
        # As the program runs them: absolute paths mapped into the root, the root's PATH only.
        cases = [
            ("lsusb | grep 0d8c | wc -l", "1\n"),
            ("my_temp", "48.3\ntemp=51.2\n"),
            ("mount -o remount defaults,rw " + str(root / "opt/set") + "; echo $?", "0\n"),
            (str(root / "sbin/reboot") + "; echo rebooted $?", "rebooted 0\n"),
            ("sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a && echo net", "net\n"),
            ("command -v python3 apt-get systemctl || echo none", "none\n"),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                done = subprocess.run([str(root / "bin/sh"), "-c", cmd], cwd=root, env={"PATH": path},
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual(done.stdout, want, done.stderr)
        log = (root / "var/log/commands.log").read_text().splitlines()
        self.assertIn("mount -o remount defaults,rw " + str(root / "opt/set"), log)
        self.assertIn("reboot ", log)
        self.assertIn("sudo ifdown --exclude=lo -a", log)
        update = subprocess.run([str(root / "opt/BixZal/getpack.sh")], capture_output=True, text=True, timeout=10)
        self.assertTrue(update.stdout.splitlines()[-1].startswith("TARQE"), update.stdout)


class BuildStepTest(TempDirTest):
    def test_a_failed_configure_left_behind_is_configured_again(self):
        repo = self.tmp
        (repo / "CMakePresets.json").write_text(json.dumps({
            "version": 6,
            "configurePresets": [{"name": "bench", "generator": "Ninja", "binaryDir": "${sourceDir}/build/bench"}],
        }))
        # A project whose configure fails while the marker exists (as with a package missing).
        (repo / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\n"
            "if(EXISTS ${CMAKE_SOURCE_DIR}/missing-package)\n  message(FATAL_ERROR \"missing\")\nendif()\n"
            "add_custom_target(bixzal ALL COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/built)\n")
        (repo / "missing-package").write_text("")
        failed = subprocess.run(["cmake", "--preset", "bench"], cwd=repo, capture_output=True)
        self.assertNotEqual(failed.returncode, 0)
        self.assertTrue((repo / "build/bench/CMakeCache.txt").is_file())
        self.assertFalse((repo / "build/bench/build.ninja").exists())

        (repo / "missing-package").unlink()
        said = []
        self.assertTrue(run.build(repo=repo, log=said.append), said)
        self.assertTrue((repo / "build/bench/built").is_file())


class ProcessTest(TempDirTest):
    def test_stop_ends_the_whole_process_group_and_only_it(self):
        pidfile = self.tmp / "grandchild.pid"
        bystander = subprocess.Popen(["sleep", "60"])
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        proc = subprocess.Popen(["sh", "-c", f"sleep 60 & echo $! > {pidfile}; trap '' TERM; wait"],
                                start_new_session=True)
        grandchild = int(wait_until("grandchild started", lambda: pidfile.exists() and pidfile.read_text().strip()))
        child = run.Child("t", proc, self.tmp / "out")
        child.stop(grace=1.0)  # the shell ignores SIGTERM, so this also proves the SIGKILL step
        self.assertIsNotNone(proc.poll())
        wait_until("grandchild ended", lambda: not alive(grandchild), timeout=5)
        self.assertIsNone(bystander.poll(), "a process the bench did not start was killed")

    def test_a_child_that_dies_is_reported_on_the_terminal_and_in_the_page(self):
        if not (SOURCE / "bench/ampsim.py").is_file():
            self.fail("bench/ampsim.py (amplifier simulator) is missing")
        failing = self.tmp / "failing-program"
        failing.write_text("#!/bin/sh\necho starting\nexit 3\n")
        failing.chmod(0o755)
        said = []
        bench = run.Bench(root=self.tmp / "root", binary=failing, port=0, log=said.append)
        bench.start()
        self.addCleanup(bench.stop)
        wait_until("death reported on the terminal", lambda: any("bixzal exited with status 3" in m for m in said))
        with urllib.request.urlopen(bench.url + "api/state", timeout=5) as r:
            view = json.load(r)
        self.assertEqual(view["bench"]["children"]["bixzal"]["rc"], 3)
        self.assertTrue(view["bench"]["children"]["ampsim"]["running"])
        self.assertTrue(any("bixzal exited with status 3" in e["text"] for e in view["bench"]["events"]))
        self.assertIn("starting", (bench.root / "var/log/bixzal.out").read_text())
        sim = bench.children["ampsim"]
        bench.stop()
        self.assertIsNotNone(sim.returncode, "the simulator was left running")
        self.assertFalse(any("ampsim exited" in m for m in said), "a child stopped on purpose was reported as dead")


    def test_power_off_command_cuts_the_power_and_power_on_starts_the_program_again(self):
        program = self.tmp / "program"
        # Ends on SIGTERM as the real program does, so a stray parent-death signal shows.
        program.write_text("#!/bin/sh\necho started >> \"$PWD/var/log/starts\"\n"
                           "while :; do sleep 0.1; done\n")
        program.chmod(0o755)
        root = layout.make_root(self.tmp / "root", fresh=True)
        log = root / "var/log/powerctl.log"
        log.write_text("1700000000 cmd 85 reply 00\n")  # a power-off of an earlier run
        said = []
        bench = run.Bench(root=root, binary=program, port=0, log=said.append)
        bench.start()
        self.addCleanup(bench.stop)
        child = bench.children["bixzal"]
        wait_until("program started", lambda: (root / "var/log/starts").exists())
        time.sleep(0.6)
        self.assertIsNone(child.returncode, "an earlier run's power-off cut this run")

        with open(log, "a") as f:
            f.write("1700000100 cmd c5 reply 00\n1700000101 cmd 85 reply 00\n")
        wait_until("power cut", lambda: child.returncode is not None, timeout=5)
        self.assertEqual(child.returncode, -signal.SIGKILL)
        with urllib.request.urlopen(bench.url + "api/state", timeout=5) as r:
            view = json.load(r)
        self.assertTrue(view["bench"]["children"]["bixzal"]["power_cut"])
        self.assertTrue(any("SIGKILL" in e["text"] and "0x85" in e["text"] for e in view["bench"]["events"]))
        self.assertFalse(any("bixzal exited" in m for m in said), "a power cut was reported as a crash")
        self.assertEqual([c["cmd"] for c in view["powerctl"]["commands"]][-2:], [0xC5, 0x85])

        def post(path, body):
            req = urllib.request.Request(bench.url + path, json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    return r.status, json.load(r)
            except urllib.error.HTTPError as e:
                return e.code, json.load(e)

        # The start comes from a web request's thread; the program must outlive that thread.
        asked_from = []
        power_on = bench.web.power_on

        def recorded_power_on():
            asked_from.append(threading.current_thread())
            return power_on()

        bench.web.power_on = recorded_power_on
        self.assertEqual(post("api/power", {"action": "on"})[0], 200)
        wait_until("started again", lambda: (root / "var/log/starts").read_text().count("started") == 2)
        restarted = bench.children["bixzal"]
        wait_until("the request's thread ended", lambda: not asked_from[0].is_alive(), timeout=10)
        time.sleep(3.0)  # the signal of an ended thread comes at once; this is well past it
        self.assertIsNone(restarted.returncode, "the program died with the request that started it")
        self.assertIs(bench.children["bixzal"], restarted)
        self.assertFalse(any("exited" in e["text"] for e in bench.status()["events"]), bench.status()["events"])
        self.assertEqual(post("api/power", {"action": "on"})[0], 409, "power on while running")

        # "Restart program": the running one ends, a new one starts and outlives the request.
        self.assertEqual(post("api/power", {"action": "restart"})[0], 200)
        again = bench.children["bixzal"]
        self.assertIsNot(again, restarted)
        self.assertEqual(restarted.returncode, -signal.SIGTERM)
        wait_until("started a third time", lambda: (root / "var/log/starts").read_text().count("started") == 3)
        time.sleep(2.0)
        self.assertIsNone(again.returncode, "the restarted program did not keep running")
        self.assertFalse(any("exited" in e["text"] for e in bench.status()["events"]), "a restart reported as a crash")

    def test_power_controller_replies_are_set_whole_or_not_at_all(self):
        root = layout.make_root(self.tmp / "root", fresh=True)
        self.assertEqual(powerctl.read_replies(root), powerctl.DEFAULTS)
        powerctl.write_replies(root, version=9, state=1)
        self.assertEqual((root / "run/powerctl.txt").read_text(),
                         "version 9\nv12 141\nv15 177\nvamp 163\nstate 1\n")
        for bad in ({"v12": 256}, {"vamp": -1}, {"v15": "12"}, {"volts": 3}, {"state": True}):
            with self.assertRaises(ValueError, msg=str(bad)):
                powerctl.write_replies(root, **{"v12": 100, **bad})  # the good value must not be kept either
        self.assertEqual(powerctl.read_replies(root)["v12"], 141, "a refused request wrote something")
        layout.make_root(root)
        self.assertEqual(powerctl.read_replies(root)["state"], 1, "a second layout reset the replies")

    def test_the_bench_reads_the_reply_file_by_the_models_rules(self):
        root = layout.make_root(self.tmp / "root", fresh=True)
        path = root / "run/powerctl.txt"
        cases = [
            ("leading zeros are decimal", b"v12 010\nvamp 0x0A\r\n\nstate 09\n", {"v12": 10, "vamp": 10, "state": 9}),
            ("a blank before the name", b" version 9\n", {}),
            ("a blank after the value", b"version 9 \n", {}),
            ("a sign", b"state +1\n", {}),
            ("a digit group", b"v12 1_0\n", {}),
            ("one bad line refuses all", b"v12 100\nvolts 3\n", {}),
            ("too long for the model", b"state 1\n" + b"\n" * 600, {}),
        ]
        for legend, data, changed in cases:
            path.unlink()
            path.write_bytes(data)
            self.assertEqual(powerctl.read_replies(root), {**powerctl.DEFAULTS, **changed}, legend)
        path.unlink()
        os.mkfifo(path)
        self.assertEqual(powerctl.read_replies(root), powerctl.DEFAULTS, "a FIFO")


class ScriptedSim:
    """Answers the web state's polls from a fixed list of frames."""

    def __init__(self, frames):
        self.frames = frames

    def call(self, req):
        if req["op"] == "frames":
            out = [f for f in self.frames if f["seq"] >= req["since"]]
            return {"ok": True, "frames": out, "next": (out[-1]["seq"] + 1) if out else req["since"]}
        return {"ok": False, "error": "not scripted"}

    def close(self):
        pass


def status_answer(fwd_w, refl_w):
    """A status answer whose raw readings stand for these powers under the default detectors."""
    def raw(watts, offset, k):
        return round((watts / k) ** 0.5 - offset)
    detected_refl = refl_w - webserver.K_DIRECTIVITY * fwd_w
    return "ST00%04d%04d%04d0000204820480000000;" % (0, raw(fwd_w, 140, webserver.K_FWD),
                                                     raw(detected_refl, 100, webserver.K_REFL))


class TunePlotTest(TempDirTest):
    def test_tune_word_decoding(self):
        cases = [  # word, (L, C, mode)
            (0x00800000, (0, 0, "CL")),
            (0x00010000, (0, 0, "ByP")),
            (0x00040000 | 1 << 13, (16, 0, "LC")),  # L bit 4 sits at word bit 13
            (0x00800000 | 1 << 15, (0, 1, "CL")),  # C bit 0 sits at word bit 15
            (0x00800000 | 0x2AAA | 0x280000, (511, 0, "CL")),
            (0x00010000 | 0x10D554, (0, 511, "ByP")),
            (0x00850000, (0, 0, "?")),  # two modes at once: not a valid word
            (0x00000000, (0, 0, "none")),
        ]
        for word, want in cases:
            with self.subTest(word=f"{word:08X}"):
                self.assertEqual(webserver.decode_tune_word(word), want)

    def test_each_tuner_step_gets_the_swr_of_the_answer_after_it(self):
        t0 = time.time() - 30
        frames = []

        def add(t, direction, body):
            frames.append({"seq": len(frames) + 1, "t": t0 + t, "dir": direction, "text": "00" + body, "body": body})

        add(0.0, "tx", status_answer(50, 2))  # before any tuner command: not a step
        add(0.1, "rx", "MT100800000;")  # a lone recall, long before the tune: no tune of its own
        add(10.0, "rx", "MT100802000;")  # tune step 1: CL, L 16
        add(10.1, "rx", "ST;")
        add(10.2, "tx", status_answer(50, 2))  # SWR 1.5
        add(10.3, "rx", "MT100808000;")  # step 2: C 1
        add(10.4, "tx", "MT1;")  # the tuner's confirmation is no measurement
        add(10.5, "tx", status_answer(50, 50))  # SWR 100
        add(10.6, "rx", "MT100042000;")  # step 3, LC
        add(10.7, "tx", status_answer(50, 0.5))
        add(10.8, "rx", "MT100010000;")  # step 4, its answer not seen yet
        web = webserver.WebState(self.tmp, sim=ScriptedSim(frames[:2]))
        self.addCleanup(web.close)
        wait_until("the recall seen", lambda: web.frames)
        self.assertEqual(web.tune_view()["steps"], [], "a single tuner command is not a tune")
        web.sim.frames = frames
        view = wait_until("four tune steps", lambda: (lambda v: v if len(v["steps"]) == 4 else None)(web.tune_view()))
        steps = view["steps"]
        self.assertEqual([(s["l"], s["c"], s["mode"]) for s in steps],
                         [(16, 0, "CL"), (0, 1, "CL"), (16, 0, "LC"), (0, 0, "ByP")])
        self.assertAlmostEqual(steps[0]["swr"], 1.5, delta=0.05)
        self.assertEqual(steps[1]["swr"], 100.0)
        self.assertAlmostEqual(steps[2]["swr"], (1 + 0.1) / (1 - 0.1), delta=0.05)
        self.assertIsNone(steps[3]["swr"])
        self.assertFalse(view["running"], "a tune whose last step is 20 s old is not running")


    def test_an_ended_tune_shows_its_result_and_the_file_that_stored_it(self):
        t0 = time.time() - 30
        frames = []

        def add(t, direction, body):
            frames.append({"seq": len(frames) + 1, "t": t0 + t, "dir": direction, "text": "00" + body, "body": body})

        for i, word in enumerate(("00802000", "00800000", "00808000", "00802000")):
            add(10.0 + i, "rx", f"MT1{word};")
            add(10.5 + i, "tx", status_answer(50, 2))
        sets = self.tmp / "opt/set"
        sets.mkdir(parents=True, exist_ok=True)
        (sets / "atu_ant1.txt").write_text("; tune memory\n3130 14200000 1 1 16 0\n")
        (sets / "atu_ant2.txt").write_text("3130 14200000 1 1 16 0\n")
        os.utime(sets / "atu_ant2.txt", (t0, t0))  # written before the tune: not its store
        web = webserver.WebState(self.tmp, sim=ScriptedSim(frames))
        self.addCleanup(web.close)
        view = wait_until("the ended tune", lambda: (lambda v: v if "result" in v else None)(web.tune_view()))
        self.assertEqual({k: view["result"][k] for k in ("l", "c", "mode")}, {"l": 16, "c": 0, "mode": "CL"})
        self.assertEqual(view["stored"], [{"file": "atu_ant1.txt", "line": "3130 14200000 1 1 16 0"}])
        (sets / "atu_ant1.txt").write_text("3130 14200000 1 2 16 0\n")  # another arrangement
        self.assertEqual(web.tune_view()["stored"], [])


class LogTailTest(TempDirTest):
    def test_log_tail_starts_on_a_whole_line_and_follows_growth_and_truncation(self):
        log = self.tmp / "var/log/bixzal.log"
        log.parent.mkdir(parents=True)
        lines = "".join(f"line {i:05d}\n" for i in range(5000))
        log.write_text(lines)
        first = webserver.read_log(self.tmp, "bixzal", -1)
        self.assertTrue(first["reset"])
        self.assertTrue(first["text"].startswith("line "), first["text"][:20])
        self.assertTrue(first["text"].endswith("line 04999\n"))
        self.assertLessEqual(len(first["text"]), webserver.LOG_FIRST_BYTES)
        with open(log, "a") as f:
            f.write("new line\n")
        more = webserver.read_log(self.tmp, "bixzal", first["offset"])
        self.assertEqual((more["text"], more["reset"]), ("new line\n", False))
        log.write_text("after truncation\n")
        again = webserver.read_log(self.tmp, "bixzal", more["offset"])
        self.assertEqual((again["text"], again["reset"]), ("after truncation\n", True))
        self.assertIsNone(webserver.read_log(self.tmp, "../../etc/passwd", 0))


if __name__ == "__main__":
    unittest.main()

"""The bench web view in headless Chromium (tests/browser/web_check.mjs does the browser part).

One test runs the web server alone over a screen file the test controls, so colours and keys
are checked exactly; the other runs the whole bench (simulator, program, web server) and checks
that the page shows the program's screen and reaches the simulator and the GPIO file.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("BIXZAL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BINARY = Path(os.environ.get("BIXZAL_BIN") or SOURCE / "build/bench/bixzal")
BROWSER_DIR = SOURCE / "tests/browser"
ARTIFACTS = SOURCE / "tests/artifacts"

sys.path.insert(0, str(SOURCE / "bench"))
import layout  # noqa: E402
import run  # noqa: E402
import webserver  # noqa: E402
from ampctl import AmpControl  # noqa: E402


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return "/usr/bin/chromium" if os.access("/usr/bin/chromium", os.X_OK) else None


def browser_tools():
    """node, chromium and playwright-core, installing the npm package when it is missing."""
    node = shutil.which("node")
    chromium = find_chromium()
    if not node or not chromium:
        raise AssertionError(f"need node and chromium on PATH (node={node}, chromium={chromium}); "
                             "run tools/deps.sh")
    if not (BROWSER_DIR / "node_modules/playwright-core").is_dir():
        npm = shutil.which("npm")
        if not npm:
            raise AssertionError("npm is missing; run tools/deps.sh")
        done = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, capture_output=True,
                              text=True, timeout=240)
        if done.returncode != 0:
            raise AssertionError("npm ci in tests/browser failed:\n" + done.stdout + done.stderr)
    return node, chromium


def run_browser(case, url, root, mode, timeout, **extra):
    node, chromium = browser_tools()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    cfg = {"url": url, "root": str(root), "chromium": chromium, "mode": mode,
           "screenshot": str(ARTIFACTS / extra.pop("screenshot", "web.png")), **extra}
    done = subprocess.run([node, str(BROWSER_DIR / "web_check.mjs"), json.dumps(cfg)], cwd=BROWSER_DIR,
                          capture_output=True, text=True, timeout=timeout)
    case.assertEqual(done.returncode, 0, "browser check failed:\n" + done.stdout + done.stderr)
    return done.stdout


def tail(path, n=40):
    try:
        return "".join(Path(path).read_text(errors="replace").splitlines(True)[-n:])
    except OSError:
        return "(none)"


class MemoryHitsTest(unittest.TestCase):
    def test_counts_recalls_and_defaults_from_what_the_log_adds(self):
        with tempfile.TemporaryDirectory() as d:
            log = Path(d) / "bixzal.log"
            log.write_bytes(b"x CAMBIO FREQ: LOAD MEM TUNE!!\nx CAMBIO FREQ: BP!!\nx CAMBIO FREQ: BP")
            hits = webserver.MemoryHits(log)
            hits.update()
            self.assertEqual(hits.view(), {"recalls": 1, "none": 1, "last": None})
            with open(log, "ab") as f:  # the half line ends, a recall follows
                f.write(b"!!\n>>>>>>>>>>>>>>> MEMTUNE: load a Tune for 14200000 idx:3130 -> C 34 I 12!!\n")
            hits.update()
            self.assertEqual(hits.view(), {"recalls": 1, "none": 2,
                                           "last": "14200000 idx:3130 -> C 34 I 12"})
            log.write_bytes(b"x CAMBIO FREQ: LOAD MEM TUNE!!\n")  # a new, shorter log
            hits.update()
            self.assertEqual(hits.view()["recalls"], 2)


class UnitWordsTest(unittest.TestCase):
    """The page's words for the status record's indices and codes are the program's own."""

    def test_the_tables_match_the_program(self):
        import re
        import unit_texts
        header = (SOURCE / "src/errors/errors.h").read_text()
        codes = {name: int(n) for name, n in re.findall(r"(ERR_[A-Z0-9_]+) = (\d+)", header)}
        table = (SOURCE / "src/errors/errors.cpp").read_text()
        found = {}
        for name, line1, line2 in re.findall(r'setDesc\(t\[(ERR_\w+)\], \d+, "([^"]*)", ("[^"]*"|[^)]*)\)', table):
            found[codes[name]] = (line1, line2[1:-1] if line2.startswith('"') else None)
        self.assertEqual(found, unit_texts.ERRORS)
        steps = re.search(r"AttVectStr\[5\]\[8\] = \{([^}]*)\}", (SOURCE / "src/services/captions.cpp").read_text())
        self.assertEqual(re.findall(r'"([^"]*)"', steps.group(1)), unit_texts.ATT_STEPS)
        modes = re.search(r"MODEwork\[3\]\[8\] = \{([^}]*)\}", (SOURCE / "src/services/captions.cpp").read_text())
        self.assertEqual(re.findall(r'"([^"]*)"', modes.group(1)), unit_texts.MODE_CAPTIONS)

    def test_a_status_record_in_the_unit_words(self):
        import unit_texts
        st = {"band": "20m", "mode": "1", "attenuator": 2, "antenna": 1, "ampBypass": False, "tuner": "B",
              "tuning": False, "swr": 1.5, "fwdPower": 50.0, "pwrIn": 2.0, "temperature": 35.0, "voltage": 13.8,
              "current": 8.4, "bank": 0, "error": 17, "version": "01.053 01.000"}
        rows = dict(unit_texts.status_rows(st))
        self.assertEqual((rows["Antenna"], rows["Attenuator"], rows["Tuner"], rows["Error"], rows["Interface"]),
                         ("Ant 2", "Att 3dB", "Atu: ByP", "CMD not available", "QXRBIX"))
        rows = dict(unit_texts.status_rows(dict(st, ampBypass=True, error=25, tuner="N"), "/dev/X"))
        self.assertEqual((rows["Attenuator"], rows["Error"], rows["Tuner"]),
                         ("Att StdBy", "Error Open /dev/X", "ATU Installed: No"))
        self.assertEqual(dict(unit_texts.status_rows(dict(st, error=None)))["Error"], "none")


class SwrTest(unittest.TestCase):
    def test_swr_is_zero_without_a_carrier_as_the_unit_shows_it(self):
        cases = [((0.0, 0.0), 0.0), ((0.2, 0.1), 0.0), ((0.0, 0.6), 100.0), ((50.0, 2.0), 1.5),
                 ((50.0, 50.0), 100.0), ((None, 0.0), None)]
        for (fwd, refl), want in cases:
            with self.subTest(fwd=fwd, refl=refl):
                got = webserver.unit_swr(fwd, refl)
                if want is None or want in (0.0, 100.0):
                    self.assertEqual(got, want)
                else:
                    self.assertAlmostEqual(got, want, delta=0.01)


class WebViewTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bench-web-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = layout.make_root(Path(self.tmp) / "root", fresh=True)

    def test_screen_colours_and_keys_follow_the_files(self):
        # No simulator here: the page must still show the screen and drive the keys.
        web = webserver.WebState(self.root)
        server = webserver.make_server(self.root, 0, web)
        webserver.serve_in_thread(server)

        def close():
            server.shutdown()
            server.server_close()
            web.close()

        self.addCleanup(close)
        url = "http://127.0.0.1:%d/" % server.server_address[1]
        out = run_browser(self, url, self.root, "view", timeout=120)
        self.assertIn("screen colours match", out)
        self.assertIn("keeps its bit cleared", out)
        self.assertEqual(layout.level_word(self.root) & layout.KEY_MASK, layout.KEY_MASK, "a key stayed pressed")

    def test_whole_bench_in_the_browser(self):
        self.assertTrue(BINARY.is_file(), f"program {BINARY} is missing: build it with "
                        "'cmake --preset bench && cmake --build build/bench' (or set BIXZAL_BIN)")
        self.assertTrue((SOURCE / "bench/ampsim.py").is_file(), "bench/ampsim.py (amplifier simulator) is missing")
        bench = run.Bench(root=self.root, binary=BINARY, port=0, log=lambda msg: None)
        bench.start()
        self.addCleanup(bench.stop)
        # The bench itself attaches the EXT IO radio of the default interface mode: the page
        # checks that the new bench opens with no warning and no error key.
        try:
            out = run_browser(self, bench.url, self.root, "bench", timeout=200)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- program output\n{tail(self.root / 'var/log/bixzal.out')}"
                                 f"\n--- simulator output\n{tail(self.root / 'var/log/ampsim.out')}") from None
        self.assertIn("screen image changes", out)
        self.assertIn("menu editor: MAXbank", out)
        self.assertIn("update scripts: failure and success", out)
        for line in ("new bench: no warning, no error key", "readouts: SWR 0.00 with no carrier",
                     "screen and keys in view", "PrtSc: the unit's /tmp/screen.png", "Restart program: pid"):
            self.assertIn(line, out)
        self.assertTrue((ARTIFACTS / "web.png").stat().st_size > 10000, "screenshot is missing or empty")
        self.assertEqual(bench.dead(), [], "a child of the bench died during the test")


if __name__ == "__main__":
    unittest.main()

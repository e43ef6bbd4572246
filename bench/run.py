"""The bench launcher: the whole controller on one PC, watched and driven from a browser.

    python3 bench/run.py [--fresh] [--root DIR] [--port N] [--no-build]

Builds the program (CMake preset "bench") when needed, lays out the bench root (default
.bench-root/ in the repository, kept between runs so settings persist), starts the amplifier
simulator and the program in that root, and serves the web view on 127.0.0.1. Ctrl-C or
SIGTERM stops what it started, and nothing else. When the program sends the power controller
its power-off command the bench cuts the power: it kills the program with SIGKILL and says so on
the page, whose "Power on" button starts it again in the same root.

A bench opens as a unit on a station would: the simulated radio is the one of the unit's
interface mode (EXT IO unless its band table names another) and follows a change of mode, the
settings of a new root name the bench's own audio devices, and the root's remote port is one
no other bench holds (printed with the page's address).

Tests use the same pieces: Bench(root, ...).start() then .stop(); user_bench=False leaves the
radio, the settings and the remote port to the test.
"""

import argparse
import fcntl
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import audio  # noqa: E402
import layout  # noqa: E402
import powerctl  # noqa: E402
import procs  # noqa: E402
import webserver  # noqa: E402

REPO = HERE.parent
DEFAULT_ROOT = REPO / ".bench-root"
DEFAULT_BINARY = REPO / "build/bench/bixzal"
SIM_READY_TIMEOUT_S = 20.0
STOP_GRACE_S = 5.0
DEFAULT_REMOTE_PORT = 6666
# The simulated radio for each interface mode of the unit: generic (the amplifier's own
# frequency counter, no radio line), the BIX transceiver's EXT IO line, an FT-817 CAT port.
RADIO_OF_MODE = {0: "none", 1: "extio", 2: "ft817"}
MODE_NAMES = {0: "generic", 1: "EXT IO", 2: "FT-817"}
# The transceiver's USB audio as the unit's device list shows it; the remote mode looks for it.
LSUSB_TRANSCEIVER = "Bus 001 Device 004: ID 0d8c:01af C-Media Electronics, Inc. bench transceiver audio\n"


def say(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def build(repo=REPO, log=say):
    """Configures (when the build directory cannot build) and builds the program with the bench
    preset. True on success."""
    build_dir = repo / "build/bench"
    steps = []
    # A configure that failed leaves a cache but no build file behind; only a finished one
    # writes build.ninja.
    if not (build_dir / "build.ninja").is_file():
        steps.append(["cmake", "--preset", "bench"])
    steps.append(["cmake", "--build", str(build_dir), "--target", "bixzal"])
    for cmd in steps:
        log("running " + " ".join(cmd))
        if subprocess.run(cmd, cwd=repo).returncode != 0:
            log("build failed: " + " ".join(cmd))
            return False
    return True


def read_settings(root):
    """The settings file of a root as {key: text}; empty when there is none."""
    try:
        text = (Path(root) / "opt/set/setup.txt").read_text(errors="replace")
    except OSError:
        return {}
    found = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            found[key] = value
    return found


def set_settings(root, **values):
    """Sets keys of a root's settings file, keeping every other line; by rename, as the program
    writes it, so a program reading at the same moment never sees half a file."""
    path = Path(root) / "opt/set/setup.txt"
    try:
        lines = path.read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    left = dict(values)
    out = []
    for line in lines:
        key = line.partition(": ")[0]
        if key in left:
            out.append(f"{key}: {left.pop(key)}")
        else:
            out.append(line)
    out += [f"{k}: {v}" for k, v in left.items()]
    tmp = path.with_name(path.name + ".bench")
    tmp.write_text("".join(line + "\n" for line in out))
    os.replace(tmp, path)


def interface_mode(root):
    """The interface mode the program takes from the band table of its bank in use: 0 generic,
    1 EXT IO, 2 FT-817. Without a table or a header in it, EXT IO, as the program does."""
    try:
        bank = int(read_settings(root).get("NumBanco", "0"))
    except ValueError:
        bank = 0
    name = "antenna.txt" if not 0 < bank < 20 else f"antenna_b{bank}.txt"
    try:
        text = (Path(root) / "opt/set" / name).read_text(errors="replace")
    except OSError:
        return 1
    mode = 1
    for line in text.splitlines():
        for head, m in (("!Gen", 0), ("!Bix", 1), ("!817", 2)):
            if line.startswith(head):
                mode = m
    return mode


def port_free(port):
    """True when nothing listens on the TCP port (the program's remote server binds all addresses)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


class PortClaim:
    """A remote port held for one bench while it runs: a lock on a file named after the port, so
    two benches started at the same moment, before either program listens, still differ."""

    DIR = Path(os.environ.get("TMPDIR") or "/tmp") / "bixzal-bench-ports"

    def __init__(self, port, fd):
        self.port = port
        self._fd = fd

    @classmethod
    def take(cls, wanted):
        """The wanted port when it is free and unclaimed, else the next such one from 6666 on."""
        cls.DIR.mkdir(parents=True, exist_ok=True)
        # The settings file's port is read as a signed 16-bit number.
        candidates = [wanted] + [p for p in range(DEFAULT_REMOTE_PORT, 32767) if p != wanted]
        for port in candidates:
            if not 0 < port < 32767:
                continue
            fd = os.open(cls.DIR / f"{port}.lock", os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if port_free(port):
                return cls(port, fd)
            os.close(fd)
        raise RuntimeError("no free remote port")

    @classmethod
    def hold(cls, port, timeout=600):
        """This very port, waiting while another bench holds it or something listens on it."""
        cls.DIR.mkdir(parents=True, exist_ok=True)
        deadline = time.monotonic() + timeout
        while True:
            fd = os.open(cls.DIR / f"{port}.lock", os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if port_free(port):
                    return cls(port, fd)
            except OSError:
                pass
            os.close(fd)
            if time.monotonic() > deadline:
                raise RuntimeError(f"remote port {port} stayed busy")
            time.sleep(0.2)

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


class Child:
    """A process the bench started, in a process group of its own so it can be stopped whole."""

    def __init__(self, name, proc, log_path):
        self.name = name
        self.proc = proc
        self.log_path = log_path
        self.started = time.time()
        self.expected_exit = False
        self.reported = False
        self.power_cut = False  # ended by the bench's power cut, not by itself
        self.pump = None  # thread copying the child's output, when it has one

    @property
    def returncode(self):
        return self.proc.poll()

    def view(self):
        rc = self.returncode
        return {"running": rc is None, "rc": rc, "pid": self.proc.pid, "log": str(self.log_path),
                "since": self.started, "power_cut": self.power_cut}

    def stop(self, grace=STOP_GRACE_S):
        self.expected_exit = True
        if self.proc.poll() is not None:
            self._close_output()
            return
        # The group is the child's own (setsid before exec), so this reaches only what it spawned.
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
        self._close_output()

    def _close_output(self):
        if self.pump is not None:
            self.pump.join(timeout=2)
        if self.proc.stdout is not None:
            self.proc.stdout.close()


class Bench:
    """One bench: a root, the simulator, the program and the web server, started and stopped together."""

    def __init__(self, root=DEFAULT_ROOT, binary=DEFAULT_BINARY, port=8080, fresh=False, log=say,
                 start_program=True, start_web=True, sim_script=None, user_bench=True):
        self.root = Path(root).absolute()
        self.binary = Path(binary)
        self.port = port
        self.fresh = fresh
        self.log = log
        self.want_program = start_program
        self.want_web = start_web
        self.sim_script = Path(sim_script) if sim_script else HERE / "ampsim.py"
        self.children = {}
        self.events = []  # messages for the page, such as a child that died
        self.web = None
        self.server = None
        self.url = None
        self._watch_stop = threading.Event()
        self._watcher = None
        self._power_lock = threading.Lock()
        self._powerctl_offset = 0  # where the power controller's command log is read from
        self.audio = None
        self.user_bench = user_bench
        self.remote_port = None  # the claim on the root's remote port, on a user's bench
        self.radio_mode = None  # the interface mode the simulated radio was last set for
        self._trx = None

    # --- start ---------------------------------------------------------------------------

    def start(self):
        try:
            layout.make_root(self.root, fresh=self.fresh)
            for p in layout.problems(self.root):
                self.log("warning: " + p)
            if self.user_bench:
                self.prepare_station()
            self.start_simulator()
            # The transceivers: an FT-817 CAT port, the EXT IO line and the USB CAT port.
            extra = []
            if self.user_bench:
                self.radio_mode = interface_mode(self.root)
                # The BIX radio of a station has its USB side (audio, CAT, I/Q) attached beside
                # its EXT IO line, which the remote mode looks for.
                extra = ["--kind", RADIO_OF_MODE[self.radio_mode], "--extio-usb"]
            self.start_simulator("trxsim", HERE / "trxsim.py", "transceiver simulator", extra)
            if self.user_bench:
                self._trx = webserver.SimLink(self.root / "run/trxsim.sock")
                self.log(f"radio: {RADIO_OF_MODE[self.radio_mode]} (interface mode {MODE_NAMES[self.radio_mode]})")
            # Clocked audio devices for the remote mode (AudioIn "pulse:bi.monitor", AudioOut "pulse:bo").
            if audio.available():
                self.audio = audio.PulseBench(self.root).start()
            if self.want_program:
                self.start_program()
            if self.want_web:
                self.start_web()
            self._watcher = threading.Thread(target=self._watch, name="watch", daemon=True)
            self._watcher.start()
        except BaseException:
            self.stop()
            raise
        return self

    def prepare_station(self):
        """What a unit on a station has: a new root's settings name the bench's clocked audio
        devices, the transceiver's USB audio is in the device list, and the root's remote port
        is one no other bench on this PC holds."""
        settings = read_settings(self.root)
        new = {}
        if "AudioIn" not in settings:
            new["AudioIn"] = audio.AUDIO_IN
        if "AudioOut" not in settings:
            new["AudioOut"] = audio.AUDIO_OUT
        try:
            wanted = int(settings.get("TcpPort", DEFAULT_REMOTE_PORT))
        except ValueError:
            wanted = DEFAULT_REMOTE_PORT
        self.remote_port = PortClaim.take(wanted)
        if self.remote_port.port != wanted or "TcpPort" not in settings:
            new["TcpPort"] = str(self.remote_port.port)
        if new:
            set_settings(self.root, **new)
        lsusb = self.root / "run/lsusb.txt"
        if not lsusb.exists():
            lsusb.write_text(LSUSB_TRANSCEIVER)

    def follow_interface(self):
        """Sets the simulated radio to the one of the unit's interface mode once that changes."""
        if self._trx is None:
            return
        mode = interface_mode(self.root)
        if mode == self.radio_mode:
            return
        reply = self._trx.call({"op": "set", "kind": RADIO_OF_MODE[mode]})
        if reply.get("ok"):
            self.radio_mode = mode
            self.log(f"interface mode {MODE_NAMES[mode]}: radio {RADIO_OF_MODE[mode]}")

    def start_simulator(self, name="ampsim", script=None, label="amplifier simulator", extra=()):
        script = script or self.sim_script
        if not script.is_file():
            raise RuntimeError(f"{label} {script} is missing")
        out = self.root / f"var/log/{name}.out"
        proc = procs.popen(
            [sys.executable, str(script), "--root", str(self.root), *extra],
            cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        child = self.children[name] = Child(name, proc, out)
        ready = threading.Event()

        def pump():
            with open(out, "ab") as f:
                for line in proc.stdout:
                    f.write(line)
                    f.flush()
                    if line.strip() == b"READY":
                        ready.set()

        child.pump = threading.Thread(target=pump, name=f"{name}-out", daemon=True)
        child.pump.start()
        deadline = time.monotonic() + SIM_READY_TIMEOUT_S
        while not ready.wait(0.1):
            if child.returncode is not None:
                raise RuntimeError(f"{label} exited with status {child.returncode} before READY "
                                   f"(see {out})")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{label} not READY within {SIM_READY_TIMEOUT_S:.0f} s (see {out})")
        self.log(f"{label} ready (pid {proc.pid})")

    def start_program(self):
        with self._power_lock:
            # Commands of an earlier run (a power-off among them) are not this run's.
            self._powerctl_offset = powerctl.log_size(self.root)
            self._start_program()

    def power_on(self):
        """Starts the program again after a power cut (or a crash); False when it runs already."""
        child = self.children.get("bixzal")
        if child is not None and child.returncode is None:
            return False
        self.start_program()
        self.log("power on: program started again")
        return True

    def restart_program(self):
        """Stops the program as the bench's stop does (SIGTERM, then SIGKILL) and starts it
        again in the same root. True when it was started."""
        child = self.children.get("bixzal")
        if child is not None:
            child.reported = True
            child.stop()
        self.start_program()
        self.log("restart: program started again")
        return True

    def set_tune_type(self, tune_type):
        """Keeps the autotune's search type (AutoTuneTipo) in the settings. The program takes its
        settings at its start and writes its own back when it ends, so a running program is
        stopped first and started again with the new type."""
        child = self.children.get("bixzal")
        running = child is not None and child.returncode is None
        if running:
            child.reported = True
            child.stop()
        set_settings(self.root, AutoTuneTipo=tune_type)
        if running:
            self.start_program()
        self.log(f"autotune type {tune_type}" + (": program started again" if running else ""))
        return True

    def _start_program(self):
        if not self.binary.is_file():
            raise RuntimeError(f"program {self.binary} not found: build it with "
                               "'cmake --preset bench && cmake --build build/bench'")
        out_path = self.root / "var/log/bixzal.out"
        env = dict(os.environ)
        # The ALSA library looks for the bench's PCM definitions in $HOME/.asoundrc.
        env["HOME"] = str(self.root)
        env.pop("XDG_CONFIG_HOME", None)
        with open(out_path, "ab") as out:
            # Whichever thread asks (a web request's, for "Power on"), the start is made by the
            # bench's long-lived spawner thread, whose end alone sends the parent-death signal.
            proc = procs.popen([str(self.binary)], cwd=self.root, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, env=env)
        self.children["bixzal"] = Child("bixzal", proc, out_path)
        self.log(f"program started (pid {proc.pid}), output in {out_path}")

    def start_web(self):
        self.web = webserver.WebState(self.root, status=self.status, power_on=self.power_on,
                                      restart=self.restart_program, tune_type=self.set_tune_type)
        self.server = webserver.make_server(self.root, self.port, self.web)
        webserver.serve_in_thread(self.server)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    # --- watch and stop ------------------------------------------------------------------

    def status(self):
        return {"children": {name: c.view() for name, c in self.children.items()}, "events": list(self.events)}

    def dead(self):
        """Children that ended without being asked to."""
        return [c for c in self.children.values() if c.returncode is not None and not c.expected_exit]

    def cut_power_on_request(self):
        """Kills the program with SIGKILL, as a power cut would, once the power controller has
        been sent its power-off command. True when it did."""
        with self._power_lock:
            cmds, self._powerctl_offset = powerctl.read_commands(self.root, self._powerctl_offset)
            child = self.children.get("bixzal")
            if not any(c["cmd"] == powerctl.POWER_OFF for c in cmds) or child is None or child.returncode is not None:
                return False
            child.expected_exit = True
            child.reported = True
            child.power_cut = True
            try:
                os.killpg(child.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.proc.wait()
        msg = "power controller got the power-off command (0x85): power cut, program killed with SIGKILL"
        self.events.append({"t": time.time(), "text": msg, "kind": "power_cut"})
        self.log(msg)
        return True

    def _watch(self):
        while not self._watch_stop.wait(0.2):
            self.cut_power_on_request()
            self.follow_interface()
            for c in self.dead():
                if not c.reported:
                    c.reported = True
                    msg = f"{c.name} exited with status {c.returncode} (see {c.log_path})"
                    self.events.append({"t": time.time(), "text": msg})
                    self.log(msg)

    def stop(self):
        self._watch_stop.set()
        if self._watcher is not None and self._watcher is not threading.current_thread():
            self._watcher.join(timeout=3)
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        # The program first, so it does not see its amplifier vanish and start listing errors.
        for name in ("bixzal", "ampsim"):
            if name in self.children:
                self.children[name].stop()
        for c in self.children.values():
            c.stop()
        if self.audio is not None:
            self.audio.stop()
            self.audio = None
        if self.web is not None:
            self.web.close()
            self.web = None
        if self._trx is not None:
            self._trx.close()
            self._trx = None
        if self.remote_port is not None:
            self.remote_port.release()
            self.remote_port = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Run the controller on simulated devices, with a web view.")
    ap.add_argument("--root", default=str(DEFAULT_ROOT), help="bench root directory (default: .bench-root/)")
    ap.add_argument("--fresh", action="store_true", help="remove the bench root and lay out a new one")
    ap.add_argument("--port", type=int, default=8080, help="web port on 127.0.0.1 (next free one if taken)")
    ap.add_argument("--no-build", action="store_true", help="use the program as it is built")
    ap.add_argument("--binary", default=str(DEFAULT_BINARY), help="program to run")
    args = ap.parse_args(argv)

    if not args.no_build and not build():
        if not Path(args.binary).is_file():
            return 1
        say("using the program as it was last built")

    stopping = threading.Event()

    def on_signal(signum, frame):
        stopping.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    bench = Bench(root=args.root, binary=args.binary, port=args.port, fresh=args.fresh)
    try:
        bench.start()
    except RuntimeError as e:
        say(str(e))
        return 1
    say(f"bench root {bench.root}")
    print(f"Bench running: open {bench.url}  remote port {bench.remote_port.port}  (Ctrl-C stops it)",
          flush=True)
    try:
        while not stopping.wait(0.5):
            pass
    finally:
        say("stopping")
        bench.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Clocked audio devices for the bench: a private PulseAudio server with two null sinks.

The program opens ALSA devices by name. ALSA's own null and file devices have no clock (a read
returns at once) and no asynchronous notification, so the bench gives it devices that run in
real time: ALSA's pulse plugin in front of a PulseAudio server of the bench root's own.

    sink "bi"  the receiver audio: a WAV file is played into it in a loop, and the program
               captures its monitor ("pulse:bi.monitor", the AudioIn setting)
    sink "bo"  the loudspeaker: the program plays into it ("pulse:bo", the AudioOut setting);
               a test records its monitor

The server listens on <root>/run/pulse/native only; <root>/.config/pulse/client.conf points the
program (whose HOME is the root) at it. Nothing of the PC's own sound set-up is touched.
"""

import math
import os
import shutil
import struct
import subprocess
import time
import wave
from pathlib import Path

import procs

AUDIO_IN = "pulse:bi.monitor"
AUDIO_OUT = "pulse:bo"
RATE = 48000


def available():
    return all(shutil.which(t) for t in ("pulseaudio", "paplay", "parecord"))


def write_tone(path, seconds=2.0, freq=1000.0, amplitude=8000):
    """A stereo 16-bit 48 kHz sine, the bench's receiver audio."""
    n = int(RATE * seconds)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        frames = bytearray()
        for i in range(n):
            v = int(amplitude * math.sin(2 * math.pi * freq * i / RATE))
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))


class PulseBench:
    def __init__(self, root):
        self.root = Path(root).absolute()
        self.dir = self.root / "run/pulse"
        self.socket = self.dir / "native"
        self.procs = []

    def env(self):
        env = dict(os.environ)
        env.update(PULSE_RUNTIME_PATH=str(self.dir), PULSE_STATE_PATH=str(self.dir / "state"),
                   PULSE_SERVER="unix:" + str(self.socket), HOME=str(self.root))
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("XDG_RUNTIME_DIR", None)
        return env

    def start(self, tone=None, timeout=10.0):
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "state").mkdir(exist_ok=True)
        script = self.dir / "bench.pa"
        script.write_text(
            f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket}\n"
            "load-module module-null-sink sink_name=bi rate=48000 channels=2\n"
            "load-module module-null-sink sink_name=bo rate=48000 channels=2\n")
        conf = self.root / ".config/pulse"
        conf.mkdir(parents=True, exist_ok=True)
        (conf / "client.conf").write_text(f"default-server = unix:{self.socket}\nautospawn = no\n")
        with open(self.dir / "pulseaudio.log", "wb") as log:
            self.procs.append(procs.popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                 "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no", "-F", str(script)],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + timeout
        while not self.socket.exists():
            if time.monotonic() > deadline or self.procs[0].poll() is not None:
                self.stop()
                raise RuntimeError("PulseAudio did not start: " +
                                   (self.dir / "pulseaudio.log").read_text(errors="replace")[-500:])
            time.sleep(0.05)
        if tone is None:
            tone = self.dir / "tone.wav"
            write_tone(tone)
        # The receiver: the tone again and again into "bi".
        loop = f'while :; do paplay --device=bi "{tone}" || exit 1; done'
        self.procs.append(procs.popen(["sh", "-c", loop], env=self.env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return self

    def record(self, path):
        """Starts recording the loudspeaker sink into a WAV file; returns the process."""
        p = procs.popen(["parecord", "--device=bo.monitor", "--rate=48000", "--channels=2",
                         "--format=s16le", "--file-format=wav", str(path)], env=self.env(),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, 15)
                    p.wait(timeout=5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(p.pid, 9)
                    except ProcessLookupError:
                        pass
        self.procs = []


def main(argv=None):
    """python3 bench/audio.py ROOT: serves the clocked devices for ROOT until SIGTERM."""
    import signal
    import sys

    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: audio.py ROOT", file=sys.stderr)
        return 2
    bench = PulseBench(args[0]).start()
    done = []
    signal.signal(signal.SIGTERM, lambda *a: done.append(1))
    signal.signal(signal.SIGINT, lambda *a: done.append(1))
    print("ready", flush=True)
    while not done:
        time.sleep(0.1)
    bench.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""Lays out a bench root: the directory tree that stands in for the board's system image.

The program runs with the root as its working directory and maps every absolute path into it,
so the root holds what the board would: the settings directory, the log, the screen and GPIO
files, the fonts, the background pictures, and a bin/ sbin/ usr/bin/ with harmless standard
tools plus stand-ins for the system image's own commands. Stand-ins append one line per call,
"<name> <arguments>", to var/log/commands.log and exit 0, so tests can see what was run and a
PC's own reboot or network restart is never reachable.

    from layout import make_root, set_key, level_word
    root = make_root(tmpdir, fresh=True)
    set_key(root, 3, True)      # key 3 held down
"""

import mmap
import os
import shutil
import stat
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import powerctl  # noqa: E402

SCREEN_W, SCREEN_H = 800, 480
SCREEN_BYTES = SCREEN_W * SCREEN_H * 4
GPIO_BYTES = 4096
LEVEL_OFFSET = 0x34  # pin level word 0 of the GPIO block
KEY_FIRST_PIN = 22  # keys 1 to 6 are GPIO22 to GPIO27
KEY_COUNT = 6
KEY_MASK = ((1 << KEY_COUNT) - 1) << KEY_FIRST_PIN

MARKER = ".bixzal-bench-root"
REPO = Path(__file__).resolve().parent.parent

DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu"
PARATYPE_DIR = "/usr/share/fonts/truetype/paratype"
# Fonts the program opens, as (path inside the root, file on this PC).
FONTS = [
    ("opt/fonts/PTS55F_W.ttf", PARATYPE_DIR + "/PTS55F.ttf"),
    ("opt/fonts/PTS75F_W.ttf", PARATYPE_DIR + "/PTS75F.ttf"),
] + [
    (DEJAVU_DIR.lstrip("/") + "/" + name, DEJAVU_DIR + "/" + name)
    for name in ("DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf")
]

# The technician's USB keyboard: a FIFO of native input-event records at the by-id path where
# the program looks for a keyboard.
KEYBOARD = "dev/input/by-id/usb-bench-keyboard-event-kbd"
# Linux key codes of the maintenance keys.
KEYBOARD_KEYS = {"F1": 59, "F2": 60, "F3": 61, "F4": 62, "F10": 68, "F11": 87, "F12": 88, "SysRq": 99}
EV_KEY = 1


def _keyboard_fifo(root):
    """The keyboard FIFO of a root, made when it is missing or something else stands there."""
    fifo = Path(root) / KEYBOARD
    fifo.parent.mkdir(parents=True, exist_ok=True)
    if fifo.is_symlink() or (fifo.exists() and not stat.S_ISFIFO(fifo.stat().st_mode)):
        fifo.unlink()
    if not fifo.exists():
        os.mkfifo(fifo, 0o600)
    return fifo


class BenchKeyboard:
    """The writing end of the keyboard FIFO, held open for as long as the bench runs so that the
    program's reader never sees the keyboard vanish between presses."""

    def __init__(self, root):
        self.fd = os.open(_keyboard_fifo(root), os.O_RDWR | os.O_NONBLOCK)

    def press(self, name):
        code = KEYBOARD_KEYS[name]
        # struct input_event of this PC, native sizes: a timeval of two longs, type, code, value.
        records = b"".join(struct.pack("@llHHi", 0, 0, EV_KEY, code, v) for v in (1, 0))
        os.write(self.fd, records)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# Standard tools the program's shell commands may use; linked, not copied, from the PC.
STANDARD_TOOLS = [
    "sh", "cat", "grep", "wc", "rm", "echo", "dirname", "sleep", "true", "false", "printf",
    "date", "head", "tail", "cut", "tr", "sed",
]
# Only the PC's system directories: a tool manager's shims on PATH must not end up in the root.
SYSTEM_BIN_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

# Stand-ins for commands of the system image: path in the root -> shell body run after logging.
# The bodies use shell built-ins only, so they behave the same whatever the root's bin/ holds.
_PRINT_FILE = 'if [ -f "$R/{f}" ]; then while IFS= read -r l || [ -n "$l" ]; do printf "%s\\n" "$l"; done < "$R/{f}"; {els}fi'
STAND_INS = {
    "bin/mount": "",
    "bin/stty": "",
    "sbin/reboot": "",
    "sbin/ifdown": "",
    "sbin/ifup": "",
    "usr/bin/sudo": "",  # logs and does nothing: the network restart runs through it
    "usr/bin/tput": "",
    # Writes the screen file as a PNG to the path it is given (mapped into the root already).
    "usr/bin/fbgrab": 'exec "{python}" "{repo}/bench/fbgrab.py" "$R/dev/fb0" "$1"',
    "usr/bin/myamixer": "",
    "usr/bin/lsusb": _PRINT_FILE.format(f="run/lsusb.txt", els=""),
    # A version line (newest software, firmware it needs) and the LAN status as the last line.
    "usr/bin/my_tarq": _PRINT_FILE.format(
        f="run/my_tarq.txt", els="else printf '01.053  01.000\\nBench LAN\\n'; "),
    # CPU temperature on the first line, GPU temperature from the sixth character of the second.
    "usr/bin/my_temp": _PRINT_FILE.format(
        f="run/my_temp.txt", els="else printf '48.3\\ntemp=51.2\\n'; "),
    "opt/sshshell": "",
    # Update scripts: on the bench there is nothing to fetch, so they report an error line.
    "opt/BixZal/getpack.sh": _PRINT_FILE.format(
        f="run/getpack.txt", els="else printf 'no update source on the bench\\nTARQERROR 1\\n'; "),
    "opt/BixZal/getpack2.sh": _PRINT_FILE.format(
        f="run/getpack.txt", els="else printf 'no update source on the bench\\nTARQERROR 1\\n'; "),
}

# PCMs that need no sound hardware: a null device for both directions and a file sink that
# keeps what is played, for tests that want to look at it.
ASOUNDRC = """\
pcm.!default { type null }
pcm.bench_null { type null }
pcm.bench_out {
    type file
    slave.pcm "bench_null"
    file "var/log/audio_out.raw"
    format "raw"
}
pcm.bench_in { type null }
"""


def _link(target, link):
    """Points link at target, replacing whatever link was."""
    link = Path(link)
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink() or link.exists():
        if link.is_symlink() and os.readlink(link) == str(target):
            return
        link.unlink()
    link.symlink_to(target)


def _sized_file(path, size, init=None):
    """Creates path with exactly size bytes (zeros, or init() once) unless it already has them."""
    path = Path(path)
    if path.is_symlink():
        path.unlink()
    if path.exists() and path.stat().st_size == size:
        return
    with open(path, "wb") as f:
        f.write(init() if init else bytes(size))


def _write_stand_in(root, rel, body):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.is_symlink():
        path.unlink()
    name = Path(rel).name
    quoted_root = "'" + str(root).replace("'", "'\\''") + "'"
    script = (
        "#!/bin/sh\n"
        f"# bench stand-in for {name}: logs the call and does nothing harmful\n"
        f"R={quoted_root}\n"
        f'printf "%s\\n" "{name} $*" >> "$R/var/log/commands.log"\n'
        + (body + "\n" if body else "")
        + "exit 0\n"
    )
    path.write_text(script)
    path.chmod(0o755)


def is_bench_root(root):
    return (Path(root) / MARKER).is_file()


def make_root(root, fresh=False):
    """Lays out (or refreshes) a bench root and returns its absolute Path.

    Settings, logs and the screen of an existing root are kept, so a second bench run goes on
    where the first stopped; fresh=True removes the old root first. Only a directory that
    carries the bench marker is ever removed or reused; anything else raises RuntimeError.
    """
    root = Path(root).absolute()
    if root.exists() and not root.is_dir():
        raise RuntimeError(f"{root} exists and is not a directory")
    if root.is_dir() and any(root.iterdir()) and not is_bench_root(root):
        raise RuntimeError(f"{root} is not empty and not a bench root; not touching it")
    if fresh and root.is_dir():
        shutil.rmtree(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / MARKER).write_text("bench root laid out by bench/layout.py; may be removed by it\n")

    for d in ("opt/set", "opt/fonts", "var/log", "run", "dev", "bin", "sbin", "usr/bin", "tmp"):
        (root / d).mkdir(parents=True, exist_ok=True)

    _sized_file(root / "dev/fb0", SCREEN_BYTES)
    _sized_file(root / "dev/mem", GPIO_BYTES, init=_gpio_block)
    # Every start is with the keys released, whatever a killed run left in the level word.
    for key in range(1, KEY_COUNT + 1):
        set_key(root, key, False)
    tty = root / "dev/tty0"
    if tty.is_symlink() or not tty.is_file():
        if tty.is_symlink():
            tty.unlink()
        tty.touch()

    dejavu = Path(DEJAVU_DIR)
    if dejavu.is_dir():
        for ttf in sorted(dejavu.glob("*.ttf")):
            _link(ttf, root / DEJAVU_DIR.lstrip("/") / ttf.name)
    for rel, target in FONTS:
        _link(target, root / rel)

    _link_pictures(root)

    for tool in STANDARD_TOOLS:
        found = shutil.which(tool, path=SYSTEM_BIN_PATH)
        if found:
            _link(Path(found).resolve(), root / "bin" / tool)
    for rel, body in STAND_INS.items():
        _write_stand_in(root, rel, body.replace("{python}", sys.executable).replace("{repo}", str(REPO)))
    _keyboard_fifo(root)

    (root / ".asoundrc").write_text(ASOUNDRC)
    # The power controller's replies; a root that has them keeps what was set last.
    powerctl.ensure_replies(root)
    return root


def _gpio_block():
    block = bytearray(GPIO_BYTES)
    struct.pack_into("=I", block, LEVEL_OFFSET, KEY_MASK)
    return bytes(block)


def _link_pictures(root):
    """Links every picture of the repository's assets/ as ROOT/<name>.png; drops stale links."""
    assets = REPO / "assets"
    for link in root.glob("*.png"):
        if link.is_symlink() and Path(os.readlink(link)).parent == assets and not link.exists():
            link.unlink()
    if assets.is_dir():
        for png in sorted(assets.glob("*.png")):
            _link(png, root / png.name)


def problems(root):
    """What a root lacks that the program will miss (dangling font or tool links), as text."""
    root = Path(root)
    out = []
    for rel, target in FONTS:
        if not (root / rel).exists():
            out.append(f"font {target} is missing (needed as /{rel})")
    for tool in STANDARD_TOOLS:
        if not (root / "bin" / tool).exists():
            out.append(f"standard tool {tool} not found on this PC")
    if not any(root.glob("*.png")):
        out.append("no background pictures in assets/ yet")
    return out


# --- the key pins in the level word -------------------------------------------------------------


def _key_bit(key):
    if not 1 <= key <= KEY_COUNT:
        raise ValueError(f"key {key} is not 1..{KEY_COUNT}")
    return KEY_FIRST_PIN + key - 1


def level_word(root):
    """The pin level word as the program reads it."""
    with open(Path(root) / "dev/mem", "rb") as f:
        f.seek(LEVEL_OFFSET)
        return struct.unpack("=I", f.read(4))[0]


def key_pressed(root, key):
    return not (level_word(root) >> _key_bit(key)) & 1


def pressed_keys(root):
    """The keys held down, from one reading of the level word."""
    word = level_word(root)
    return [k for k in range(1, KEY_COUNT + 1) if not (word >> _key_bit(k)) & 1]


def set_key(root, key, pressed):
    """Presses (pin reads 0) or releases (pin reads 1) a key.

    Only the byte holding the key's bit is rewritten, through a shared mapping, so the other
    pins of the word (the program's own model may drive some) are not raced with.
    """
    bit = _key_bit(key)
    byte = bit // 8 if sys.byteorder == "little" else 3 - bit // 8
    offset = LEVEL_OFFSET + byte
    mask = 1 << (bit % 8)
    with open(Path(root) / "dev/mem", "r+b") as f:
        with mmap.mmap(f.fileno(), GPIO_BYTES) as m:
            old = m[offset]
            new = (old & ~mask) if pressed else (old | mask)
            if new != old:
                m[offset] = new

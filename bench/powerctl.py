"""The power controller's side of the bench: the replies it gives and the commands it was sent.

The controller's two-wire link has 200 us bit timing, too fine to follow from another process,
so the program's host profile answers it with an in-process model (src/platform/host/). The
bench talks to that model through two files of the root:

- run/powerctl.txt, written here, read by the model whenever it changes: one "name value" line
  for each of version, v12, v15, vamp (the raw readings of the three supplies) and state (bit 0
  set: remote mode), values 0 to 255 in decimal ("010" is ten) or as 0x and hex digits, one blank
  between name and value and none around them. A file with a bad line, of 512 bytes or more, or
  that is not a regular file is refused whole by the model, and read_replies here refuses it the
  same way.
- var/log/powerctl.log, appended by the model: "<epoch seconds> cmd <hex> reply <hex>" for every
  command that is not a periodic read. A power-off command (85) there is the bench's cue to cut
  the program's power.

    from powerctl import read_replies, write_replies, read_commands
    write_replies(root, state=1)
    cmds, offset = read_commands(root, 0)
"""

import os
import re
import stat
from pathlib import Path

REPLY_FILE = "run/powerctl.txt"
COMMAND_LOG = "var/log/powerctl.log"
# What the model answers with no reply file; the bench lays this file out with the same values.
DEFAULTS = {"version": 0x0C, "v12": 141, "v15": 177, "vamp": 163, "state": 0}
POWER_OFF = 0x85
# The model reads at most this much; a longer file is refused.
FILE_MAX = 512
_VALUE = re.compile(r"0[xX][0-9a-fA-F]+|[0-9]+", re.ASCII)
COMMAND_NAMES = {
    0xB0: "version at start",
    0xC5: "start-up",
    0xB5: "start-up loader",
    0x95: "remote mode",
    0xA5: "local mode",
    0x85: "power off",
}


def parse_replies(data):
    """The replies a reply file's bytes set, over the defaults, or None where the model refuses
    the file: its rules exactly, line by line."""
    if len(data) >= FILE_MAX:
        return None
    values = dict(DEFAULTS)
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            continue
        name, sep, value = line.decode("ascii", "replace").partition(" ")
        if not sep or name not in values or not _VALUE.fullmatch(value):
            return None
        v = int(value, 16) if value[:2] in ("0x", "0X") else int(value, 10)
        if v > 255:
            return None
        values[name] = v
    return values


def _read_regular(path):
    """The bytes of a regular file, never waiting on a FIFO or a device put in its place."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        chunks = []
        while chunk := os.read(fd, FILE_MAX):
            chunks.append(chunk)
            if sum(map(len, chunks)) >= FILE_MAX:
                break
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_replies(root):
    """The replies as the model takes the file: the defaults for names it lacks, and the
    defaults alone for a file that is missing or that the model refuses."""
    try:
        data = _read_regular(Path(root) / REPLY_FILE)
    except OSError:
        return dict(DEFAULTS)
    values = parse_replies(data) if data is not None else None
    return values if values is not None else dict(DEFAULTS)


def write_replies(root, **changes):
    """Sets some replies, keeping the others; returns the new set. Raises ValueError for an
    unknown name or a value that is not 0 to 255, before anything is written."""
    values = read_replies(root)
    for name, v in changes.items():
        if name not in DEFAULTS:
            raise ValueError(f"unknown power-controller reply {name!r}")
        if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= 255:
            raise ValueError(f"{name} must be a whole number from 0 to 255")
        values[name] = v
    path = Path(root) / REPLY_FILE
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text("".join(f"{k} {values[k]}\n" for k in DEFAULTS))
    # A rename, so the model never reads half a file.
    os.replace(tmp, path)
    return values


def ensure_replies(root):
    """Lays out the reply file with the defaults unless the root already has one."""
    if not (Path(root) / REPLY_FILE).is_file():
        write_replies(root)


def log_size(root):
    try:
        return (Path(root) / COMMAND_LOG).stat().st_size
    except OSError:
        return 0


def read_commands(root, offset):
    """Commands logged from byte offset on, as dicts (t, cmd, reply, name), and the next offset.
    Only whole lines are taken; a log that shrank is read from its start."""
    path = Path(root) / COMMAND_LOG
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if offset > size:
                offset = 0
            f.seek(offset)
            data = f.read()
    except OSError:
        return [], offset
    end = data.rfind(b"\n") + 1
    out = []
    for line in data[:end].decode("ascii", "replace").splitlines():
        parts = line.split()
        if len(parts) != 5 or parts[1] != "cmd" or parts[3] != "reply":
            continue
        try:
            t, cmd, reply = int(parts[0]), int(parts[2], 16), int(parts[4], 16)
        except ValueError:
            continue
        out.append({"t": t, "cmd": cmd, "reply": reply, "name": COMMAND_NAMES.get(cmd, "")})
    return out, offset + end

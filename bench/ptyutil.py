"""Pseudo-terminals for the bench's serial-device simulators.

A simulator holds the master side and the program opens the slave through a symbolic link at
the device path it is configured with (for example <root>/dev/ttyAMA0). The simulator also keeps
a descriptor of the slave open for its whole life: without it, every close of the port by the
program would leave the master with a hang-up (reads fail with EIO) until the next open.

    from ptyutil import PtyPort, open_raw
    port = PtyPort(link="/some/root/dev/ttyAMA0")   # master side, non-blocking
    data = port.read()                              # b"" when nothing is waiting
    port.write(b"answer")
    fd = open_raw("/some/root/dev/ttyAMA0")        # a client's end, raw 115200 8N1
    port.close()                                    # also removes the link
"""

import errno
import os
import termios
import tty


def set_raw(fd, baud=termios.B115200):
    """Raw 8N1 at the given speed, reads returning whatever has arrived."""
    tty.setraw(fd, termios.TCSANOW)
    attrs = termios.tcgetattr(fd)
    attrs[0] &= ~(termios.IXON | termios.IXOFF | termios.ICRNL | termios.INLCR)
    attrs[2] |= termios.CLOCAL | termios.CREAD
    attrs[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)
    attrs[4] = baud
    attrs[5] = baud
    attrs[6][termios.VMIN] = 0
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def make_link(target, link):
    """Points link at target, replacing whatever stale link or file is there."""
    link = os.fspath(link)
    os.makedirs(os.path.dirname(link) or ".", exist_ok=True)
    tmp = link + ".new-%d" % os.getpid()
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(target, tmp)
    os.replace(tmp, link)  # atomic, so a client never sees the path missing


def remove_link(link, target):
    """Removes link only if it still points at target (another simulator may own it now)."""
    try:
        if os.readlink(link) == target:
            os.unlink(link)
    except OSError:
        pass


def open_raw(path, baud=termios.B115200):
    """Opens a serial device the way a client program does: read-write, raw, non-blocking."""
    fd = os.open(os.fspath(path), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        set_raw(fd, baud)
        termios.tcflush(fd, termios.TCIOFLUSH)
    except Exception:
        os.close(fd)
        raise
    return fd


class PtyPort:
    """The master side of one pseudo-terminal, optionally published through a symbolic link."""

    def __init__(self, link=None, baud=termios.B115200):
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        self.link = os.fspath(link) if link is not None else None
        set_raw(self.slave, baud)
        os.set_blocking(self.master, False)
        if self.link:
            make_link(self.slave_name, self.link)

    def fileno(self):
        return self.master

    def read(self, size=4096):
        """Bytes written by the client so far; b"" when none."""
        try:
            return os.read(self.master, size)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:  # no slave open at all; cannot happen while we hold one
                return b""
            raise

    def write(self, data):
        """Writes what the terminal accepts now and returns the count; a client that does not
        read must not stall the simulator, so a full buffer drops the rest."""
        done = 0
        while done < len(data):
            try:
                n = os.write(self.master, data[done:])
            except BlockingIOError:
                break
            if n <= 0:
                break
            done += n
        return done

    def close(self):
        if self.link:
            remove_link(self.link, self.slave_name)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

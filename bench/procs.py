"""Children of the bench that never outlive it.

Linux sends the parent-death signal when the *thread* that forked the child ends, not when the
process does. A child started from a web request's thread would get its SIGTERM as soon as that
request is answered, so every child of the bench is forked by one thread that lives as long as
the launcher: popen() hands the start to it, whichever thread asks.
"""

import ctypes
import os
import queue
import signal
import subprocess
import threading

PR_SET_PDEATHSIG = 1


def own_group_ended_with_us():
    """Runs in each child before it starts: a process group of its own (so it can be stopped
    whole), and a SIGTERM when its parent dies, even by SIGKILL, so nothing is left behind."""
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


class Spawner:
    """One thread that starts processes for any other thread and never ends before the process."""

    def __init__(self):
        self._jobs = queue.SimpleQueue()
        self._lock = threading.Lock()
        self.thread = None

    def _serve(self):
        while True:
            fn, box, done = self._jobs.get()
            try:
                box["value"] = fn()
            except BaseException as e:  # handed back to the thread that asked
                box["error"] = e
            done.set()

    def call(self, fn):
        """fn() run on the spawner thread; its result, or its exception raised here."""
        with self._lock:
            if self.thread is None:
                self.thread = threading.Thread(target=self._serve, name="spawner", daemon=True)
                self.thread.start()
        if threading.current_thread() is self.thread:
            return fn()
        box, done = {}, threading.Event()
        self._jobs.put((fn, box, done))
        done.wait()
        if "error" in box:
            raise box["error"]
        return box["value"]


SPAWNER = Spawner()


def popen(args, **kwargs):
    """subprocess.Popen on the spawner thread, in a group of its own that ends with the bench."""
    kwargs.setdefault("preexec_fn", own_group_ended_with_us)
    return SPAWNER.call(lambda: subprocess.Popen(args, **kwargs))

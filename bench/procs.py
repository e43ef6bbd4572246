"""Children of the bench that never outlive it."""

import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1


def own_group_ended_with_us():
    """Runs in each child before it starts: a process group of its own (so it can be stopped
    whole), and a SIGTERM when its parent dies, even by SIGKILL, so nothing is left behind."""
    os.setsid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass

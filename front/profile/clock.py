"""The run's time: a second run of the program, side by side with the
traced one and untraced itself, timed from start to exit, with the time
each system call kept it blocked.  The emulator's strace log writes a
call's name as the call enters and its result as it returns, so the
time between the two, as the log is read, is the time the call took."""
import os
import re
import subprocess
import threading
import time
from collections import Counter

# The calls that wait, and so show as blocked rather than working.
WAITS = {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64", "select", "pselect6",
         "_newselect", "poll", "ppoll", "epoll_wait", "epoll_pwait", "pause", "wait4",
         "waitid", "futex"}
NAME = re.compile(rb"\d+ (\w+)\(")


class Clock:
    """Wall time of a run and the seconds spent in each waiting call."""

    def __init__(self):
        self.wall = None
        self.waits = Counter()     # call's name -> seconds
        self.fault = None

    @property
    def blocked(self):
        return sum(self.waits.values())


def lines_timed(fd):
    """Each line of a log as it comes: (text, when it began, when it ended)."""
    text, began = b"", None
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return
        now = time.monotonic()
        if began is None:
            began = now
        text += chunk
        while b"\n" in text:
            line, text = text.split(b"\n", 1)
            yield line, began, now
            began = now if text else None


def timed(argv, cwd, fifo, clock):
    """Runs argv, its strace log going to fifo; fills clock."""
    began = time.monotonic()
    with open(os.devnull, "r+b") as null:
        child = subprocess.Popen(argv, env={}, stdin=null, stdout=null, stderr=null, cwd=cwd)
        try:
            fd = os.open(fifo, os.O_RDONLY)
            try:
                for line, start, end in lines_timed(fd):
                    match = NAME.match(line)
                    if match and match.group(1).decode() in WAITS:
                        clock.waits[match.group(1).decode()] += end - start
            finally:
                os.close(fd)
        finally:
            child.wait()
    clock.wall = time.monotonic() - began
    if child.returncode != 0:
        clock.fault = "exited with status %d" % child.returncode


def start(argv, cwd, fifo):
    """The timed run, in a thread of its own; its clock and the thread."""
    clock = Clock()
    os.mkfifo(fifo, 0o600)
    thread = threading.Thread(target=timed, args=(argv, cwd, fifo, clock), daemon=True)
    thread.start()
    return clock, thread

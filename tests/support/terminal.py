"""A command on a terminal of its own, as a user runs it from a shell:
the terminal is its controlling terminal and its process group the
foreground one, so a Ctrl-C typed there is a SIGINT that the terminal
sends to that group, not a signal a test sends to processes it chose."""
import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

CTRL_C = b"\x03"


def take_terminal():
    # A session of its own, whose controlling terminal is the one on
    # its standard input.
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    def __init__(self, argv, cwd, env=None):
        # A plain terminal: no colours or escapes in what is read back.
        env = dict(os.environ if env is None else env, TERM="dumb")
        self.leader, follower = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=follower, stdout=follower, stderr=follower,
                                     cwd=cwd, env=env, preexec_fn=take_terminal)
        os.close(follower)
        self.output = b""
        # Where the last expect matched: what comes after it is new.
        self.seen = 0

    @property
    def text(self):
        return self.output.decode(errors="replace")

    def read(self, timeout):
        """What comes within timeout seconds; False once the terminal's
        last writer is gone."""
        ready, _, _ = select.select([self.leader], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.leader, 4096)
        except OSError:
            return False
        self.output += data
        return bool(data)

    def expect(self, pattern, timeout=60):
        """Waits for the pattern in what came since the last match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern.encode(), re.S)
        while True:
            found = regex.search(self.output, self.seen)
            if found:
                self.seen = found.end()
                return found
            if time.monotonic() > deadline or not self.read(0.2):
                raise AssertionError("no %r within %d s in:\n%s" % (pattern, timeout,
                                                                   self.text))

    def send(self, data):
        os.write(self.leader, data)

    def wait(self, timeout=60):
        """Its exit status, once all it wrote is read."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.read(0.2):
            pass
        return self.proc.wait(timeout=max(1, deadline - time.monotonic()))

    def left_behind(self):
        """The processes still in the terminal's session."""
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                # Any process names itself, with any bytes.
                with open("/proc/%s/stat" % pid, "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            # The state, then parent, process group, session.  A zombie
            # runs no more: one whose parent is gone waits for init.
            if int(fields[3]) == self.proc.pid and fields[0] != b"Z":
                pids.append(int(pid))
        return pids

    def until(self, ready, what, timeout=60):
        """Waits until ready() is true, reading what comes meanwhile, while
        the command runs."""
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no %s within %d s in:\n%s" % (what, timeout, self.text))
            self.read(0.005)

    def running(self, pattern):
        """Whether a process of the terminal's session runs a command line
        that the pattern finds (its words apart by spaces)."""
        regex = re.compile(pattern.encode())
        for pid in self.left_behind():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if regex.search(f.read().replace(b"\0", b" ")):
                        return True
            except OSError:
                pass
        return False

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        os.close(self.leader)

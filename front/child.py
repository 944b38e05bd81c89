"""The one way the front end starts a process it looks after: in a
session of its own, so that a Ctrl-C typed at the terminal is not for it
(this process's cleanup ends it); ended with this process, even when
this one is killed with no time to clean up; waited for with a deadline;
killed and reaped when closed; its command line shown under V=1."""
import shlex
import signal
import subprocess
import sys
import time

# How often a wait asks whether what it waits for has come.
POLL = 0.02


def show(argv, verbose):
    if verbose:
        sys.stderr.write(shlex.join(argv) + "\n")
        sys.stderr.flush()


class Child:
    """A started child: Popen's own options but the session's, and
    with_parent=False for one that must outlive a kill of this process
    long enough to clean up after itself (it ends when its input closes)."""

    def __init__(self, argv, verbose=False, with_parent=True, **options):
        from . import proc
        show(argv, verbose)
        if with_parent:
            options["preexec_fn"] = proc.die_with_parent
        self.popen = subprocess.Popen(argv, start_new_session=True, **options)

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def wait_for(self, ready, seconds):
        """Waits until ready() holds: "ready", or "ended" when the child
        ends first, or "late" past the deadline (the child left running)."""
        deadline = time.monotonic() + seconds
        while not ready():
            if not self.running():
                return "ended"
            if time.monotonic() > deadline:
                return "late"
            time.sleep(POLL)
        return "ready"

    def wait(self, seconds=None):
        """Its exit status, or None when it is still running after seconds."""
        try:
            return self.popen.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self, sig=signal.SIGKILL, grace=None):
        """Ends it if it has not ended: sig, then a kill when it is still
        there after grace seconds; reaped either way."""
        if self.running():
            self.popen.send_signal(sig)
            if sig != signal.SIGKILL and self.wait(grace) is None:
                self.popen.kill()
        self.popen.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run(argv, seconds, verbose=False, **options):
    """A command run to its end in a session of its own, within seconds
    (killed past them: subprocess.TimeoutExpired); its CompletedProcess."""
    show(argv, verbose)
    return subprocess.run(argv, start_new_session=True, timeout=seconds, **options)

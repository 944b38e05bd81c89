"""The one way the front end starts a process it looks after: in a
session of its own, so that a Ctrl-C typed at the terminal is not for it
(this process's cleanup ends it); ended with this process, even when
this one is killed with no time to clean up; waited for with a deadline;
killed and reaped when closed; its command line shown under V=1."""
import os
import select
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
        # A Ctrl-C waits while the child starts: one that came between its
        # fork and its exec would end this process's cleanup with the
        # child on its way and no Popen to close it.  The child starts
        # with the signals as they were.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, proc.ENDING)

        def start():
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            if with_parent:
                proc.die_with_parent()
        try:
            self.popen = subprocess.Popen(argv, start_new_session=True, preexec_fn=start,
                                          **options)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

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


def names(pid, path):
    """Whether the process is this user's and its command line names path."""
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return os.fstat(f.fileno()).st_uid == os.geteuid() and os.fsencode(path) in f.read()
    except OSError:
        return False


def end_all_naming(path, seconds):
    """Kills each process whose command line names path (a session's
    private socket: the emulator, gdb, and the relay gdb started, which
    the cleanup of this process does not reap), and waits for its end
    (its pidfd, within seconds): none outlives the session that made
    path."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if not names(pid, path):
            continue
        try:
            fd = os.pidfd_open(int(pid))
        except OSError:
            continue
        try:
            # The pid is still the one that named path.
            if names(pid, path):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
                select.select([fd], [], [], seconds)
        except OSError:
            pass
        finally:
            os.close(fd)


def run(argv, seconds, verbose=False, **options):
    """A command run to its end in a session of its own, within seconds
    (killed past them: subprocess.TimeoutExpired); its CompletedProcess."""
    show(argv, verbose)
    return subprocess.run(argv, start_new_session=True, timeout=seconds, **options)

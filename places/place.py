"""What the places share: how the end of a program is reported, how a
server holds until its standard input closes, emulators that go with
the process that started them, and the interactive ssh shell."""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile


def describe(place, name, kind, value):
    """The one line that names a program's end other than exit 0."""
    if kind == "exit":
        return "%s: %s exited with status %d" % (place, name, value)
    if kind == "signal":
        try:
            signame = signal.Signals(value).name
        except ValueError:
            signame = "signal %d" % value
        return "%s: %s was killed by signal %d (%s)" % (place, name, value, signame)
    if kind == "unknown":
        return "%s: %s ended, its status unknown" % (place, name)
    return "%s: %s could not be started" % (place, name)


def ending(returncode):
    """A subprocess's return code as (kind, value)."""
    if returncode < 0:
        return "signal", -returncode
    return "exit", returncode


# A Unix socket's path has room for 107 bytes, but the user-mode emulator
# keeps 106 of it: a longer one is cut short, and it listens somewhere else.
SOCKET_PATH_MAX = 106


def private_folder(prefix, room):
    """A new folder of mode 0700 in TMPDIR, or in /tmp where TMPDIR's path
    leaves less than room bytes for the socket names in it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    if len(os.fsencode(folder)) + room > SOCKET_PATH_MAX:
        os.rmdir(folder)
        folder = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    return folder


def require(command, setting):
    """The command a setting names, or one line saying it is not here."""
    if shutil.which(command) is None:
        raise SystemExit("%s '%s': no such command here: install it or name another"
                         % (setting, command))
    return command


def die_with_parent():
    # PR_SET_PDEATHSIG: the emulator goes even if its parent is killed.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def stop(signum, frame):
    raise SystemExit(128 + signum)


def stop_on_signals():
    """A signal ends the script through its finally clauses."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)


def hold(address):
    """Prints the address gdb attaches to, then waits until standard input
    closes."""
    print(address, flush=True)
    sys.stdin.read()


def shell(args):
    """An interactive ssh with these arguments; its exit status."""
    # ssh owns the terminal: a Ctrl-C is for the board's shell.
    signal.signal(signal.SIGINT, lambda signum, frame: None)
    return subprocess.call(["ssh"] + args)

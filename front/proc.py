"""Processes and folders as every command handles them: private folders
for sockets, emulators that go with the process that started them,
signals that end a command through its cleanup, a server that holds
until its standard input closes, the interactive ssh shell, and files
written whole."""
import ctypes
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile


# A Unix socket's path has room for 107 bytes, but the user-mode emulator
# keeps 106 of it: a longer one is cut short, and it listens somewhere else.
SOCKET_PATH_MAX = 106


# In each private folder: the process it belongs to, as "PID START".
OWNER = ".owner"


def started(pid):
    """When a process started, which tells it from a later one of the same
    pid; None when there is none."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def private_folder(prefix, room):
    """A new folder of mode 0700 in TMPDIR, or in /tmp where TMPDIR's path
    leaves less than room bytes for the socket names in it.  The folders of
    this prefix whose process is gone (killed, with no time to clean up)
    are removed first."""
    for parent in {tempfile.gettempdir(), "/tmp"}:
        remove_orphans(parent, prefix)
    try:
        folder = tempfile.mkdtemp(prefix=prefix)
        if len(os.fsencode(folder)) + room > SOCKET_PATH_MAX:
            os.rmdir(folder)
            folder = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        with open(os.path.join(folder, OWNER), "x") as f:
            f.write("%d %s\n" % (os.getpid(), started(os.getpid())))
    except OSError as e:
        raise SystemExit("cannot make a private folder in %s (%s): free some space there, "
                         "or name another TMPDIR" % (tempfile.gettempdir(), e.strerror))
    return folder


def remove_orphans(parent, prefix):
    """Removes the user's own private folders in parent whose process is
    gone; a folder of anyone else's, or one not yet marked, is left."""
    try:
        names = [n for n in os.listdir(parent) if n.startswith(prefix)]
    except OSError:
        return
    for name in names:
        folder = os.path.join(parent, name)
        try:
            info = os.lstat(folder)
            if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
                continue
            fd = os.open(os.path.join(folder, OWNER), os.O_RDONLY | os.O_NOFOLLOW)
            with os.fdopen(fd) as f:
                pid, start = f.read().split()
        except (OSError, ValueError):
            continue
        if not pid.isdigit() or started(int(pid)) != start:
            shutil.rmtree(folder, ignore_errors=True)


def end_with_parent():
    """The command ends, through its cleanup, when the make that started
    it is killed, even by kill -9."""
    parent = os.getppid()
    # PR_SET_PDEATHSIG
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    if os.getppid() != parent:
        raise SystemExit(128 + signal.SIGTERM)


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


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_whole(path, write, mode="w"):
    """Writes a file under a new name of its own beside it (made by
    mkstemp: never one planted there, never through a symlink) and renames
    it into place: readers side by side never see half of one.  write(f)
    writes it; on any failure nothing is left but what was there."""
    folder, name = os.path.split(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder)
    try:
        # The mode any new file of the user's has, not mkstemp's 0600.
        os.fchmod(fd, 0o666 & ~umask())
        with os.fdopen(fd, mode) as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise

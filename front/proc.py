"""Processes and folders as every command handles them: private folders
for sockets, emulators that go with the process that started them,
signals that end a command through its cleanup, the terminal given to
the program the user talks to, a server that holds until its standard
input closes, the interactive ssh shell, and files written whole."""
import contextlib
import os
import signal
import stat
import sys


# A Unix socket's path has room for 107 bytes, but the user-mode emulator
# keeps 106 of it: a longer one is cut short, and it listens somewhere else.
SOCKET_PATH_MAX = 106


# In each private folder: the process it belongs to, as "PID START".
OWNER = ".owner"


def started(pid):
    """When a process started, which tells it from a later one of the same
    pid; None when there is none."""
    try:
        # Its name is any bytes it chose.
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[19].decode()
    except (OSError, IndexError):
        return None


def private_folder(prefix, room, behind=False):
    """A new folder of mode 0700 in TMPDIR, or in /tmp where TMPDIR's path
    leaves less than room bytes for the socket names in it.  The folders of
    this prefix whose process is gone (killed, with no time to clean up, or
    a kept one's) are removed first: behind, by a process of their own that
    nothing waits for."""
    import tempfile
    for parent in {tempfile.gettempdir(), "/tmp"}:
        remove_orphans(parent, prefix, behind)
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


@contextlib.contextmanager
def private(prefix, room, keep=False):
    """A private folder for the block, removed however the block ends (or,
    kept, by the next folder of its prefix): a Ctrl-C (or SIGTERM, SIGHUP)
    that comes while the folder is made is held, and taken once its
    removal is sure."""
    import shutil
    import threading
    # Only the main thread runs signal handlers, whichever thread the
    # signal came to: a mask would not hold them.
    holding = threading.current_thread() is threading.main_thread()
    came, kept = [], {}
    if holding:
        kept = {signum: signal.signal(signum, lambda signum, frame: came.append(signum))
                for signum in ENDING}

    def give_back():
        for signum, handler in kept.items():
            signal.signal(signum, handler)
    try:
        folder = private_folder(prefix, room, behind=keep)
    except BaseException:
        give_back()
        raise
    try:
        give_back()
        for signum in came:
            signal.raise_signal(signum)
        yield folder
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def remove_orphans(parent, prefix, behind=False):
    """Removes the user's own private folders in parent whose process is
    gone; a folder of anyone else's, or one not yet marked, is left."""
    import shutil
    remove = remove_behind if behind else lambda folder: shutil.rmtree(folder, ignore_errors=True)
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
            remove(folder)


def remove_behind(folder):
    """A folder removed by a process of its own, in a session of its own,
    which nothing waits for; first out of its prefix's way, in one step."""
    import shutil
    import subprocess
    import tempfile
    parent = os.path.dirname(folder)
    try:
        aside = tempfile.mkdtemp(prefix=".removed.", dir=parent)
        os.rename(folder, os.path.join(aside, "folder"))
        subprocess.Popen(["rm", "-rf", "--", aside], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    except OSError:
        shutil.rmtree(folder, ignore_errors=True)


# The signals that end a command through its cleanup.
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# prctl(2)'s option that sends the process a signal when its parent ends.
PR_SET_PDEATHSIG = 1


def on_parent_death(signum):
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signum)


def end_with_parent():
    """The command ends, through its cleanup, when the make that started
    it is killed, even by kill -9."""
    parent = os.getppid()
    on_parent_death(signal.SIGTERM)
    if os.getppid() != parent:
        raise SystemExit(128 + signal.SIGTERM)


def copy_lines(stream, noise):
    """Copies the lines of a stream to stderr as they come, less those
    that hold noise: in a thread that leaves the signals that end this
    process to the main one, where they wait while a child starts."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    for line in stream:
        if noise not in line:
            sys.stderr.buffer.write(line)
            sys.stderr.flush()


def require(command, setting):
    """The command a setting names, or one line saying it is not here."""
    import shutil
    if shutil.which(command) is None:
        raise SystemExit("%s '%s': no such command here: install it or name another"
                         % (setting, command))
    return command


def free_port():
    """A port free on 127.0.0.1 now (the caller binds it, or retries)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """In a child, before it runs its program: the emulator goes even if
    its parent is killed."""
    on_parent_death(signal.SIGKILL)


def stop(signum, frame):
    raise SystemExit(128 + signum)


def interrupts_end():
    """A Ctrl-C ends the command through its finally clauses, with status
    130 and no traceback, whatever it is doing.  make starts the front
    end with SIGINT blocked: one typed while Python was starting waits
    until here."""
    signal.signal(signal.SIGINT, stop)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])


def stop_on_signals():
    """A signal ends the script through its finally clauses."""
    for signum in ENDING:
        signal.signal(signum, stop)


def controlling_terminal(output_too=True):
    """The controlling terminal, open, when the user talks to this process
    there (its standard input and, with output_too, its output are a
    terminal) and its group is in the foreground; else None.  A command
    run by a script or a test, its output taken, leaves the terminal
    alone."""
    if not (os.isatty(0) and (os.isatty(1) or not output_too)):
        return None
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if os.tcgetpgrp(fd) == os.getpgrp():
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def give_terminal(fd, group):
    """Makes group the terminal's foreground: a process of another group
    that does so is sent SIGTTOU, which would stop it."""
    old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(fd, group)
    finally:
        signal.signal(signal.SIGTTOU, old)


def ignore_interrupts():
    signal.signal(signal.SIGINT, lambda signum, frame: None)


def foreground(argv):
    """Runs argv as the terminal's foreground process group, as a shell
    runs a job: the keystrokes that send signals (Ctrl-C) are for it
    alone, and neither make nor this process sees them.  Without a
    terminal of ours it runs as a plain child, and an interrupt is for it
    all the same.  Its exit status; a signal that ends this process ends
    it too."""
    import subprocess
    ignore_interrupts()
    fd = controlling_terminal()
    if fd is None:
        return subprocess.call(argv)
    ours = os.getpgrp()

    def take_terminal():
        # In the child as well as in the parent: whichever comes first,
        # the program never reads the terminal from the background.
        os.setpgid(0, 0)
        give_terminal(fd, os.getpgrp())
    child = None
    try:
        child = subprocess.Popen(argv, preexec_fn=take_terminal)
        with contextlib.suppress(OSError):
            give_terminal(fd, child.pid)
        child.returncode = wait_as_job(child.pid, fd, ours)
        return child.returncode
    finally:
        if child is not None and child.returncode is None:
            child.kill()
            child.wait()
        # A terminal hung up has no foreground to give back.
        with contextlib.suppress(OSError):
            give_terminal(fd, ours)
        os.close(fd)


def wait_as_job(pid, fd, ours):
    """Waits for a child in the terminal's foreground; its exit status.
    When it is stopped (Ctrl-Z), the shell gets the terminal back: make
    and this process stop with it, as the job the shell knows, and when
    the shell resumes that job, the child is resumed in the foreground."""
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            return os.waitstatus_to_exitcode(status)
        give_terminal(fd, ours)
        os.killpg(ours, signal.SIGTSTP)
        give_terminal(fd, pid)
        os.killpg(pid, signal.SIGCONT)


@contextlib.contextmanager
def own_terminal():
    """This process as the terminal's foreground process group while the
    block runs, where its input is the terminal: a Ctrl-C is for it, and
    neither make, which started it, nor a tee its output goes to sees it."""
    fd = controlling_terminal(output_too=False)
    if fd is None:
        yield
        return
    ours = os.getpgrp()
    os.setpgid(0, 0)
    give_terminal(fd, os.getpgrp())
    # Stopped apart from make, which waits for it, it would hold the
    # terminal with no way back to the shell: Ctrl-Z does nothing here.
    suspend = signal.signal(signal.SIGTSTP, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGTSTP, suspend)
        with contextlib.suppress(OSError):
            give_terminal(fd, ours)
            os.setpgid(0, ours)
        os.close(fd)


def hold(lines, closed=None):
    """Prints lines, then waits until standard input closes or a signal
    stops this process; closed is said on stderr when the input closed."""
    print("\n".join(lines), flush=True)
    sys.stdin.read()
    if closed:
        sys.stderr.write(closed + "\n")


def shell(args):
    """An interactive ssh with these arguments; its exit status."""
    # ssh owns the terminal: a Ctrl-C is for the board's shell.
    return foreground(["ssh"] + args)


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_whole(path, write, mode="w"):
    """Writes a file under a new name of its own beside it (made by
    mkstemp: never one planted there, never through a symlink) and renames
    it into place: readers side by side never see half of one.  write(f)
    writes it; on any failure nothing is left but what was there."""
    import tempfile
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

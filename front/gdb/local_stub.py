"""REMOTE naming a debugger stub of the user-mode emulator on this machine
(qemu-arm -g PORT, or -g SOCKET): the emulator that listens there, found
from the kernel's tables of listening sockets and the processes' open
files.  Its stub reads nothing while the program runs, so gdb's interrupt
must reach it as a SIGINT (front/gdb/relay.py); a gdbserver, or anything
else, takes the interrupt itself and is left alone."""
import os
import shutil

from ..settings import HOST_PORT

# Listening, in /proc/net/tcp's state column and /proc/net/unix's flags.
TCP_LISTEN = "0A"
UNIX_ACCEPTS = 0x10000
# The local names of this machine that a stub listening anywhere answers.
LOCAL_HOSTS = ("", "localhost", "127.0.0.1", "[::1]")
ANY_OR_LOOPBACK = ("00000000", "0100007F", "00000000000000000000000000000000",
                   "00000000000000000000000001000000")


def socket_owners():
    """Socket inode -> pid, for every process whose files can be read."""
    owners = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    owners.setdefault(link[8:-1], int(pid))
        except OSError:
            continue
    return owners


def tcp_listeners(port):
    """Inodes of the sockets listening on this machine's port."""
    inodes = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = [r.split() for r in f.readlines()[1:]]
        except OSError:
            continue
        for cols in rows:
            addr, _, hexport = cols[1].partition(":")
            if cols[3] == TCP_LISTEN and int(hexport, 16) == port and addr in ANY_OR_LOOPBACK:
                inodes.append(cols[9])
    return inodes


def unix_listeners():
    """(inode, path) of the listening Unix sockets bound to a path."""
    found = []
    # Paths are anyone's bytes; a row's path is all after its inode.
    with open("/proc/net/unix", "rb") as f:
        for row in f.read().split(b"\n")[1:]:
            cols = row.split(None, 7)
            if len(cols) == 8 and int(cols[3], 16) & UNIX_ACCEPTS and cols[7][:1] != b"@":
                found.append((cols[6].decode(), os.fsdecode(cols[7])))
    return found


def listening_pids(remote):
    owners = socket_owners()
    found = HOST_PORT.fullmatch(remote)
    if found:
        if (found.group(1) or "") not in LOCAL_HOSTS:
            return []
        return [owners[i] for i in tcp_listeners(int(found.group(2))) if i in owners]
    wanted = os.path.realpath(remote)
    return [owners[i] for i, path in unix_listeners()
            if i in owners and bound_path(owners[i], path) == wanted]


def bound_path(pid, path):
    """A socket's path as a process bound it, made absolute from where it
    was (a relative one)."""
    try:
        return os.path.realpath(os.path.join(os.readlink("/proc/%d/cwd" % pid), path))
    except OSError:
        return None


def emulator_at(remote, emulator):
    """The pid of the user-mode emulator (the command emulator names)
    whose stub listens at REMOTE here, or None."""
    program = shutil.which(emulator)
    if not program:
        return None
    for pid in listening_pids(remote):
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(program):
                return pid
        except OSError:
            continue
    return None

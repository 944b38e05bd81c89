"""What the processes of one test's session listen on.

A session's processes are those whose command line names a path inside the
test's private folder: other sessions on the machine (other test runs, a
served board) have emulators of their own, which must never be counted.
Plain Python, no pytest: gdb's Python imports it too, while the program is
stopped.
"""
import os
import re

# /proc/net/tcp: state 0A is LISTEN; /proc/net/unix: flag 00010000 is a
# socket that accepts connections.
TCP_LISTEN = "0A"
UNIX_ACCEPTS = 0x10000
# A row of /proc/net/unix up to its inode: the path after it is anyone's,
# and may hold blanks or line breaks that look like rows of their own.
UNIX_ROW = re.compile(r"[0-9a-f]+: [0-9A-F]+ [0-9A-F]+ ([0-9A-F]+) [0-9A-F]+ [0-9A-F]+ +([0-9]+)")


def processes_naming(folder):
    """Pids whose command line names something inside folder."""
    inside = os.fsencode(folder.rstrip("/") + "/")
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if inside in cmdline:
            pids.append(pid)
    return pids


def listening_inodes():
    """Inodes of the machine's listening sockets: (tcp, unix)."""
    tcp, unix = set(), set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == TCP_LISTEN:
                    tcp.add(cols[9])
    with open("/proc/net/unix", errors="replace") as f:
        for row in f.readlines()[1:]:
            found = UNIX_ROW.match(row)
            if found and int(found.group(1), 16) & UNIX_ACCEPTS:
                unix.add(found.group(2))
    return tcp, unix


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%s/fd" % pid):
            link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        pass
    return inodes


def listeners(folder):
    """(processes, TCP listeners, Unix listeners) of the session whose
    private folder this is."""
    pids = processes_naming(folder)
    tcp, unix = listening_inodes()
    held = set()
    for pid in pids:
        held |= socket_inodes(pid)
    return len(pids), len(held & tcp), len(held & unix)


def report(folder):
    """One line for a gdb script to print: the session's listeners and the
    modes of what it keeps in its folder."""
    modes = sorted({oct(os.stat(os.path.join(folder, n)).st_mode & 0o777)
                    for n in os.listdir(folder)})
    return "processes=%d tcp_listeners=%d unix_listeners=%d folder_modes=%s" % (
        listeners(folder) + (modes,))


def tcp_addresses(folder):
    """The addresses (ip:port) the session's processes listen on by TCP."""
    held = set()
    for pid in processes_naming(folder):
        held |= socket_inodes(pid)
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == TCP_LISTEN and cols[9] in held:
                    ip, port = cols[1].split(":")
                    if len(ip) == 8:
                        ip = ".".join(str(b) for b in reversed(bytes.fromhex(ip)))
                    found.append("%s:%d" % (ip, int(port, 16)))
    return sorted(found)

"""The tests' readers of the machine's tables cope with anything another
process can put there: a socket's path with blanks and line breaks, one
that looks like rows of its own, a process name that is no UTF-8."""
import os
import socket
import subprocess
import sys

from front import proc
from support.farm import services
from support.own_sockets import listening_inodes, processes_naming
from support.terminal import Terminal

# A process that names itself with bytes that are no UTF-8, until its
# standard input closes.
ODD_NAME = """
import ctypes, sys
ctypes.CDLL(None).prctl(15, b"\\xff\\xfe lava-worker", 0, 0, 0)
print("named", flush=True)
sys.stdin.read()
"""

FORGED = "x \n0000000000000000: 00000002 00000000 00010000 0001 01 1 /forged\n y"


def test_sockets_with_line_breaks_elsewhere_on_the_machine():
    theirs, ours = socket.socket(socket.AF_UNIX), socket.socket(socket.AF_UNIX)
    try:
        # Abstract names: no file, and as long as the table's row allows.
        theirs.bind("\0%d %s" % (os.getpid(), FORGED))
        theirs.listen()
        ours.bind("\0%d ours" % os.getpid())
        ours.listen()
        tcp, unix = listening_inodes()
        assert str(os.fstat(ours.fileno()).st_ino) in unix
        assert str(os.fstat(theirs.fileno()).st_ino) in unix
    finally:
        theirs.close()
        ours.close()


def test_a_process_named_with_any_bytes_elsewhere_on_the_machine(tmp_path):
    # The tests' readers of every process's name, command line and
    # session, and the front end's of a process's start.
    odd = subprocess.Popen([sys.executable, "-c", ODD_NAME, os.fsencode(tmp_path) + b"/\xff"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    term = Terminal(["true"], tmp_path)
    try:
        assert odd.stdout.readline() == "named\n"
        with open("/proc/%d/comm" % odd.pid, "rb") as f:
            assert f.read().startswith(b"\xff\xfe")
        assert "lava-worker" not in services()
        assert processes_naming(str(tmp_path)) == [str(odd.pid)]
        term.wait()
        assert term.left_behind() == []
        assert proc.started(odd.pid).isdigit()
    finally:
        term.close()
        odd.stdin.close()
        odd.wait(timeout=30)

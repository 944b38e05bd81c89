"""The tests' reader of the machine's socket tables copes with any socket
another process can make: a path with blanks and line breaks, one that
looks like rows of its own."""
import os
import socket

from own_sockets import listening_inodes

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

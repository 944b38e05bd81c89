"""The emulator's log read as it comes: the same blocks, order and files
wherever the reads split it."""
import socket
import threading

import pytest

from front.profile.trace import Log

# Two blocks, the first run again and then translated anew at the same
# place (its line the same), a file opened and mapped, and a block's line
# after a carriage return, which ends a line as a newline does.
LOG = b"""----------------
IN: main
0x00010000:  e59fa03c  ldr      sl, [pc, #0x3c]
0x00010004:  eb00025d  bl       #0x10974

Trace 0: 0x7f0000000100 [00000480/00010000/00000000/00000201] main
3 openat(AT_FDCWD,"/lib/libc.so.6",O_RDONLY|O_CLOEXEC) = 3
3 mmap2(NULL,1234,PROT_READ,MAP_PRIVATE,3,0) = 0x3f000000
----------------
IN: f
0x00010974:  e12fff1e  bx       lr

Trace 0: 0x7f0000000200 [00000480/00010974/00000000/00000201] f
Trace 0: 0x7f0000000100 [00000480/00010000/00000000/00000201] main
3 write(1,0x1,2) = 2\rTrace 0: 0x7f0000000200 [00000480/00010974/00000000/00000201] f
----------------
IN: main
0x00010000:  e59fa03c  ldr      sl, [pc, #0x3c]
0x00010004:  e1a00000  mov      r0, r0

Trace 0: 0x7f0000000100 [00000480/00010000/00000000/00000201] main
Trace 0: 0x7f0000000100 [00000480/00010000/00000000/00000201] main
"""


def read(pieces):
    """A Log of the pieces, each what one read gets: a packet of its own."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

    def write():
        with theirs:
            for piece in pieces:
                theirs.send(piece)
    writer = threading.Thread(target=write)
    writer.start()
    log = Log()
    with ours:
        log.read(ours.fileno())
    writer.join()
    return log


def seen(log):
    return (log.blocks, list(log.sequence), log.files, log.opened, log.code, log.first_pc)


def test_a_log_read_whole():
    log = read([LOG])
    assert log.blocks == [([0x10000, 0x10004], 0x10008, True), ([0x10974], 0x10978, False),
                          ([0x10000, 0x10004], 0x10008, False)]
    assert list(log.sequence) == [0, 1, 0, 1, 2, 2]
    assert log.files == {"/lib/libc.so.6": 0x3f000000}
    assert log.first_pc == 0x10000


@pytest.mark.parametrize("size", [1, 7, 61, 64, 200])
def test_the_same_log_whatever_the_reads_split(size):
    pieces = [LOG[at:at + size] for at in range(0, len(LOG), size)]
    assert seen(read(pieces)) == seen(read([LOG]))


def test_the_same_log_read_in_two_anywhere():
    # Lines known from the first read, the second translating one anew.
    whole = seen(read([LOG]))
    for at in range(1, len(LOG)):
        assert seen(read([LOG[:at], LOG[at:]])) == whole, at


def test_a_block_run_untranslated_is_refused():
    with pytest.raises(SystemExit, match="block at 0x20000 ran untranslated"):
        read([b"Trace 0: 0x7f0000000300 [00000480/00020000/00000000/00000201] g\n"])

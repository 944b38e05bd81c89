"""make attach: the program of PROGRAM= started stopped where ON= says, for
gdb's pipe form, which any gdb front end can use:

    (gdb) target remote | make -s --no-print-directory attach PROGRAM=undula ON=board

gdb's remote protocol goes over this command's standard input and output,
relayed to the place's debugger stub (or to REMOTE=), so nothing listens
and everything ends with gdb.  What the install, the build and the
program print goes to standard error, which gdb shows as it comes.  A
board takes some seconds to boot before its stub answers: give gdb
"set remotetimeout 300" first."""
import contextlib
import os
import select
import socket
import stat
import subprocess
import sys
import time

from .. import proc
from ..settings import HOST_PORT
from . import session as debug

# Seconds the news of the program's end waits for its last output.
EXIT_GRACE = 0.5
# Seconds the place's pipe command has to end once the session is over:
# gdb reports the program's end only after this command's end.
PIPE_GRACE = 5


@contextlib.contextmanager
def connected(address):
    """A connection to a stub's address as (read end, write end): a
    command to run (|...), a Unix socket, a serial device, HOST:PORT or
    :PORT (REMOTE's forms)."""
    if address.startswith("|"):
        # The place's own pipe (the emulator's relay, ssh, the host's
        # gdbserver); what it says on standard error goes to ours.
        command = subprocess.Popen(["/bin/sh", "-c", address[1:]], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        try:
            yield command.stdout.fileno(), command.stdin.fileno()
        finally:
            command.stdin.close()
            try:
                command.wait(PIPE_GRACE)
            except subprocess.TimeoutExpired:
                command.kill()
                command.wait()
            command.stdout.close()
        return
    if address.startswith(("/", "./")) and not stat.S_ISSOCK(os.stat(address).st_mode):
        with open(address, "r+b", buffering=0) as device:
            yield device.fileno(), device.fileno()
        return
    if address.startswith(("/", "./")):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(address)
    else:
        found = HOST_PORT.fullmatch(address)
        host = (found.group(1) or "127.0.0.1").strip("[]")
        sock = socket.create_connection((host, int(found.group(2))))
    with sock:
        yield sock.fileno(), sock.fileno()


def ends_program(data, before):
    """Whether a stub's data holds the reply that the program exited ($W)
    or was killed ($X); before is the byte that came last before it.  A $
    only ever starts a packet."""
    data = before + data
    return b"$W" in data or b"$X" in data


def relay(stub_in, stub_out, gdb_in, gdb_out):
    """Copies bytes both ways until either side closes or goes."""
    last = b""
    try:
        while True:
            ready, _, _ = select.select([gdb_in, stub_in], [], [])
            if gdb_in in ready:
                data = os.read(gdb_in, 65536)
                if not data:
                    return
                write_all(stub_out, data)
            if stub_in in ready:
                data = os.read(stub_in, 65536)
                if not data:
                    return
                if ends_program(data, last):
                    # The program's last output comes another way (the
                    # board's serial line, ssh's standard error), and gdb
                    # reads what we print only while it reads the stub.
                    time.sleep(EXIT_GRACE)
                last = data[-1:]
                write_all(gdb_out, data)
    except (BrokenPipeError, ConnectionResetError):
        return


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


@contextlib.contextmanager
def gdb_protocol():
    """gdb's ends of the pipe, set apart: from here on standard input reads
    nothing and standard output is standard error, so that nothing the
    install, the build or the program prints reaches the protocol."""
    gdb_in, gdb_out = os.dup(0), os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    try:
        yield gdb_in, gdb_out
    finally:
        os.close(gdb_in)
        os.close(gdb_out)


def refused_at_terminal():
    if os.isatty(0) or os.isatty(1):
        return ("make attach speaks gdb's remote protocol on its standard input and output: "
                "give it to gdb, as in target remote | make -s --no-print-directory attach "
                "PROGRAM=undula (docs/debugging.md)")
    return None


def attach(ctx, prepare):
    """prepare() installs and builds what the place needs and returns it;
    then the program is served to gdb until either side ends."""
    why = refused_at_terminal()
    if why:
        sys.stderr.write(why + "\n")
        return 2
    proc.stop_on_signals()
    # A Ctrl-C at gdb's terminal is gdb's: it reaches the stub as a packet.
    proc.ignore_interrupts()
    with gdb_protocol() as (gdb_in, gdb_out):
        place = prepare()
        prog = ctx.program(ctx.get("PROGRAM"))
        # The place's address is what make debug's gdb attaches to: its
        # own relay, if any, turns gdb's interrupt into what its stub takes.
        with debug.address(ctx, place, prog) as where:
            with connected(where) as (stub_in, stub_out):
                relay(stub_in, stub_out, gdb_in, gdb_out)
    return 0

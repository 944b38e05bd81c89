"""make debug and make plot: a program started stopped where it runs, or a
gdbserver of the user's own (REMOTE), and gdb attached to it, stopped at
main with the sysroot and symbols loaded.  The place's stub goes when gdb
ends."""
import contextlib
import os
import shlex
import sys

from .. import proc
from ..child import Child
from . import local_stub
from .libraries import commands as library_commands

HERE = os.path.dirname(os.path.abspath(__file__))


def remote_address(ctx, remote):
    """REMOTE as gdb reaches it: through the relay where the user-mode
    emulator's own stub listens there, which takes gdb's interrupt only as
    a signal to the emulator."""
    from ..places import through_pipe
    emulator = shlex.split(ctx.vars["EMU"])[:1]
    pid = emulator and local_stub.emulator_at(remote, emulator[0])
    if not pid:
        return remote
    return through_pipe([sys.executable, os.path.join(HERE, "relay.py"), remote, str(pid)])


@contextlib.contextmanager
def address(ctx, place, prog):
    """Where gdb attaches: REMOTE, or what the place serves."""
    remote = ctx.get("REMOTE")
    if remote:
        yield remote_address(ctx, remote)
    else:
        with place.stub(ctx, prog) as where:
            yield where


def libraries(ctx):
    """gdb's options that say where the target's libraries are."""
    found = []
    for command in library_commands(ctx.vars, ctx.get("ON")):
        found += ["-ex", command]
    return found


def gdb_argv(ctx, address, prog, gdb_args, line_buffered=False):
    """gdb on prog attached to address, its further arguments after ours."""
    command = proc.require(ctx.vars["GDB"], "GDB")
    return [
        command, "-q", "-nx"] + libraries(ctx) + [
        "-ex", "set confirm off",
        # A refused port is named at once, not retried for seconds; a
        # silent one ends the connect within seconds too.
        "-ex", "set tcp auto-retry off",
        "-ex", "set tcp connect-timeout 10",
        "-ex", "file " + prog,
        "-x", os.path.join(HERE, "attach_script.py"),
        "-ex", "python attach(%r, %r)" % (address, line_buffered),
    ] + gdb_args


def gdb(ctx, address, prog, gdb_args, line_buffered=False, **kwargs):
    """gdb running a script, as a child in a session of its own: a Ctrl-C
    is for this process, whose cleanup kills gdb and the place's stub,
    and never stops the program while the script goes on."""
    argv = gdb_argv(ctx, address, prog, gdb_args, line_buffered)
    with Child(argv, ctx.get("V") == "1", **kwargs) as gdb:
        return gdb.wait()


def debug(ctx, place, prog, gdb_args=None):
    proc.require(ctx.vars["GDB"], "GDB")
    proc.stop_on_signals()
    gdb_args = shlex.split(ctx.get("GDBFLAGS")) if gdb_args is None else gdb_args
    with address(ctx, place, prog) as where:
        # gdb owns the terminal now: a Ctrl-C is for it, to stop the
        # program, and never for make.
        return proc.foreground(gdb_argv(ctx, where, prog, gdb_args, place.piped_output))


def main(argv):
    """python3 -m front.gdb.session PROGRAM [GDB-ARGS...]: as make debug, for a
    place driven on its own (python3 -m front.places says how)."""
    from ..places import get
    from ..context import Driven
    ctx = Driven()
    return debug(ctx, get(ctx.get("ON")), argv[0], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""ON=user: the variant's user-mode emulator, or the host itself for a
native build."""
import contextlib
import os
import shlex
import sys

from ..ends import describe, ending
from . import Place as Base, through_pipe

# Seconds for the emulator to open its debugger's socket: it takes well
# under one.
STUB_WAIT = 30
# Seconds for a process killed to end: well under one.
STRAGGLERS = 10
RELAY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gdb",
                     "relay.py")
# What the emulator says when gdb kills the program, as gdb does at quit.
KILLED = b"QEMU: Terminated via GDBstub"


class Place(Base):
    name = "user"
    about = "the variant's user-mode emulator (qemu-user), or the host for TARGET=host"
    does = ("run", "stub", "count", "time")
    why_not = {None: "the user-mode emulator runs no ssh server"}

    def requirements(self, need, ctx):
        # Nothing of the emulator is needed to attach to a REMOTE gdbserver.
        emu = [] if not ctx.vars["EMU"] or ctx.get("REMOTE") else ["qemu-user"]
        return emu, ["all"]

    def emulator(self, ctx):
        from .. import proc
        emu = shlex.split(ctx.vars["EMU"])
        if emu:
            proc.require(emu[0], "QEMU")
        return emu

    def run(self, ctx, programs):
        import subprocess
        from .. import proc
        emu = self.emulator(ctx)
        # A Ctrl-C ends the run through the cleanup: the emulator goes.
        proc.stop_on_signals()
        failed = False
        for prog in programs:
            done = subprocess.run(emu + [prog], stdin=subprocess.DEVNULL)
            if done.returncode != 0:
                name = os.path.basename(prog)
                sys.stderr.write(describe("user", name, *ending(done.returncode)) + "\n")
                failed = True
        return 1 if failed else 0

    @contextlib.contextmanager
    def stub(self, ctx, prog):
        """The program stopped under the emulator's debugger stub, which
        listens on a Unix socket in a private folder; the address gdb
        takes: a relay to the socket that turns gdb's interrupt into a
        signal the emulator acts on.  A native build is served by the
        host's gdbserver over gdb's own pipe.  The program's output goes
        to stderr."""
        import subprocess
        import threading
        from .. import proc
        from ..child import Child, end_all_naming
        emu = self.emulator(ctx)
        if not emu:
            yield through_pipe(["gdbserver", "--once", "-", prog])
            return
        with proc.private("debug.", len("/gdb.sock")) as folder:
            sock = os.path.join(folder, "gdb.sock")
            stub = errors = None
            try:
                # Its own session: a Ctrl-C typed at gdb is for gdb alone.
                stub = Child(emu + ["-g", sock, prog], ctx.get("V") == "1",
                             stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=subprocess.PIPE)
                errors = threading.Thread(target=proc.copy_lines,
                                          args=(stub.popen.stderr, KILLED), daemon=True)
                errors.start()
                came = stub.wait_for(lambda: os.path.exists(sock), STUB_WAIT)
                if came == "ended":
                    raise SystemExit("user: the emulator did not start")
                if came == "late":
                    raise SystemExit("user: the emulator's debugger stub did not listen on %s "
                                     "within %d s" % (sock, STUB_WAIT))
                yield through_pipe([sys.executable, RELAY, sock, str(stub.pid)])
            finally:
                if stub is not None:
                    stub.close()
                # The relay, gdb's child, would go when gdb's pipe closes, and
                # an emulator or gdb that a Ctrl-C left while it started, at
                # the parent-death signal: both when they come.  They go now,
                # before make ends.
                end_all_naming(sock, STRAGGLERS)
                if errors is not None:
                    errors.join(timeout=5)

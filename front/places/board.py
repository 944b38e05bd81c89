"""ON=board: the emulated ARM board, for the variants that name a
BOARD_ARCH: the programs meet a real kernel, loader and serial lines.
bench and profile reach it as make serve serves it, over ssh, as ON=ssh
reaches a board."""
import contextlib
import os
import shlex
import signal
import sys

from .. import proc, variants
from ..board import machine
from . import Place as Base, ssh


def served(ctx, config):
    """What make serve prints once the board answers: the settings, the
    commands that use them, how it stops."""
    settings = "SSH_CONFIG=%s SSH_HOST=board" % shlex.quote(config)
    target = "" if ctx.target == ctx.reference else " TARGET=" + ctx.target
    if sys.stdin.isatty():
        stop = "Ctrl-C here stops the board (so does closing standard input, Ctrl-D)."
    else:
        stop = "The board stops when standard input closes (or at SIGINT)."
    return [settings,
            "The board answers over ssh. From another terminal, in this checkout:",
            "    make run ON=ssh%s %s" % (target, settings),
            "    ssh -F %s board" % shlex.quote(config),
            stop]


class Place(Base):
    name = "board"
    about = "the emulated ARM board (qemu-system-arm -M vexpress-a9), armel or armhf"
    does = ("run", "stub", "shell", "serve", "time", "count")
    packages = {"run": ["qemu-system-arm", "python3-pyelftools"],
                "stub": ["qemu-system-arm", "python3-pyelftools"],
                # ssh-keygen and the user-mode emulator make the keys.
                "shell": ["qemu-system-arm", "python3-pyelftools", "openssh-client", "qemu-user"],
                "serve": ["qemu-system-arm", "python3-pyelftools", "openssh-client", "qemu-user"]}
    # Bench and profile reach the board as make serve serves it.
    packages["time"] = packages["count"] = packages["serve"]
    goals = {"run": ["board-image"], "stub": ["board-image"],
             "shell": ["board-image", "board-keys"], "serve": ["board-image", "board-keys"],
             "time": ["board-image", "board-keys"],
             "count": ["board-image", "board-keys", "board-valgrind"]}

    def variants(self):
        return variants.with_board()

    def files(self, ctx):
        return machine.BootFiles(ctx.path("KERNEL"), ctx.path("DTB"), ctx.path("INITRD"),
                             float(ctx.get("BOARD_TIMEOUT")), ctx.path("BOARD_DIR"),
                             ctx.get("V") == "1", ctx.vars["BOARD_KEYS"],
                             ctx.get("BOARD_LOG") or None, ctx.path("BOOT_KERNEL"))

    def run(self, ctx, programs):
        proc.stop_on_signals()
        with machine.Session(self.files(ctx), "run") as session:
            session.status = machine.run(session, [os.path.basename(p) for p in programs])
            return session.status

    @contextlib.contextmanager
    def stub(self, ctx, prog):
        with machine.Session(self.files(ctx), "debug") as session:
            yield machine.debug(session, prog)

    def serve(self, ctx):
        """The board as an ssh server until standard input closes or Ctrl-C,
        with the settings that reach it for ON=ssh.  A Ctrl-C is the
        usual end: status 0."""
        proc.stop_on_signals()
        try:
            with proc.own_terminal(), machine.Session(self.files(ctx), "serve") as session:
                config = machine.serve(session)
                proc.hold(served(ctx, config), "board: standard input closed: the board stops")
        except SystemExit as stopped:
            if stopped.code != 128 + signal.SIGINT:
                raise
        return 0

    @contextlib.contextmanager
    def reached(self, ctx, programs):
        """The board booted as make serve serves it, reached over ssh as
        ON=ssh reaches a board: what bench and profile run through."""
        proc.stop_on_signals()
        with machine.Session(self.files(ctx), "reach") as session:
            config = machine.serve(session)
            with ssh.connected("board", ["-F", config], programs, ctx.get("V") == "1") as board:
                yield board

    def shell(self, ctx):
        proc.stop_on_signals()
        with machine.Session(self.files(ctx), "shell") as session:
            session.status = proc.shell(["-F", machine.serve(session), "board"])
            return session.status


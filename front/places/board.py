"""ON=board: the emulated ARM board, for the variants that name a
BOARD_ARCH: the programs meet a real kernel, loader and serial lines."""
import contextlib
import os
import shlex

from .. import machine, proc, variants
from . import Place as Base


class Place(Base):
    name = "board"
    about = "the emulated ARM board (qemu-system-arm -M vexpress-a9), armel or armhf"
    does = ("run", "stub", "shell", "serve")
    packages = {"run": ["qemu-system-arm", "python3-pyelftools"],
                "stub": ["qemu-system-arm", "python3-pyelftools"],
                # ssh-keygen and the user-mode emulator make the keys.
                "shell": ["qemu-system-arm", "python3-pyelftools", "openssh-client", "qemu-user"],
                "serve": ["qemu-system-arm", "python3-pyelftools", "openssh-client", "qemu-user"]}
    goals = {"run": ["board-image"], "stub": ["board-image"],
             "shell": ["board-image", "board-keys"], "serve": ["board-image", "board-keys"]}

    def variants(self):
        return variants.with_board()

    def files(self, ctx):
        return machine.Files(ctx.path("KERNEL"), ctx.path("DTB"), ctx.path("INITRD"),
                             float(ctx.get("BOARD_TIMEOUT")), ctx.path("BOARD_DIR"),
                             ctx.get("V") == "1", ctx.vars["BOARD_KEYS"],
                             ctx.get("BOARD_LOG") or None)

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
        with the settings that reach it for ON=ssh."""
        proc.stop_on_signals()
        with machine.Session(self.files(ctx), "serve") as session:
            config = machine.serve(session)
            proc.hold("SSH_CONFIG=%s SSH_HOST=board" % shlex.quote(config))
            return 0

    def shell(self, ctx):
        proc.stop_on_signals()
        with machine.Session(self.files(ctx), "shell") as session:
            session.status = proc.shell(["-F", machine.serve(session), "board"])
            return session.status


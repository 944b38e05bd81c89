"""The commands that serve the board or open a shell on it: each is what
its place does, by the name of the command's need."""
from . import Command, prepare


class OfThePlace(Command):
    def run(self, ctx):
        return getattr(prepare(ctx, self), self.need)(ctx)


class Serve(OfThePlace):
    name = "serve"
    about = "the board (ON=board, its only place) as an ssh server until Ctrl-C, with the " \
        "settings for ON=ssh"
    need = "serve"
    only_place = "board"


class Shell(OfThePlace):
    name = "shell"
    about = "a shell ON=board or ON=ssh"
    need = "shell"


COMMANDS = [Serve, Shell]

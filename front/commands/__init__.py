"""Every command, one class each, in the modules of this package: its
name, one line of help, what it needs of a place (or none: it is tied to
no place), its own checks, and what it runs.  make help, the Makefile's
hand-off and the README's list are all read from COMMANDS."""
from .. import places


class Command:
    name = ""
    about = ""
    # What it needs of the place ON names (one of a place's `does`), or
    # None for a command tied to no place.
    need = None
    # The place where ON is not given, for a command that only one does.
    only_place = None

    def faults(self, ctx):
        """Lines for the settings this command refuses, beside the place's."""
        return []

    def run(self, ctx):
        raise NotImplementedError


def place_of(ctx):
    return places.get(ctx.get("ON"))


def take_place(command, ctx):
    if command.only_place and not ctx.values.get("ON"):
        ctx.values["ON"] = command.only_place


def prepare(ctx, command, extra=()):
    """Installs and builds what the command needs at the place; the place."""
    from .. import packages
    take_place(command, ctx)
    place = place_of(ctx)
    wanted, goals = place.requirements(command.need, ctx)
    packages.install(ctx, packages.toolchain(ctx.target) + wanted + list(extra))
    ctx.make(goals)
    return place


def faults(command, ctx):
    """The faults of the settings for one command: the table's, then the
    place's and the command's own."""
    from .. import settings
    lines = settings.faults(ctx.values)
    if lines:
        return lines
    take_place(command, ctx)
    if command.need is not None:
        lines += place_of(ctx).faults(command, ctx)
    return lines + command.faults(ctx)


def _registry():
    from . import board, help, lava, programs, testing
    return {c.name: c for module in (programs, board, lava, testing, help)
            for c in (kind() for kind in module.COMMANDS)}


COMMANDS = _registry()

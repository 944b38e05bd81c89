"""make help: every command and file, then every setting with the values
each takes."""
import sys

from .. import places, settings, variants
from . import Command

# What make itself does: files.
FILES = {
    "all": "build both programs and undula.o (the default)",
    "install": "install the programs, their manual pages (and undula.o into OBJECTDIR)",
    "install-strip": "install, with the programs stripped",
    "uninstall": "remove what install put there (give the same settings)",
    "deb": "the Debian package of the variant and its -dbgsym, in deb/OUTPUT-FOLDER/",
    "vars": "what the build is made of: paths, toolchain, emulator, one NAME=VALUE a line",
    "clean": "remove the build output (the board's fetched parts stay)",
}
ROW = "  %-16s %s"
CHOICE = "    %-14s %s"


def default_shown(ctx, name):
    value = ctx.target if name == "TARGET" else ctx.get(name)
    return " [%s]" % value if value else ""


def choices(ctx, row):
    """The lines of a setting that takes one of a few values."""
    if row.name == "TARGET":
        values = [(v, variants.read(v)["about"]) for v in variants.names()]
    elif row.name == "CONFIG":
        values = [(c, variants.read(c, variants.CONFIGS)["about"]) for c in variants.configs()]
    elif row.name == "ON":
        lines = []
        for name in places.names():
            lines.append(CHOICE % (name, places.get(name).about))
            lines += ["      %-14s %s" % (own.name, own.about + default_shown(ctx, own.name))
                      for own in settings.TABLE if own.place == name]
        return lines
    else:
        return None
    return [CHOICE % pair for pair in values]


class Help(Command):
    name = "help"
    about = "this text"

    def run(self, ctx):
        from . import COMMANDS
        print("usage: make [COMMAND] [SETTING=VALUE]...\n\nCommands:")
        rows = [(c.name, c.about) for c in COMMANDS.values()] + list(FILES.items())
        for name, about in sorted(rows):
            print(ROW % (name, about))
        print("\nSettings:")
        for row in settings.TABLE:
            if row.place:
                continue
            shown = default_shown(ctx, row.name)
            listed = choices(ctx, row)
            if listed is None:
                print(ROW % (row.name, row.about + shown))
            else:
                print(ROW % (row.name, row.about + shown + "; one of:"))
                print("\n".join(listed))
        sys.stdout.flush()
        return 0


def unknown(name):
    """A goal that is neither a command nor a file: the nearest one named."""
    from . import COMMANDS
    near = settings.nearest(name, list(COMMANDS) + list(FILES))
    sys.stderr.write("make: no command or file '%s':%s make help lists them\n"
                     % (settings.escaped(name), " did you mean '%s'?" % near if near else ""))
    return 2


COMMANDS = [Help]

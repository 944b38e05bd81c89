"""The places where the programs run, one module each, named by ON: one
class each that says what the place does (run the programs, serve one to
a debugger, open a shell, serve ssh) and how.  A command a place does not
do is refused from that one statement, before anything is built."""
import importlib
import shlex

from .. import settings, variants

# Why a place does not count a run's instructions (what profile needs) or
# time whole runs (bench).
WHY_NOT = {"count": "it counts no program's instructions", "time": "it times no runs"}


def through_pipe(argv):
    """gdb's address for a command it talks to over a pipe.  gdb hands the
    address to $SHELL or /bin/sh, and dash forks for it where bash would
    not: exec, so that no shell is left between gdb and the command."""
    return "| exec " + " ".join(shlex.quote(a) for a in argv)


def names():
    return settings.places()


def get(name):
    return importlib.import_module("." + name, __name__).Place()


class Place:
    """What every place shares; each module's Place says the rest."""
    name = ""
    about = ""
    # What it does, of the commands' needs (run, stub, shell, serve,
    # count, time), and why not the rest (by need, or None for any).
    does = ()
    why_not = {}
    # Debian packages and make goals of each thing it does.
    packages = {}
    goals = {}
    # Whether the program it serves to a debugger writes into a pipe.
    piped_output = False

    def variants(self):
        """The variants it runs."""
        return variants.names()

    def why_not_here(self, command):
        """Why the command cannot be done here, or None."""
        need = command.need
        if need is None or need in self.does:
            return None
        there = [n for n in names() if need in get(n).does]
        why = self.why_not.get(need) or self.why_not.get(None) or WHY_NOT[need]
        return "make %s cannot be done there: %s; use ON=%s" % (
            command.name, why, " or ON=".join(there))

    def faults(self, command, ctx):
        """Lines for settings this place needs, or refuses, for a command."""
        lines = []
        if command.need and ctx.target not in self.variants():
            lines.append("ON '%s': runs the ARM userlands: use TARGET= one of %s"
                         % (self.name, " ".join(self.variants())))
        why = self.why_not_here(command)
        if why:
            lines.append("ON '%s': %s" % (self.name, why))
        return lines

    def requirements(self, need, ctx):
        """(packages, make goals) for what a command needs here."""
        return self.packages.get(need, []), self.goals.get(need, ["all"])

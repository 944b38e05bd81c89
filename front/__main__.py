"""usage: make COMMAND [SETTING=VALUE]...
   or: /usr/bin/python3 -m front COMMAND [SETTING=VALUE]..."""
from . import proc
proc.interrupts_end()

import os
import sys

from . import owned, settings, variants
from .context import Context


def install_faults(ctx):
    """make install puts a variant this machine cannot run into a root file
    system, never into this machine's own folders."""
    if not ctx.get("DESTDIR") and variants.read(ctx.target).get("QEMU"):
        return ["DESTDIR '': the programs of TARGET=%s do not run on this machine: give "
                "DESTDIR, the root file system to install them into (TARGET=host installs "
                "here)" % ctx.target]
    destdir = ctx.values.get("DESTDIR")
    folders = [ctx.get("BINDIR"), ctx.get("MANDIR") + "/man1"] + \
        ([ctx.get("OBJECTDIR")] if ctx.get("OBJECTDIR") else [])
    why = destdir and owned.staging_fault(destdir, [destdir + f for f in folders])
    if why:
        return ["DESTDIR '%s': %s: use a folder of your own that nobody else can write"
                % (settings.escaped(destdir), why)]
    return []


def check(args):
    """make's own check, before it reads anything else: REFERENCE, the
    command line's settings as make passes them on, the goals.  Prints
    the faults apart by a unit separator (nothing when there are none)."""
    from . import commands
    reference, text, goals = args[0], args[1], args[2:]
    ctx = Context(environ=dict(os.environ, FRONT_SETTINGS=text), reference=reference)
    lines = settings.unknown(text) + settings.faults(ctx.values) + \
        [f for f in map(settings.goal_fault, goals) if f]
    for goal in goals:
        if not lines and goal in commands.COMMANDS:
            lines += commands.faults(commands.COMMANDS[goal], ctx)
        if not lines and goal in ("install", "install-strip"):
            lines += install_faults(ctx)
    sys.stdout.write("\x1f".join(dict.fromkeys(lines)))
    return 0


def started_by_make():
    """What the make that started this command said: whether it checked
    the settings, and its build's facts.  Taken out of the environment, so
    that nothing this command starts sees them."""
    checked = os.environ.pop("FRONT_CHECKED", None) == "1"
    facts = os.environ.pop("FRONT_FACTS", None)
    if "MAKELEVEL" not in os.environ:
        return False, None
    return checked, facts


def main(argv):
    if not argv:
        sys.stderr.write(__doc__ + "\n")
        return 2
    command, args = argv[0], argv[1:]
    if command == "check":
        return check(args)
    checked, facts = started_by_make()
    if command == "install-deps":
        from . import packages
        ctx = Context(args[1:])
        packages.install(ctx, packages.toolchain(ctx.target) + packages.DEB)
        return 0
    from . import commands
    from .commands import help
    if command not in commands.COMMANDS:
        return help.unknown(command)
    if "MAKELEVEL" in os.environ:
        proc.end_with_parent()
    job = commands.COMMANDS[command]
    ctx = Context(args, facts_text=facts, checked=checked)
    if not checked:
        lines = commands.faults(job, ctx)
        if lines:
            sys.stderr.write("".join(line + "\n" for line in dict.fromkeys(lines)))
            return 2
        ctx.checked = True
    return job.run(ctx) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The commands that run, debug, plot, profile and time the programs at a
place."""
import os

from .. import variants
from . import Command, prepare


def chosen_programs(ctx):
    """What run runs: PROGRAM, or both."""
    chosen = [ctx.values["PROGRAM"]] if ctx.values.get("PROGRAM") else variants.PROGRAMS
    return [ctx.program(p) for p in chosen]


class Run(Command):
    name = "run"
    about = "install what is missing, build, run both programs (or PROGRAM=) ON= the place"
    need = "run"

    def run(self, ctx):
        place = prepare(ctx, self)
        return place.run(ctx, chosen_programs(ctx))


class Remote(Command):
    """A command whose gdb may attach to a gdbserver of the user's own."""

    def faults(self, ctx):
        if ctx.get("REMOTE") and ctx.get("ON") != "user":
            return ["REMOTE '%s': names a gdbserver of your own board: leave ON out"
                    % ctx.get("REMOTE")]
        return []


class Debug(Remote):
    name = "debug"
    about = "PROGRAM= under gdb, stopped at main"
    need = "stub"

    def run(self, ctx):
        from .. import packages
        from ..gdb import session
        place = prepare(ctx, self, packages.gdb(ctx))
        return session.debug(ctx, place, ctx.program(ctx.get("PROGRAM")))


class Attach(Remote):
    name = "attach"
    about = ("for gdb's target remote | make -s attach: PROGRAM= started stopped ON= the place, "
             "gdb's protocol on standard input and output")
    need = "stub"

    def run(self, ctx):
        from ..gdb import attach
        return attach.attach(ctx, lambda: prepare(ctx, self))


class Plot(Remote):
    name = "plot"
    about = "undula's buffers as a CSV file and a picture"
    need = "stub"

    def faults(self, ctx):
        lines = Remote.faults(self, ctx)
        if ctx.get("PROGRAM") != "undula":
            lines.append("PROGRAM '%s': make plot reads undula's buffers: use PROGRAM=undula "
                         "or leave it out" % ctx.get("PROGRAM"))
        return lines

    def run(self, ctx):
        from .. import packages
        from ..gdb import plot
        place = prepare(ctx, self, packages.gdb(ctx) + packages.PLOT)
        return plot.plot(ctx, place, ctx.program("undula"))


class Counted(Command):
    """A command that counts (profile) or times (bench) whole runs: on the
    user-mode emulator, or on the board."""

    def faults(self, ctx):
        if not variants.read(ctx.target).get("QEMU"):
            return ["TARGET '%s': runs natively, and make %s counts on an emulator"
                    % (ctx.target, self.name)]
        return []


class Profile(Counted):
    name = "profile"
    about = ("PROGRAM='s instructions by function, line and call, ON= the emulator or the "
             "board (CYCLES=cortex-a9: and an estimate of its cycles)")
    need = "count"

    def faults(self, ctx):
        lines = Counted.faults(self, ctx)
        cycles = ctx.get("CYCLES")
        if cycles and ctx.get("ON") != "user":
            lines.append("CYCLES '%s': the estimate reads the blocks of the emulator's run: "
                         "leave ON out" % cycles)
        if cycles and ctx.target not in variants.with_board():
            lines.append("CYCLES '%s': a model of a 32-bit ARM core: use TARGET= one of %s"
                         % (cycles, " ".join(variants.with_board())))
        return lines

    def run(self, ctx):
        from .. import packages
        from ..profile import runner as profile
        place = prepare(ctx, self, packages.PROFILE +
                        (packages.CYCLES if ctx.get("CYCLES") else []))
        # The board's libraries, where the variant has a board.
        libc = None
        if ctx.vars["BOARD_ARCH"]:
            ctx.make(["board-libc"])
            libc = ctx.vars["BOARD_LIBC"]
        program = ctx.program(ctx.get("PROGRAM"))
        folder = os.path.dirname(program)
        if place.name == "user":
            result = profile.counted(program, ctx.vars["EMU"], ctx.vars["SYSROOT"], libc=libc)
            note = ""
        else:
            from ..profile import on_board
            result, note = on_board.counted(place, ctx, program, libc,
                                            ctx.path("VALGRIND_PART"))
        summary = profile.write_views(result, program, folder) + note
        if ctx.get("CYCLES"):
            from ..profile import cycles
            summary += "\n" + cycles.report(result, ctx.get("CYCLES"), folder)
        print(summary)
        return 0


class Bench(Counted):
    name = "bench"
    about = "time undula ON= the emulator or the board, compare its code with a plain C build"
    need = "time"

    def run(self, ctx):
        from ..profile import bench
        return bench.bench(ctx, prepare(ctx, self))


COMMANDS = [Run, Debug, Attach, Plot, Profile, Bench]

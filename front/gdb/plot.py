"""make plot: undula's four buffers read out of the running program once
both sine passes are done, written as a CSV (one row per sample, nine
significant digits, so each value reads back to the same binary32) and as
a picture of both results buffers."""
import os
import signal
import subprocess
import sys

from .. import proc
from . import session as debug, waves

# Read at undula's call of sleep: after both sine passes, before the exit.
# The raw bytes are in the target's order, which byteorder names.  The
# folder reaches gdb through the environment: gdb's own commands would
# split a path at a space.
DUMP_SCRIPT = """break sleep
continue
python
import os
folder = os.environ["DUMP_DIR"]
for name in ("data1", "results1", "data2", "results2", "count"):
    value = gdb.parse_and_eval(name)
    data = gdb.selected_inferior().read_memory(value.address, value.type.sizeof)
    with open(os.path.join(folder, name + ".bin"), "wb") as f:
        f.write(bytes(data))
order = "big" if "big endian" in gdb.execute("show endian", to_string=True) else "little"
with open(os.path.join(folder, "byteorder"), "w") as f:
    f.write(order + "\\n")
end
kill
"""

GNUPLOT = """set terminal pngcairo size 1000,500 font "sans,11"
set output "%(png)s"
set datafile separator ","
set title "undula: sine of the two phase ramps"
set xlabel "sample index"
set ylabel "sine"
set xrange [0:1023]
set yrange [-1.15:1.4]
set grid
set key top center horizontal
plot "%(csv)s" using 1:3 skip 1 with lines lw 2 title "results1 (2 periods)", \\
     "%(csv)s" using 1:5 skip 1 with lines lw 2 title "results2 (3 periods)"
"""


def dump(ctx, place, prog, folder):
    """The buffers and count of the running program, raw, into folder."""
    script = os.path.join(folder, "dump.gdb")
    with open(script, "w") as f:
        f.write(DUMP_SCRIPT)
    with open(os.path.join(folder, "gdb.log"), "w+") as log:
        with debug.address(ctx, place, prog) as where:
            # gdb's stderr stays ours: over ssh the program's output comes
            # that way, as it prints it.
            status = debug.gdb(ctx, where, prog, ["-batch", "-x", script],
                               place.piped_output, stdout=log,
                               env=dict(os.environ, DUMP_DIR=folder))
        if status != 0 or not os.path.exists(os.path.join(folder, "byteorder")):
            log.seek(0)
            sys.stderr.write(log.read())
            raise SystemExit(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def into_place(files):
    """Writes each (path, bytes) whole, all of them or, past a Ctrl-C (or
    SIGTERM, SIGHUP) that came first, none: the signals wait meanwhile."""
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        if not signal.sigpending() & held:
            for path, data in files:
                proc.write_whole(path, lambda f: f.write(data), "wb")
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


def plot(ctx, place, prog, outdir=None):
    proc.require(ctx.vars["GDB"], "GDB")
    proc.stop_on_signals()
    outdir = outdir or os.path.dirname(prog)
    csv, png = os.path.join(outdir, "waves.csv"), os.path.join(outdir, "waves.png")
    with proc.private("plot.", 0) as folder:
        dump(ctx, place, prog, folder)
        # Both files are made in the private folder first; gnuplot draws
        # the picture from the CSV there.
        parts = os.path.join(folder, "waves.csv"), os.path.join(folder, "waves.png")
        with open(parts[0], "w") as f:
            waves.write(folder, f)
        subprocess.run(["gnuplot"], input=GNUPLOT % dict(png=parts[1], csv=parts[0]),
                       text=True, check=True)
        into_place([(csv, read(parts[0])), (png, read(parts[1]))])
    print(os.path.relpath(csv, os.getcwd()))
    print(os.path.relpath(png, os.getcwd()))
    return 0


def main(argv):
    """python3 -m front.gdb.plot [--dump] PROGRAM OUTDIR: as make plot, into
    OUTDIR, for a place driven on its own (python3 -m front.places says
    how); --dump leaves the raw buffers there instead (NAME.bin, and
    byteorder: little or big)."""
    from ..places import get
    from ..context import Driven
    ctx = Driven()
    place = get(ctx.get("ON"))
    if argv[0] == "--dump":
        proc.stop_on_signals()
        dump(ctx, place, argv[1], argv[2])
        return 0
    return plot(ctx, place, argv[0], argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

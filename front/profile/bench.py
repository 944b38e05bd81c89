"""make bench: wall time of whole runs of undula on the emulator or on the
board (ON=board, ON=ssh: bench_board), and the size of its code against a
plain C build of the same source with the same flags."""
import os
import shlex
import statistics
import subprocess
import tempfile
import time

from .. import ROOT, proc
from . import bench_board as on_board

RUNS = 5


def text_size(ctx, obj):
    out = subprocess.run([ctx.vars["CROSS_COMPILE"] + "size", "-A", obj], capture_output=True,
                         text=True, check=True).stdout
    return next(line.split()[1] for line in out.splitlines() if line.split()[:1] == [".text"])


def text_bytes(ctx, obj, folder):
    raw = os.path.join(folder, os.path.basename(obj) + ".text")
    subprocess.run([ctx.vars["CROSS_COMPILE"] + "objcopy", "-O", "binary", "-j", ".text",
                    obj, raw], check=True)
    with open(raw, "rb") as f:
        return f.read()


def on_emulator(ctx, prog, runs):
    emu = shlex.split(ctx.vars["EMU"])
    proc.require(emu[0], "QEMU")
    print("undula on the emulator, %d runs (one-second sleep included):" % runs)
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(emu + [prog], stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    return times


def bench(ctx, place, runs=RUNS):
    prog = ctx.program("undula")
    if place.name == "user":
        times = on_emulator(ctx, prog, runs)
    else:
        times = on_board.timed(ctx, place, prog, runs)
    print("  mean %.3f s, min %.3f s, max %.3f s" % (statistics.mean(times), min(times),
                                                     max(times)), flush=True)
    with tempfile.TemporaryDirectory() as folder:
        # The same source compiled as C: only the extern "C" goes.
        with open(os.path.join(ROOT, "undula", "undula.cpp")) as f:
            source = f.read().replace('\nextern "C" ', "\n")
        c_source, c_obj = os.path.join(folder, "undula.c"), os.path.join(folder, "undula_c.o")
        with open(c_source, "w") as f:
            f.write(source)
        flags = " ".join(ctx.vars[n] for n in ("ARCHFLAGS", "WARNFLAGS", "CXXFLAGS",
                                                 "CONFIGFLAGS"))
        # The flags the build requires, less the one C has no use for.
        required = [f for f in shlex.split(ctx.vars["REQFLAGS"]) if f != "-fno-rtti"]
        subprocess.run(shlex.split(ctx.vars["CC"]) + shlex.split(flags) + required +
                       ["-c", "-o", c_obj, c_source], check=True)
        obj = prog + ".o"
        print("code size (bytes of .text), C++ build against plain C build:")
        for f in (obj, c_obj):
            print("  %-24s %s" % (os.path.basename(f), text_size(ctx, f)))
        same = text_bytes(ctx, obj, folder) == text_bytes(ctx, c_obj, folder)
        print("machine code: %s" % ("identical" if same else "differs"))
    return 0

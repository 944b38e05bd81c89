"""One profile from start to end: the run on the emulator in a private
root, its walk, and the files written.

usage: python3 -m front.profile [--csv FILE] [--callgrind FILE] [--flame FILE.svg]
                                 [--stdout FILE] [--singlestep]
                                 [--libc ROOT] --emu COMMAND --sysroot SYSROOT PROGRAM
"""
import argparse
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys

from .. import proc
from . import clock, guest, summary, views
from .symbols import objects_of
from .trace import Log
from .walk import Profile

# The log's pipe, and the reader's pause after a short read: at the
# emulator's pace, some 100 KB come in the pause, well within the room.
PIPE_ROOM = 1 << 20
READ_PAUSE = 0.002


def run(program, emu, log_items, stdout, folder, root):
    """Run the program once on the emulator, from a copy in folder, with
    the guest's root; reading its log as it comes.  A second run, untraced,
    side by side, times it.  The log and the run's clock."""
    log = Log()
    name = os.path.basename(program)
    fifo = os.path.join(folder, "log")
    os.mkfifo(fifo, 0o600)
    here = os.path.join(folder, "run")
    os.mkdir(here)
    shutil.copy(program, os.path.join(here, name))
    strace = os.path.join(folder, "strace")
    timing, thread = clock.start(guest_argv(emu, root, name, "strace", strace), here, strace)
    argv = guest_argv(emu, root, name, log_items, fifo)
    with open(os.devnull, "rb") as stdin, open(stdout, "wb") as out:
        child = subprocess.Popen(argv, env={}, stdin=stdin, stdout=out,
                                 stderr=subprocess.PIPE, cwd=here)
        try:
            fd = os.open(fifo, os.O_RDONLY)
            try:
                log.read(fd, READ_PAUSE if roomy(fd) else 0)
            finally:
                os.close(fd)
        finally:
            err = child.communicate()[1]
    if child.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise SystemExit("profile: %s exited with status %d" % (program, child.returncode))
    thread.join()
    if timing.fault:
        raise SystemExit("profile: %s, timed, %s" % (program, timing.fault))
    return log, timing


def roomy(fd):
    """Whether the pipe could be given room for a great many lines: the
    emulator then goes on writing while the reader reads and pauses."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_ROOM)
    except OSError:
        return False
    return True


def guest_argv(emu, root, name, log_items, log):
    """The emulator's command line for the program's copy: its root, its
    seed, its name and what it logs where."""
    return emu + ["-L", root, "-seed", "1", "-0", name, "-d", log_items, "-D", log, "./" + name]


def without_prefix(emu):
    """The emulator's command less a root it was given (-L DIR)."""
    out = []
    skip = False
    for word in emu:
        if skip:
            skip = False
        elif word == "-L":
            skip = True
        else:
            out.append(word)
    return out


def counted(program, emu_command, sysroot, stdout=os.devnull, singlestep=False, libc=None):
    """The profile of one run; its libraries the C library's part's
    (libc, the unpacked packages' root) where it has them, as on the
    board, else the sysroot's."""
    emu = without_prefix(shlex.split(emu_command))
    if not emu:
        raise SystemExit("profile: needs an emulator; this variant runs natively")
    proc.require(emu[0], "QEMU")
    if singlestep:
        emu.append("-singlestep")
    with proc.private("profile.", 0) as folder:
        root = os.path.join(folder, "root")
        guest.root(root, program, sysroot, libc)
        log, timing = run(program, emu, "in_asm,exec,nochain,strace", stdout, folder, root)
        strays = [p for p in log.opened if p.startswith("/") and
                  not os.path.exists(os.path.join(root, p.lstrip("/")))]
        if strays:
            raise SystemExit("profile: the guest asked for %s, which its root lacks"
                             % ", ".join(sorted(set(strays))))
        objects = objects_of(program, log, root, [r for r in (libc, sysroot, "/") if r])
        result = Profile(log, objects)
        result.clock = timing
        return result


def write_views(result, program, folder):
    """Writes the profile's files into folder; the terminal's summary,
    which names them."""
    paths = [os.path.join(folder, name) for name in
             ("profile.csv", "callgrind.out", "stacks.folded", "flame.svg", "flame.png")]
    views.write_csv(paths[0], result.rows())
    views.write_callgrind(paths[1], result, program)
    views.write_folded(paths[2], result)
    views.write_flame(paths[3], result, "%s: instructions by call stack"
                      % os.path.basename(program))
    png(paths[3], paths[4])
    return summary.summary(result, program, [os.path.relpath(p) for p in paths])


def png(svg, path):
    """The SVG drawn as a PNG, written whole."""
    rsvg = proc.require("rsvg-convert", "PNG")
    picture = subprocess.run([rsvg, "--", svg], capture_output=True, check=True).stdout
    proc.write_whole(path, lambda f: f.write(picture), "wb")


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--csv", help="write the rows as CSV to this file")
    parser.add_argument("--callgrind", help="write the profile in the callgrind format")
    parser.add_argument("--flame", help="write a flame graph as SVG to this file")
    parser.add_argument("--stdout", default=os.devnull,
                        help="where the program's standard output goes")
    parser.add_argument("--singlestep", action="store_true",
                        help="one instruction a block")
    parser.add_argument("--emu", required=True, help="the emulator's command")
    parser.add_argument("--sysroot", default="/")
    parser.add_argument("--libc", help="unpacked packages of the C library, taken first")
    args = parser.parse_args()
    result = counted(args.program, args.emu, args.sysroot, args.stdout, args.singlestep,
                     args.libc)
    if args.csv:
        views.write_csv(args.csv, result.rows())
    if args.callgrind:
        views.write_callgrind(args.callgrind, result, args.program)
    if args.flame:
        views.write_flame(args.flame, result)
    views.show_table(result.rows(), result.total)


if __name__ == "__main__":
    main()

"""make profile ON=board and ON=ssh: the program run once on the board
under callgrind, from Debian's armhf valgrind (the board's fetched part
"valgrind", checked as every part is before use), copied with the program
into the private folder the ssh place makes there and removed with it.

The tool is started directly, as the launcher would start it (told where
the launcher would be), on either userland: armel has no valgrind of its
own, and the armhf tool is a static program.  The program runs with an
empty environment, its input and output on /dev/null.  Callgrind writes
per-address costs, calls and jumps; they come back and go through the
profile's own attribution (from_costs) and views.  The objects are named
from the files the emulator's profile reads where the board's are the
same (its SHA-256 tells), else from the board's own file, fetched, and
the summary says which differ."""
import gzip
import hashlib
import os
import subprocess
import tempfile

from elftools.elf.elffile import ELFFile

from .. import proc
from ..board import parts
from . import callgrind_in, from_costs, symbols

TOOL = "callgrind-arm-linux"
# What the tool reads from VALGRIND_LIB: its preloaded library, the
# default suppressions.
LIB_FILES = (TOOL, "vgpreload_core-arm-linux.so", "default.supp")
# Kilobytes of memory callgrind takes to run undula or ordino, with room
# to spare, and of the folder for its file.
MEMORY_KB = 48 * 1024
OUTPUT_KB = 4 * 1024
OPTIONS = ["-q", "--dump-instr=yes", "--collect-jumps=yes", "--skip-plt=no",
           "--compress-pos=no", "--compress-strings=no"]

# The folder's free kilobytes by its file system's own count (a tmpfs has
# no mount point df finds from a folder in it; a ramfs counts no blocks,
# its room is the memory's), and the free memory.
ROOM = r'''
echo "disk $(stat -f -c '%a %S %b' "$1" 2>/dev/null |
	awk '$3 > 0 { print int($1 * $2 / 1024) }')"
echo "memory $(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)"
'''
RUN = r'''
d=$1
prog=$2
shift 2
cd "$d" || exit 1
env -i VALGRIND_LAUNCHER="$d/valgrind" VALGRIND_LIB="$d" "$d/callgrind-arm-linux" \
	--callgrind-out-file="$d/callgrind.raw" "$@" "./$prog" \
	< /dev/null > /dev/null 2> "$d/valgrind.log"
echo "status $?"
[ -s "$d/callgrind.raw" ] && echo written
tail -n 3 "$d/valgrind.log"
'''
UNPACK = 'gunzip -c > "$1" && chmod 700 "$1"'
HASHES = 'for f; do sha256sum "$f" 2>/dev/null || echo "- $f"; done'


def fail(where, message):
    raise SystemExit("%s: %s" % (where, message))


def room_fault(said, files_kb):
    """Why the board has no room for callgrind, or None."""
    found = dict((line.split() + [""])[:2] for line in said)
    disk, memory = found.get("disk", ""), found.get("memory", "")
    # A folder in memory that counts no blocks takes the memory's room.
    need = MEMORY_KB + (0 if disk.isdigit() else files_kb + OUTPUT_KB)
    if disk.isdigit() and int(disk) < files_kb + OUTPUT_KB:
        return "its folder has %d MB free, callgrind and its file need about %d MB" % (
            int(disk) // 1024, (files_kb + OUTPUT_KB) // 1024 + 1)
    if memory.isdigit() and int(memory) < need:
        return "it has %d MB of memory free, callgrind needs about %d MB" % (
            int(memory) // 1024, need // 1024)
    return None


def run_there(board, where, program, valgrind):
    """The lines of callgrind's file of one run of the program there."""
    lib = os.path.join(valgrind, "lib")
    local = [os.path.join(lib, name) for name in LIB_FILES]
    parts.verify(*local, who="profile")
    files_kb = sum(os.path.getsize(p) for p in local + [program]) // 1024
    why = room_fault(board.call("reading its room", ROOM, board.folder), files_kb)
    if why:
        fail(where, "no room for callgrind there: " + why)
    packed = bool(board.call("looking for gunzip", "command -v gunzip || true"))
    for path in local:
        copy(board, path, packed)
    name = os.path.basename(program)
    board.copy(program, name)
    said = board.call("running callgrind", RUN, board.folder, name, *OPTIONS)
    status = next((int(line.split()[1]) for line in said if line.startswith("status ")), -1)
    if "written" not in said:
        told = [line for line in said[2:] if line.strip()]
        fail(where, "callgrind does not run there (status %d)%s" % (
            status, ": " + told[-1].strip() if told else ""))
    if status != 0:
        fail(where, "%s exited with status %d under callgrind" % (name, status))
    return board.call("reading callgrind's file", 'cat "$1"', board.folder + "/callgrind.raw")


def copy(board, local, packed):
    """A file into the board's folder, gzipped on the way where the board
    has gunzip: the tool is 2.3 MB, and the emulated board's network slow."""
    name = os.path.basename(local)
    if not packed:
        board.copy(local, name)
        return
    with tempfile.TemporaryFile() as f, open(local, "rb") as raw:
        f.write(gzip.compress(raw.read(), 9))
        f.seek(0)
        board.call("copying " + name, UNPACK, board.folder + "/" + name, stdin=f)


def library_files(root):
    """Basename -> path of the shared objects below a root."""
    found = {}
    for top, _, names in os.walk(root):
        for name in sorted(names):
            found.setdefault(name, os.path.join(top, name))
    return found


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fetched(board, path, folder):
    """The board's own copy of a file, into folder."""
    local = os.path.join(folder, "%d-%s" % (len(os.listdir(folder)), os.path.basename(path)))
    with open(local, "wb") as out:
        done = subprocess.run(board.command('cat "$1"', path), stdin=subprocess.DEVNULL,
                              stdout=out)
    if done.returncode != 0:
        return None
    return local


def objects_for(board, run, program, board_program, libc, valgrind, folder):
    """Object path there -> Object, and the lines that name the objects
    whose file there differs from the profile's."""
    paths = {p for p, _ in run.costs} | {c for _, _, c, _ in run.calls}
    # Objects by their absolute paths there: nothing else reaches a command.
    paths = sorted(p for p in paths if p.startswith("/"))
    ours = library_files(libc) if libc else {}
    ours.update(library_files(os.path.join(valgrind, "lib")))
    theirs = {}
    for line in board.call("reading the libraries' hashes", HASHES,
                           *[p for p in paths if p != board_program]):
        digest, _, path = line.partition("  ")
        theirs[path] = digest
    found, differ = {board_program: symbols.Object(os.path.basename(program), program)}, []
    for path in paths:
        if path == board_program:
            continue
        name = os.path.basename(path)
        local = ours.get(name)
        if local is None or theirs.get(path) != sha256(local):
            local = fetched(board, path, folder) if theirs.get(path, "-") != "-" else None
            differ.append(name)
        if local and symbols.is_elf(local):
            found[path] = symbols.Object(name, local, [libc] if libc else [])
    return found, differ


def fixed_addresses(program):
    with open(program, "rb") as f:
        return ELFFile(f)["e_type"] == "ET_EXEC"


def counted(place, ctx, program, libc, valgrind):
    """The profile of one run of program on the board there, and the
    lines that name the libraries the board has of its own."""
    where = place.name
    with proc.private("profile.", 0) as folder:
        with place.reached(ctx, [program]) as board:
            board.prepare([program])
            raw = run_there(board, where, program, valgrind)
            run = callgrind_in.read(raw)
            board_program = board.folder + "/" + os.path.basename(program)
            objects, differ = objects_for(board, run, program, board_program, libc, valgrind,
                                          folder)
        names = {(board_program, start): symbol
                 for start, symbol in from_costs.stub_names(program).items()}
        result = from_costs.CostProfile(run, objects, board_program, fixed_addresses(program),
                                        names)
    return result, differences(where, differ)


def differences(where, differ):
    """The summary's note of how the board's run differs from the
    emulator's."""
    lines = ["", "", "Counted on the board (%s) by callgrind: per-address costs, attributed as "
             "on the emulator; inclusive costs and stacks carried up the call graph." % where]
    mine = [name for name in differ if not name.startswith("vgpreload_")]
    if mine:
        lines.append("The board's %s differ from the emulator's: their functions are named "
                     "from the board's own files." % ", ".join(sorted(mine)))
    else:
        lines.append("The board's libraries are the emulator's.")
    return "\n".join(lines)

"""Exact execution profile of one run of a program on the user-mode
emulator: guest instructions and calls by function.

usage: python3 -m front.profile [--csv FILE] [--stdout FILE] [--singlestep]
                                 --emu COMMAND --sysroot SYSROOT PROGRAM

The program runs once with an empty environment, argv[0] its own name and
its standard streams on /dev/null (or --stdout), so that the figures do not
depend on the caller; a copy of it runs by a fixed relative name from a
private folder, so that the loader sees the same file name and the same
stack wherever the checkout is, and the emulator's random bytes for the
program are seeded.  The emulator logs each block of guest code it
translates (in_asm), each execution of a block (exec, with chaining off so
that none is missed) and each system call (strace); the log is read from a
FIFO as it is written, never stored.

An instruction counts for the function whose symbol's address range holds
it: of nested ranges the innermost, of aliases at one address the
run-time routine's __aeabi_ name, else the name with the fewest leading
underscores, then the shortest.  A call is one execution of a function's
first instruction.  Instructions that no symbol covers count under their
section's name, or "?" outside any section.  --singlestep makes every
block one instruction long, an independent way to the same counts.
"""
import argparse
import signal
import bisect
import csv
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from collections import Counter

from elftools.elf.elffile import ELFFile

from . import proc

TRACE = re.compile(r"Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/")
INSN = re.compile(r"0x([0-9a-f]+):")
OPENAT = re.compile(r'\d+ openat\(AT_FDCWD,"([^"]+)",.*\) = (\d+)$')
# A file's first mapping after it is opened is the loader's mapping of
# the whole file from offset 0 (the arguments shown are not all reliable:
# some ISAs pass them in memory).
MMAP = re.compile(r"\d+ mmap2?\([^,]*,\d+,[^,]*,[^,]*,(\d+),[^,]*\) = (0x[0-9a-f]+)$")


class Log:
    """What one run's log says: instructions executed at each address, the
    first address executed, and where each file was mapped."""

    def __init__(self):
        self.blocks = []        # [addresses, executions] per translated block
        self.first_pc = None
        self.files = {}         # guest path -> address of its offset 0

    def read(self, stream):
        blocks = {}
        pending = None          # addresses of a block translated, not yet run
        fds = {}
        in_block = False
        for line in stream:
            if in_block:
                if line.startswith("0x"):
                    pending.append(int(INSN.match(line).group(1), 16))
                    continue
                in_block = False
            if line.startswith("Trace "):
                block = blocks.get(line) if pending is None else None
                if block is None:
                    pc = int(TRACE.match(line).group(2), 16)
                    if not pending or pending[0] != pc:
                        raise SystemExit("profile: block at %#x ran untranslated" % pc)
                    if self.first_pc is None:
                        self.first_pc = pc
                    block = blocks[line] = [pending, 0]
                    self.blocks.append(block)
                    pending = None
                block[1] += 1
            elif line.startswith("IN:"):
                pending, in_block = [], True
            elif " openat(" in line or " mmap" in line:
                self.syscall(line, fds)

    def syscall(self, line, fds):
        match = OPENAT.match(line.strip())
        if match:
            fds[match.group(2)] = match.group(1)
            return
        match = MMAP.match(line.strip())
        if match and match.group(1) in fds:
            self.files.setdefault(fds.pop(match.group(1)), int(match.group(2), 16))

    def executions(self):
        """Executions of each address."""
        count = Counter()
        for addresses, runs in self.blocks:
            for address in addresses:
                count[address] += runs
        return count


def preference(sym):
    """Sort key of aliases: the best name first."""
    name = sym.name
    return (not name.startswith("__aeabi_"), len(name) - len(name.lstrip("_")),
            len(name), {"STB_GLOBAL": 0, "STB_WEAK": 1}.get(sym["st_info"]["bind"], 2),
            name)


class Object:
    """An ELF file, mapped at base (0 until placed): its loader, functions
    and sections."""

    def __init__(self, name, path):
        self.name = name
        self.base = 0
        with open(path, "rb") as f:
            elf = ELFFile(f)
            thumb_bit = 1 if elf["e_machine"] == "EM_ARM" else 0
            segments = list(elf.iter_segments())
            loads = [s for s in segments if s["p_type"] == "PT_LOAD"]
            self.first = min(s["p_vaddr"] for s in loads)
            self.last = max(s["p_vaddr"] + s["p_memsz"] for s in loads)
            self.interp = next((s.get_interp_name() for s in segments
                                if s["p_type"] == "PT_INTERP"), None)
            self.entry = elf["e_entry"] & ~thumb_bit
            self.sections = sorted((s["sh_addr"], s["sh_addr"] + s["sh_size"], s.name)
                                   for s in elf.iter_sections()
                                   if s["sh_flags"] & 2 and s["sh_size"])  # SHF_ALLOC
            table = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
            functions = {}
            for sym in (table.iter_symbols() if table else []):
                if sym["st_info"]["type"] not in ("STT_FUNC", "STT_GNU_IFUNC"):
                    continue
                if sym["st_shndx"] == "SHN_UNDEF" or not sym.name:
                    continue
                start = sym["st_value"] & ~thumb_bit
                functions.setdefault((start, sym["st_size"]), []).append(sym)
        starts = sorted({start for start, _ in functions})
        self.functions = []     # (start, end, name), by start, larger first
        for (start, size), syms in functions.items():
            if size == 0:
                # No size given: up to the next function or section end.
                later = starts[bisect.bisect_right(starts, start):]
                end = min(later[:1] + [e for s, e, _ in self.sections if s <= start < e]
                          or [start + 1])
            else:
                end = start + size
            self.functions.append((start, end, min(syms, key=preference).name))
        self.functions.sort(key=lambda f: (f[0], -f[1]))

    @property
    def low(self):
        return self.base + self.first

    @property
    def high(self):
        return self.base + self.last

    def section(self, offset):
        for start, end, name in self.sections:
            if start <= offset < end:
                return name
        return "?"

    def attribute(self, addresses):
        """Function (start, name) of each address of this object, or a
        section's name with start None."""
        offsets = sorted(a - self.base for a in addresses)
        found = {}
        # Later starts overwrite earlier ones: the innermost range wins.
        for start, end, name in self.functions:
            lo = bisect.bisect_left(offsets, start)
            hi = bisect.bisect_left(offsets, end)
            for offset in offsets[lo:hi]:
                found[offset] = (start, name)
        return {o + self.base: found.get(o) or (None, self.section(o)) for o in offsets}


def host_path(guest, sysroot):
    inside = os.path.join(sysroot, guest.lstrip("/"))
    return inside if os.path.exists(inside) else guest


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def objects_of(program, log, sysroot):
    """The program, its loader and the libraries the log saw mapped."""
    found = [Object(os.path.basename(program), program)]
    interp = found[0].interp
    if interp:
        loader = Object(os.path.basename(interp), host_path(interp, sysroot))
        # The first instruction run is the loader's entry point.
        loader.base = log.first_pc - loader.entry
        found.append(loader)
    for guest, address in sorted(log.files.items(), key=lambda kv: kv[1]):
        path = host_path(guest, sysroot)
        if is_elf(path):
            library = Object(os.path.basename(guest), path)
            library.base = address - (library.first & ~0xfff)
            found.append(library)
    return found


def demangle(names):
    mangled = sorted(n for n in names if n.startswith("_Z"))
    if not mangled:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(mangled) + "\n",
                         capture_output=True, text=True, check=True).stdout
    return dict(zip(mangled, out.splitlines()))


def profile(executions, objects):
    """Rows (function, object, calls, instructions), and the total."""
    by_object = {}
    for address in executions:
        owner = next((o for o in objects if o.low <= address < o.high), None)
        by_object.setdefault(owner, []).append(address)
    rows = {}
    for owner, addresses in by_object.items():
        if owner is None:
            names = {a: (None, "?") for a in addresses}
            object_name = "?"
        else:
            names = owner.attribute(addresses)
            object_name = owner.name
        for address in addresses:
            start, name = names[address]
            key = (object_name, start, name)
            row = rows.setdefault(key, [0, 0])
            row[1] += executions[address]
            if start is not None and address == owner.base + start:
                row[0] += executions[address]
    shown = demangle({name for _, _, name in rows})
    table = [(shown.get(name, name), obj, calls, insns)
             for (obj, _, name), (calls, insns) in rows.items()]
    table.sort(key=lambda r: (-r[3], r[0], r[1]))
    return table, sum(executions.values())


def run(program, emu, log_items, stdout):
    """Run the program once on the emulator, reading its log as it comes."""
    log = Log()
    name = os.path.basename(program)
    with tempfile.TemporaryDirectory(prefix="profile.") as folder:
        fifo = os.path.join(folder, "log")
        os.mkfifo(fifo, 0o600)
        here = os.path.join(folder, "run")
        os.mkdir(here)
        shutil.copy(program, os.path.join(here, name))
        argv = emu + ["-seed", "1", "-0", name, "-d", log_items, "-D", fifo, "./" + name]
        with open(os.devnull, "rb") as stdin, open(stdout, "wb") as out:
            proc = subprocess.Popen(argv, env={}, stdin=stdin, stdout=out,
                                    stderr=subprocess.PIPE, cwd=here)
            try:
                with open(fifo, errors="replace") as stream:
                    log.read(stream)
            finally:
                err = proc.communicate()[1]
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise SystemExit("profile: %s exited with status %d" % (program, proc.returncode))
    return log


def write_csv(path, table):
    """Whole before anyone reads it: profiles side by side write their own."""
    def rows(f):
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["function", "object", "calls", "instructions"])
        out.writerows(table)
    proc.write_whole(path, rows)


def show(table, total):
    width = max(len(r[0]) for r in table)
    owidth = max(len(r[1]) for r in table)
    print("%-*s %-*s %10s %14s" % (width, "function", owidth, "object", "calls",
                                   "instructions"))
    for function, obj, calls, insns in table:
        print("%-*s %-*s %10d %14d" % (width, function, owidth, obj, calls, insns))
    print("%-*s %-*s %10s %14d" % (width, "total", owidth, "", "", total))


def counted(program, emu_command, sysroot, stdout=os.devnull, singlestep=False):
    """The table of one run and its total."""
    emu = shlex.split(emu_command)
    if not emu:
        raise SystemExit("profile: needs an emulator; this variant runs natively")
    proc.require(emu[0], "QEMU")
    if singlestep:
        emu.append("-singlestep")
    log = run(program, emu, "in_asm,exec,nochain,strace", stdout)
    objects = objects_of(program, log, sysroot)
    return profile(log.executions(), objects)


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--csv", help="write the rows as CSV to this file")
    parser.add_argument("--stdout", default=os.devnull,
                        help="where the program's standard output goes")
    parser.add_argument("--singlestep", action="store_true",
                        help="one instruction a block")
    parser.add_argument("--emu", required=True, help="the emulator's command")
    parser.add_argument("--sysroot", default="/")
    args = parser.parse_args()
    table, total = counted(args.program, args.emu, args.sysroot, args.stdout, args.singlestep)
    if args.csv:
        write_csv(args.csv, table)
    show(table, total)


if __name__ == "__main__":
    main()

"""Exact execution profile of one run of a program on the user-mode
emulator: guest instructions by function, source line and call stack.

usage: python3 -m front.profile [--csv FILE] [--callgrind FILE] [--flame FILE.svg]
                                 [--stdout FILE] [--singlestep]
                                 --emu COMMAND --sysroot SYSROOT PROGRAM

The program runs once with an empty environment, argv[0] its own name and
its standard streams on /dev/null (or --stdout), so that the figures do not
depend on the caller; a copy of it runs by a fixed relative name from a
private folder, so that the loader sees the same file name and the same
stack wherever the checkout is, and the emulator's random bytes for the
program are seeded.  The guest's root is a private tree of the loader and
the libraries the program needs, taken from the sysroot, with a loader
cache naming them: the emulator looks a path up on the host when its root
lacks it, and this tree answers every path the loader asks for, so no
file of the host is read.  The emulator logs each block of guest code it
translates (in_asm), each execution of a block (exec, with chaining off so
that none is missed) and each system call (strace); the log is read from a
FIFO as it is written, never stored.

Functions are the ELF symbols of each object (the libraries' own from a
debug file found by build ID, when there is one), on ARM the starts the
unwind index lists, and the addresses the run called in code that no
symbol covers; these are named by their address in the file.  A call is counted where control enters a function's first
instruction other than by falling into it, or jumps into code that no
function symbol covers; it ends where control comes back into the code of
a function below it on the call stack.  Every instruction counts for the
function called last that has not returned: code that routines share
(one entry point branching into another's body) counts for the routine
that was called, and the stubs of the procedure linkage table count as
".plt", whose jump to the function called is that function's call by the
stub's caller.  Instructions that no symbol covers count under their
section's name, or "?" outside any object.  --singlestep makes every
block one instruction long, an independent way to the same counts.
"""
import argparse
import array
import bisect
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
from collections import Counter

from elftools.elf.elffile import ELFFile

from . import guest, proc, profile_views

TRACE = re.compile(r"Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/")
INSN = re.compile(r"0x([0-9a-f]+):\s+(.*)$")
CODE = re.compile(r"((?:[0-9a-f]+ )+?) +(\S.*)$")
OPENAT = re.compile(r'\d+ openat\(AT_FDCWD,"([^"]+)",.*\) = (-?\d+)')
# A file's first mapping after it is opened is the loader's mapping of
# the whole file from offset 0 (the arguments shown are not all reliable:
# some ISAs pass them in memory).
MMAP = re.compile(r"\d+ mmap2?\([^,]*,\d+,[^,]*,[^,]*,(\d+),[^,]*\) = (0x[0-9a-f]+)$")
CALL = re.compile(r"(bl|blx|blr|jal|jalr|bal|bgezal|bltzal|brasl|bras|basr|balr|call[lq]?)"
                  r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.w|\.n)?$")
# Sections whose code is the procedure linkage table's stubs.
PLT_SECTIONS = (".plt", ".plt.sec", ".iplt")


class Log:
    """What one run's log says: the blocks translated, the order they ran
    in, and where each file was mapped."""

    def __init__(self):
        self.blocks = []        # (addresses, address after the last one, ends in a call)
        self.sequence = array.array("I")    # index of each block run, in order
        self.first_pc = None
        self.files = {}         # guest path -> address of its offset 0
        self.opened = []        # guest paths asked to open

    def call_targets(self):
        """The addresses that calls went to."""
        found = set()
        called = False
        for index in self.sequence:
            addresses, _, call = self.blocks[index]
            if called:
                found.add(addresses[0])
            called = call
        return found

    def read(self, stream):
        blocks = {}
        pending = None          # instructions of a block translated, not yet run
        fds = {}
        in_block = False
        for line in stream:
            if in_block:
                if line.startswith("0x"):
                    pending.append(line)
                    continue
                in_block = False
            if line.startswith("Trace "):
                index = blocks.get(line) if pending is None else None
                if index is None:
                    pc = int(TRACE.match(line).group(2), 16)
                    block = translated(pending)
                    if not block[0] or block[0][0] != pc:
                        raise SystemExit("profile: block at %#x ran untranslated" % pc)
                    if self.first_pc is None:
                        self.first_pc = pc
                    index = blocks[line] = len(self.blocks)
                    self.blocks.append(block)
                    pending = None
                self.sequence.append(index)
            elif line.startswith("IN:"):
                pending, in_block = [], True
            elif " openat(" in line or " mmap" in line:
                self.syscall(line, fds)

    def syscall(self, line, fds):
        match = OPENAT.match(line.strip())
        if match:
            self.opened.append(match.group(1))
            if not match.group(2).startswith("-"):
                fds[match.group(2)] = match.group(1)
            return
        match = MMAP.match(line.strip())
        if match and match.group(1) in fds:
            self.files.setdefault(fds.pop(match.group(1)), int(match.group(2), 16))


def translated(lines):
    """A block's addresses, the address after it and whether it ends in
    a call, from its listing: address, the instruction's bytes, then two
    spaces and its text."""
    addresses, texts = [], []
    end = None
    for line in lines or []:
        match = INSN.match(line)
        address = int(match.group(1), 16)
        listed = CODE.match(match.group(2))
        addresses.append(address)
        if listed:
            texts.append(listed.group(2))
            end = address + len(listed.group(1).replace(" ", "")) // 2
        else:
            # No bytes shown (MIPS): its instructions are four bytes long.
            texts.append(match.group(2).strip())
            end = address + 4
    # A call may be followed by its delay slot (MIPS).
    return addresses, end, any(is_call(text) for text in texts[-2:])


def is_call(text):
    """Whether an instruction is a call: one that keeps where to come
    back (bl, blx, jal, brasl, call, ...)."""
    words = text.replace(",", " ").split()
    if not words:
        return False
    if words[0] in ("jal", "jalr") and len(words) > 2 and words[1] in ("zero", "x0"):
        return False
    return bool(CALL.match(words[0]))


def preference(sym):
    """Sort key of aliases: the best name first."""
    name = sym.name
    return (not name.startswith("__aeabi_"), len(name) - len(name.lstrip("_")),
            len(name), {"STB_GLOBAL": 0, "STB_WEAK": 1}.get(sym["st_info"]["bind"], 2),
            name)


def build_id(elf):
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] == "NT_GNU_BUILD_ID":
                    return note["n_desc"]
    return None


def debug_file(ident, roots):
    """The detached debug file of a build ID, where debuggers look for it."""
    if not ident:
        return None
    for root in roots:
        path = os.path.join(root, "usr/lib/debug/.build-id", ident[:2], ident[2:] + ".debug")
        if os.path.exists(path):
            return path
    return None


def symbols_of(elf, thumb_bit):
    """(start, size) -> the function symbols there."""
    table = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
    functions = {}
    for sym in (table.iter_symbols() if table else []):
        if sym["st_info"]["type"] not in ("STT_FUNC", "STT_GNU_IFUNC"):
            continue
        if sym["st_shndx"] == "SHN_UNDEF" or not sym.name:
            continue
        start = sym["st_value"] & ~thumb_bit
        functions.setdefault((start, sym["st_size"]), []).append(sym)
    return functions


def unwind_starts(elf):
    """The function starts ARM's unwind index lists: each entry's first
    word is the offset of a function's start from the entry itself."""
    section = elf.get_section_by_name(".ARM.exidx")
    if section is None:
        return []
    data, base = section.data(), section["sh_addr"]
    starts = []
    for offset in range(0, len(data) - 7, 8):
        word = struct.unpack_from("<I" if elf.little_endian else ">I", data, offset)[0]
        prel31 = word & 0x7fffffff
        if prel31 & 0x40000000:
            prel31 -= 0x80000000
        starts.append((base + offset + prel31) & 0xffffffff & ~1)
    return starts


class Object:
    """An ELF file, mapped at base (0 until placed): its loader, functions
    and sections."""

    def __init__(self, name, path, debug_roots=()):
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
                                   if s["sh_flags"] & 4 and s["sh_size"])  # SHF_EXECINSTR
            functions = symbols_of(elf, thumb_bit)
            self.debug = debug_file(build_id(elf), debug_roots)
            unwound = unwind_starts(elf)
        if self.debug:
            with open(self.debug, "rb") as f:
                functions.update(symbols_of(ELFFile(f), thumb_bit))
        named = {start for start, _ in functions}
        for start in unwound:
            if start not in named and self.section(start) != "?":
                functions[start, 0] = None
        self.symbols = functions
        self.functions = self.ranges(functions)
        self.entries = {start for start, _, _ in self.functions}

    def add_starts(self, addresses):
        """Functions where the run called code that no function covers,
        named by their address in the file."""
        found = self.attribute(addresses)
        fresh = {a - self.base for a, (start, _) in found.items() if start is None}
        for offset in fresh:
            if self.section(offset) not in PLT_SECTIONS + ("?",):
                self.symbols[offset, 0] = None
        self.functions = self.ranges(self.symbols)
        self.entries = {start for start, _, _ in self.functions}

    def ranges(self, functions):
        """(start, end, name), by start, larger first."""
        starts = sorted({start for start, _ in functions})
        found = []
        for (start, size), syms in functions.items():
            if size == 0:
                # No size given: up to the next function or section end.
                later = starts[bisect.bisect_right(starts, start):]
                end = min(later[:1] + [e for s, e, _ in self.sections if s <= start < e]
                          or [start + 1])
            else:
                end = start + size
            name = min(syms, key=preference).name if syms else "0x%08x" % start
            found.append((start, end, name))
        found.sort(key=lambda f: (f[0], -f[1]))
        return found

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


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def objects_of(program, log, root, debug_roots):
    """The program, its loader and the libraries the log saw mapped."""
    found = [Object(os.path.basename(program), program)]
    interp = found[0].interp
    if interp:
        loader = Object(os.path.basename(interp), os.path.join(root, interp.lstrip("/")),
                        debug_roots)
        # The first instruction run is the loader's entry point.
        loader.base = log.first_pc - loader.entry
        found.append(loader)
    for name, address in sorted(log.files.items(), key=lambda kv: kv[1]):
        path = os.path.join(root, name.lstrip("/"))
        if is_elf(path):
            library = Object(os.path.basename(name), path, debug_roots)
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


class Function:
    """A function of the profile, or the code of a section no symbol
    covers (start None)."""

    def __init__(self, obj, start, name):
        self.obj, self.start, self.name = obj, start, name
        self.calls = 0
        self.own = 0
        self.inclusive = 0
        self.plt = start is None and name in PLT_SECTIONS

    @property
    def object_name(self):
        return self.obj.name if self.obj else "?"

    @property
    def address(self):
        return None if self.start is None else self.obj.base + self.start


class Frame:
    """A call not yet returned: what was called, when, from where (the
    calling instruction and the function), and where it returns."""
    __slots__ = ("function", "began", "site", "caller", "back", "stack")

    def __init__(self, function, began, site, caller, back, stack):
        self.function, self.began, self.site, self.caller = function, began, site, caller
        self.back = back
        self.stack = stack      # the functions from the first frame to this one


class Walk:
    """The call stack as the run goes, block by block, and what each
    frame costs."""

    def __init__(self, profile, program):
        self.profile = profile
        self.program = program
        self.stack = []
        self.now = 0                # instructions run so far
        self.on_stack = Counter()   # Function -> its frames on the stack
        self.returns = Counter()    # return address -> frames that return there
        self.main_began = self.main_ended = None
        self.mains = 0              # main's frames on the stack
        self.prev_end = self.prev_last = None
        self.prev_call = False

    def is_main(self, function):
        return function.name == "main" and function.obj is self.program

    def push(self, function, site, caller, back):
        stack = self.stack
        stack.append(Frame(function, self.now, site, caller, back,
                           (stack[-1].stack if stack else ()) + (function,)))
        function.calls += 1
        self.returns[back] += 1
        self.on_stack[function] += 1
        if caller is not None:
            self.profile.edges.setdefault((caller, site, function), [0, 0])[0] += 1
        if self.is_main(function):
            self.mains += 1
            if self.main_began is None:
                self.main_began = self.now

    def pop(self):
        frame = self.stack.pop()
        lasted = self.now - frame.began
        self.returns[frame.back] -= 1
        self.on_stack[frame.function] -= 1
        if self.on_stack[frame.function] == 0:
            frame.function.inclusive += lasted
        if frame.caller is not None:
            self.profile.edges[frame.caller, frame.site, frame.function][1] += lasted
        if self.is_main(frame.function):
            self.mains -= 1
            self.main_ended = self.now

    def enter(self, entry, within):
        """The stack as control comes to a block that it does not fall
        into."""
        top = self.stack[-1]
        if top.function.plt and within is not top.function and len(self.stack) > 1:
            # The stub's jump: a call by the stub's caller.
            self.pop()
            self.push(within, top.site, top.caller, top.back)
        elif self.prev_call and (entry is not None or within is not top.function):
            self.push(within, self.prev_last, top.function, self.prev_end)
        elif entry is not None and entry is not top.function:
            # A jump: what it enters returns where its caller would.
            self.push(entry, self.prev_last, top.function, None)
        elif within is not top.function and self.on_stack[within] and \
                (within.start is not None or within.obj is not top.function.obj):
            # Into the code of a caller that the stack has no return
            # address of (one that jumped to a callee, say); code no symbol
            # covers is a caller only from another object, as within one
            # object it may be any function.
            while self.stack[-1].function is not within:
                self.pop()

    def step(self, index, block):
        start, count, entry, within, end, last, call = block
        if not self.stack:
            self.push(within, None, None, None)
        elif self.returns[start] and not self.prev_call:
            # Back where a call on the stack returns: it and all above it
            # are done.
            while self.stack[-1].back != start:
                self.pop()
            self.pop()
        elif start != self.prev_end:
            self.enter(entry, within)
        frame = self.stack[-1]
        function = frame.function
        function.own += count
        if self.mains:
            self.profile.in_main[function] += count
        self.profile.lines[function, index] += 1
        self.profile.stacks[frame.stack] += count
        self.now += count
        self.prev_end, self.prev_last, self.prev_call = end, last, call

    def finish(self):
        while self.stack:
            self.pop()
        if self.main_ended is None:
            self.main_ended = self.now


class Profile:
    """One run, walked block by block on a call stack."""

    def __init__(self, log, objects):
        self.log = log
        self.objects = objects
        self.functions = {}     # (object name, start, name) -> Function
        # (start, count, entry Function, range Function, end, last, ends in a call)
        self.blocks = []
        self.edges = {}         # (caller, call site, callee) -> [calls, inclusive]
        self.lines = Counter()  # (Function, block index) -> executions
        self.stacks = Counter()  # tuple of Functions -> own instructions
        self.total = 0
        self.main = None        # (instructions before main, in main, after)
        self.in_main = Counter()    # Function -> own instructions while main runs
        targets = log.call_targets()
        for obj in objects:
            obj.add_starts([a for a in targets if obj.low <= a < obj.high])
        self.resolve_blocks()
        self.walk()
        shown = demangle({f.name for f in self.functions.values()})
        for f in self.functions.values():
            f.name = shown.get(f.name, f.name)

    def function(self, obj, start, name):
        key = (obj.name if obj else "?", start, name)
        if key not in self.functions:
            self.functions[key] = Function(obj, start, name)
        return self.functions[key]

    def resolve_blocks(self):
        starts = {block[0][0] for block in self.log.blocks}
        owner = {}
        for address in starts:
            owner.setdefault(next((o for o in self.objects if o.low <= address < o.high), None),
                             []).append(address)
        found = {}
        for obj, addresses in owner.items():
            names = obj.attribute(addresses) if obj else {a: (None, "?") for a in addresses}
            for address in addresses:
                start, name = names[address]
                function = self.function(obj, start, name)
                is_entry = obj is not None and address - obj.base in obj.entries
                found[address] = (function if is_entry else None, function)
        for addresses, end, call in self.log.blocks:
            entry, within = found[addresses[0]]
            self.blocks.append((addresses[0], len(addresses), entry, within, end,
                                addresses[-1], call))

    def walk(self):
        walk = Walk(self, self.objects[0])
        for index in self.log.sequence:
            walk.step(index, self.blocks[index])
        walk.finish()
        self.total = walk.now
        if walk.main_began is not None:
            after = walk.now - walk.main_ended
            self.main = (walk.main_began, walk.now - walk.main_began - after, after)

    def rows(self):
        """CSV rows (function, object, calls, instructions), largest first."""
        table = [(f.name, f.object_name, f.calls, f.own)
                 for f in self.functions.values() if f.own or f.calls]
        table.sort(key=lambda r: (-r[3], r[0], r[1]))
        return table

    def costs_by_address(self):
        """(Function, address) -> instructions."""
        found = Counter()
        for (function, index), runs in self.lines.items():
            for address in self.log.blocks[index][0]:
                found[function, address] += runs
        return found


def run(program, emu, log_items, stdout, folder, root):
    """Run the program once on the emulator, from a copy in folder, with
    the guest's root; reading its log as it comes."""
    log = Log()
    name = os.path.basename(program)
    fifo = os.path.join(folder, "log")
    os.mkfifo(fifo, 0o600)
    here = os.path.join(folder, "run")
    os.mkdir(here)
    shutil.copy(program, os.path.join(here, name))
    argv = emu + ["-L", root, "-seed", "1", "-0", name, "-d", log_items, "-D", fifo,
                  "./" + name]
    with open(os.devnull, "rb") as stdin, open(stdout, "wb") as out:
        child = subprocess.Popen(argv, env={}, stdin=stdin, stdout=out,
                                 stderr=subprocess.PIPE, cwd=here)
        try:
            with open(fifo, errors="replace") as stream:
                log.read(stream)
        finally:
            err = child.communicate()[1]
    if child.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise SystemExit("profile: %s exited with status %d" % (program, child.returncode))
    return log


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


def counted(program, emu_command, sysroot, stdout=os.devnull, singlestep=False):
    """The profile of one run."""
    emu = without_prefix(shlex.split(emu_command))
    if not emu:
        raise SystemExit("profile: needs an emulator; this variant runs natively")
    proc.require(emu[0], "QEMU")
    if singlestep:
        emu.append("-singlestep")
    folder = proc.private_folder("profile.", 0)
    try:
        root = os.path.join(folder, "root")
        guest.root(root, program, sysroot)
        log = run(program, emu, "in_asm,exec,nochain,strace", stdout, folder, root)
        strays = [p for p in log.opened if p.startswith("/") and
                  not os.path.exists(os.path.join(root, p.lstrip("/")))]
        if strays:
            raise SystemExit("profile: the guest asked for %s, which its root lacks"
                             % ", ".join(sorted(set(strays))))
        objects = objects_of(program, log, root, [sysroot, "/"])
        return Profile(log, objects)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def write_views(result, program, folder):
    """Writes the profile's files into folder; the terminal's summary,
    which names them."""
    paths = [os.path.join(folder, name)
             for name in ("profile.csv", "callgrind.out", "flame.svg", "flame.png")]
    profile_views.write_csv(paths[0], result.rows())
    profile_views.write_callgrind(paths[1], result, program)
    profile_views.write_flame(paths[2], result, "%s: instructions by call stack"
                              % os.path.basename(program))
    png(paths[2], paths[3])
    return profile_views.summary(result, program, [os.path.relpath(p) for p in paths])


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
    args = parser.parse_args()
    result = counted(args.program, args.emu, args.sysroot, args.stdout, args.singlestep)
    if args.csv:
        profile_views.write_csv(args.csv, result.rows())
    if args.callgrind:
        profile_views.write_callgrind(args.callgrind, result, args.program)
    if args.flame:
        profile_views.write_flame(args.flame, result)
    profile_views.show_table(result.rows(), result.total)


if __name__ == "__main__":
    main()

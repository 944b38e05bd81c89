"""The files of a profile: the CSV of functions, the callgrind format (for
callgrind_annotate and KCachegrind), the folded stacks and a flame graph
in SVG."""
import bisect
import csv
import os
from collections import Counter

from elftools.elf.elffile import ELFFile

from .. import proc
from . import flame

def write_csv(path, table):
    """Whole before anyone reads it: profiles side by side write their own."""
    def rows(f):
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["function", "object", "calls", "instructions", "inclusive"])
        out.writerows(table)
    proc.write_whole(path, rows)


def show_table(table, total):
    width = max(len(r[0]) for r in table)
    owidth = max(len(r[1]) for r in table)
    print("%-*s %-*s %10s %14s %14s" % (width, "function", owidth, "object", "calls",
                                        "instructions", "inclusive"))
    for function, obj, calls, insns, inclusive in table:
        print("%-*s %-*s %10d %14d %14d" % (width, function, owidth, obj, calls, insns,
                                            inclusive))
    print("%-*s %-*s %10s %14d" % (width, "total", owidth, "", "", total))


class Lines:
    """Source file and line of the program's addresses, from its debug
    information."""

    def __init__(self, path):
        self.rows = []          # (address, file, line or None past a sequence)
        with open(path, "rb") as f:
            elf = ELFFile(f)
            if not elf.has_dwarf_info():
                return
            dwarf = elf.get_dwarf_info()
            for cu in dwarf.iter_CUs():
                program = dwarf.line_program_for_CU(cu)
                if program is None:
                    continue
                names = file_names(program)
                for entry in program.get_entries():
                    state = entry.state
                    if state is None:
                        continue
                    line = None if state.end_sequence else state.line
                    self.rows.append((state.address, names.get(state.file, "???"), line))
        self.rows.sort(key=lambda r: (r[0], r[2] is not None))
        self.addresses = [r[0] for r in self.rows]

    def at(self, address):
        i = bisect.bisect_right(self.addresses, address) - 1 if self.rows else -1
        if i < 0 or self.rows[i][2] is None:
            return None
        return self.rows[i][1], self.rows[i][2]


def file_names(program):
    """The line program's file numbers -> paths."""
    header = program.header
    dirs = [d.decode() for d in header["include_directory"]]
    first = 0 if header["version"] >= 5 else 1
    names = {}
    for number, entry in enumerate(header["file_entry"], first):
        name = entry.name.decode()
        index = entry.dir_index - (0 if header["version"] >= 5 else 1)
        if 0 <= index < len(dirs) and not name.startswith("/"):
            name = os.path.join(dirs[index], name)
        names[number] = name
    return names


class Names:
    """callgrind's name compression: a name's number, and its text the
    first time only."""

    def __init__(self):
        self.numbers = {}

    def __call__(self, name):
        if name in self.numbers:
            return "(%d)" % self.numbers[name]
        self.numbers[name] = len(self.numbers) + 1
        return "(%d) %s" % (self.numbers[name], name)


# The file of code that has no source line, as callgrind names it.
NO_FILE = "???"


def position(function, address, lines):
    """(file, line) of an address in a function: source lines for the
    program's own code, line 0 of no file elsewhere."""
    if function.obj is not None and lines is not None and function.obj is lines[0]:
        found = lines[1].at(address - function.obj.base) if address is not None else None
        if found:
            return found
    return NO_FILE, 0


def in_file(function, address):
    """An address as its object's file has it, as disassemblers show it."""
    if address is None:
        return 0
    return address - function.obj.base if function.obj is not None else address


def located(name, program):
    """A source file's path from anywhere: the debug information names it
    from where it was built, which is a folder that holds the program."""
    if os.path.isabs(name) or name == NO_FILE:
        return name
    folder = os.path.dirname(os.path.abspath(program))
    while True:
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
        if folder == os.path.dirname(folder):
            return name
        folder = os.path.dirname(folder)


def callgrind_names(functions, file_of):
    """Each function's name in the callgrind file, where viewers know a
    function by its file and name: one with no source file whose name
    another object's function has too gets its object's name after it."""
    functions = list(functions)
    objects = {}
    for f in functions:
        if file_of(f) == NO_FILE:
            objects.setdefault(f.name, set()).add(f.object_name)
    return {f: "%s (%s)" % (f.name, f.object_name)
            if file_of(f) == NO_FILE and len(objects[f.name]) > 1 else f.name
            for f in functions}


def callgrind(result, program):
    """The profile in the callgrind format, as text: a cost line for each
    instruction (its address in its object's file and its source line), and
    each call with its count and inclusive cost."""
    lines = (result.objects[0], Lines(program))
    obs, files, fns = Names(), Names(), Names()
    paths = {}

    def where(function, address):
        name, line = position(function, address, lines)
        if name not in paths:
            paths[name] = located(name, program)
        return paths[name], in_file(function, address), line

    name_of = callgrind_names(result.functions.values(), lambda f: where(f, f.address)[0])
    by_function = {}
    for (function, address), count in result.costs_by_address().items():
        file, instr, line = where(function, address)
        by_function.setdefault(function, Counter())[instr, file, line] += count
    calls = {}
    for (caller, site, callee), (count, inclusive) in result.edges.items():
        calls.setdefault(caller, []).append((site, callee, count, inclusive))
    out = ["# callgrind format", "version: 1", "creator: front.profile",
           "cmd: %s" % os.path.basename(program), "positions: instr line", "events: Ir",
           "summary: %d" % result.total, ""]
    order = sorted(set(by_function) | set(calls), key=lambda f: (f.object_name, f.name))
    for function in order:
        here = by_function.get(function, Counter())
        first = min(here)[1] if here else where(function, function.address)[0]
        out.append("ob=" + obs(function.object_name))
        out.append("fl=" + files(first))
        out.append("fn=" + fns(name_of[function]))
        current = first
        for (instr, name, line), count in sorted(here.items()):
            if name != current:
                out.append("fi=" + files(name))
                current = name
            out.append("0x%x %d %d" % (instr, line, count))
        for site, callee, count, inclusive in sorted(calls.get(function, []),
                                                     key=lambda c: (c[0] or 0, c[1].name)):
            name, instr, line = where(function, site)
            if name != current:
                out.append("fi=" + files(name))
                current = name
            target = where(callee, callee.address)
            out.append("cob=" + obs(callee.object_name))
            out.append("cfi=" + files(target[0]))
            out.append("cfn=" + fns(name_of[callee]))
            out.append("calls=%d 0x%x %d" % (count, target[1], target[2]))
            out.append("0x%x %d %d" % (instr, line, inclusive))
        out.append("")
    out.append("totals: %d" % result.total)
    return "\n".join(out) + "\n"


def write_callgrind(path, result, program):
    text = callgrind(result, program)
    proc.write_whole(path, lambda f: f.write(text))


def folded(result):
    """The call stacks in the folded format that flame-graph tools read:
    one line a stack, its frames from the first called, then its own
    instructions."""
    lines = Counter()
    for stack, count in result.stacks.items():
        if count:
            lines[";".join(flame.label(f).replace(";", ":") for f in stack)] += count
    return "".join("%s %d\n" % kv for kv in sorted(lines.items()))


def write_folded(path, result):
    text = folded(result)
    proc.write_whole(path, lambda f: f.write(text))


def write_flame(path, result, title="instructions by call stack"):
    text = flame.svg(result.stacks, result.total, title)
    proc.write_whole(path, lambda f: f.write(text))

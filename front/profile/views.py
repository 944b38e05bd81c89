"""The views of a profile: the CSV of functions, the callgrind format
(for callgrind_annotate and KCachegrind), a flame graph in SVG and the
terminal's summary."""
import bisect
import csv
import html
import os
import zlib
from collections import Counter

from elftools.elf.elffile import ELFFile

from .. import proc

# Rows in each of the summary's rankings, and functions whose callers it names.
TOP = 12
HOTTEST = 5


def write_csv(path, table):
    """Whole before anyone reads it: profiles side by side write their own."""
    def rows(f):
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["function", "object", "calls", "instructions"])
        out.writerows(table)
    proc.write_whole(path, rows)


def show_table(table, total):
    width = max(len(r[0]) for r in table)
    owidth = max(len(r[1]) for r in table)
    print("%-*s %-*s %10s %14s" % (width, "function", owidth, "object", "calls",
                                   "instructions"))
    for function, obj, calls, insns in table:
        print("%-*s %-*s %10d %14d" % (width, function, owidth, obj, calls, insns))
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


def position(function, address, lines):
    """(file, line) of an address in a function: source lines for the
    program's own code, the function's object (which keeps the names of
    sections apart) and line 0 elsewhere."""
    if function.obj is not None and lines is not None and function.obj is lines[0]:
        found = lines[1].at(address - function.obj.base) if address is not None else None
        if found:
            return found
    return function.object_name, 0


def callgrind(result, program):
    """The profile in the callgrind format, as text."""
    lines = (result.objects[0], Lines(program))
    obs, files, fns = Names(), Names(), Names()
    costs = result.costs_by_address()
    by_function = {}
    for (function, address), count in costs.items():
        where = position(function, address, lines)
        by_function.setdefault(function, Counter())[where] += count
    calls = {}
    for (caller, site, callee), (count, inclusive) in result.edges.items():
        if caller is callee:
            # Inclusive costs hold their recursive calls already.
            continue
        calls.setdefault(caller, []).append((site, callee, count, inclusive))
    out = ["# callgrind format", "version: 1", "creator: front.profile",
           "cmd: %s" % os.path.basename(program), "positions: line", "events: Ir",
           "summary: %d" % result.total, ""]
    order = sorted(set(by_function) | set(calls), key=lambda f: (f.object_name, f.name))
    for function in order:
        here = by_function.get(function, Counter())
        first = min(here)[0] if here else position(function, function.address, lines)[0]
        out.append("ob=" + obs(function.object_name))
        out.append("fl=" + files(first))
        out.append("fn=" + fns(function.name))
        current = first
        for (name, line), count in sorted(here.items()):
            if name != current:
                out.append("fi=" + files(name))
                current = name
            out.append("%d %d" % (line, count))
        for site, callee, count, inclusive in sorted(calls.get(function, []),
                                                     key=lambda c: (c[0] or 0, c[1].name)):
            name, line = position(function, site, lines)
            if name != current:
                out.append("fi=" + files(name))
                current = name
            target = position(callee, callee.address, lines)
            out.append("cob=" + obs(callee.object_name))
            out.append("cfi=" + files(target[0]))
            out.append("cfn=" + fns(callee.name))
            out.append("calls=%d %d" % (count, target[1]))
            out.append("%d %d" % (line, inclusive))
        out.append("")
    out.append("totals: %d" % result.total)
    return "\n".join(out) + "\n"


def write_callgrind(path, result, program):
    text = callgrind(result, program)
    proc.write_whole(path, lambda f: f.write(text))


# The flame graph's geometry, in pixels.
WIDTH = 1200
ROW = 16
MARGIN = 10


def flame_tree(stacks):
    """{function: [instructions, children]} from each stack's own
    instructions."""
    root = {}
    for stack, count in stacks.items():
        level = root
        for function in stack:
            node = level.setdefault(function, [0, {}])
            node[0] += count
            level = node[1]
    return root


def depth_of(tree):
    return 1 + max((depth_of(child) for _, child in tree.values()), default=0)


def colour(name):
    h = zlib.crc32(name.encode())
    return "rgb(%d,%d,%d)" % (205 + h % 50, 80 + (h >> 8) % 130, 40 + (h >> 16) % 50)


def flame(result, title):
    """A flame graph of the run's call stacks as SVG text: each function
    a box as wide as its instructions with what it called, callees above
    their callers."""
    tree = flame_tree(result.stacks)
    total = result.total or 1
    height = (depth_of(tree) + 1) * ROW + 3 * MARGIN + ROW
    scale = (WIDTH - 2 * MARGIN) / total
    boxes = []

    def lay(level, x, depth):
        for function, (count, children) in sorted(level.items(),
                                                  key=lambda kv: (kv[0].name, kv[0].object_name)):
            width = count * scale
            if width >= 0.3:
                name = function.name if function.start is not None else \
                    "%s (%s)" % (function.name, function.object_name)
                boxes.append(box(name, function.object_name, count, total,
                                 x, height - MARGIN - (depth + 2) * ROW, width))
                lay(children, x, depth + 1)
            x += width

    boxes.append(box("all", "", total, total, MARGIN, height - MARGIN - ROW,
                     WIDTH - 2 * MARGIN))
    lay(tree, MARGIN, 0)
    head = ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'viewBox="0 0 %d %d" font-family="DejaVu Sans, sans-serif" font-size="11">'
            % (WIDTH, height, WIDTH, height))
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>', head,
        '<rect width="100%" height="100%" fill="#fdfdf6"/>',
        '<text x="%d" y="%d" font-size="14">%s</text>'
        % (MARGIN, MARGIN + 12, html.escape(title)),
    ] + boxes + ["</svg>", ""])


def box(name, obj, count, total, x, y, width):
    label = name if not obj else "%s (%s)" % (name, obj)
    tip = "%s: %d instructions, %.2f %%" % (label, count, 100.0 * count / total)
    chars = int((width - 4) / 6.5)
    text = ""
    if chars >= 3:
        shown = name if len(name) <= chars else name[:chars - 2] + ".."
        text = '<text x="%.1f" y="%d">%s</text>' % (x + 2, y + ROW - 4, html.escape(shown))
    return ('<g><title>%s</title><rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" '
            'stroke="#fdfdf6" stroke-width="0.5"/>%s</g>'
            % (html.escape(tip), x, y, width, ROW - 1, colour(name), text))


def write_flame(path, result, title="instructions by call stack"):
    text = flame(result, title)
    proc.write_whole(path, lambda f: f.write(text))


def share(count, total):
    return "%5.1f %%" % (100.0 * count / total) if total else "    - %"


def summary(result, program, written):
    """What the terminal shows: where the instructions went, by function
    on its own and with its callees, the callers of the hottest, and the
    files written."""
    total = result.total
    out = ["%s: %s instructions" % (os.path.basename(program), "{:,}".format(total))]
    if result.main:
        before, inside, after = result.main
        out += ["  %14s  %s  start-up, before main" % ("{:,}".format(before),
                                                      share(before, total)),
                "  %14s  %s  main and what it calls: the program's own work"
                % ("{:,}".format(inside), share(inside, total)),
                "  %14s  %s  exit, after main returns" % ("{:,}".format(after),
                                                          share(after, total))]
    functions = [f for f in result.functions.values() if f.own or f.calls]
    out += ranking("Own instructions (the function's code alone):", functions,
                   lambda f: f.own, total)
    out += ranking("Inclusive instructions (the function and all it calls):", functions,
                   lambda f: f.inclusive, total)
    if result.main:
        out += ranking("Own instructions in main and what it calls (the program's work):",
                       [f for f in functions if result.in_main[f]],
                       lambda f: result.in_main[f], total)
    out += ["", "Callers of the hottest functions:"]
    for function in sorted(functions, key=lambda f: -f.own)[:HOTTEST]:
        out.append("  %s (%s), %d calls:" % (function.name, function.object_name,
                                           function.calls))
        callers = Counter()
        for (caller, _, callee), (count, inclusive) in result.edges.items():
            if callee is function:
                callers[caller] += count
        for caller, count in callers.most_common(3):
            out.append("      %10d  from %s (%s)" % (count, caller.name, caller.object_name))
        if not callers:
            out.append("      (the first code run: nothing called it)")
    out += ["", "Wrote:"] + ["  " + path for path in written]
    return "\n".join(out)


def ranking(title, functions, cost, total):
    out = ["", title, "  %14s  %7s  %8s  function (object)" % ("instructions", "share",
                                                             "calls")]
    for f in sorted(functions, key=lambda f: (-cost(f), f.name))[:TOP]:
        out.append("  %14s  %s  %8d  %s (%s)" % ("{:,}".format(cost(f)), share(cost(f), total),
                                              f.calls, f.name, f.object_name))
    return out

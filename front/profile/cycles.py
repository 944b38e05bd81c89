"""CYCLES=cortex-a9: an estimate of each function's cycles on that core,
from LLVM's machine code analyser (llvm-mca) and its model of the core,
over the blocks of code the profile counted.

Each distinct block is one region of the analyser's input, its machine
code as the emulator's log gives it, disassembled again by LLVM's own
disassembler (llvm-mc) in the block's instruction set (ARM or Thumb): the
analyser reads what LLVM writes.  A block's estimate is the analyser's
cycles per iteration of it, steadily repeated; a function's is the sum of
its blocks' estimates times the times each ran for it.  The model knows
no caches, no branch predictor and nothing of the loop's neighbours, so
the figure ranks functions; it measures nothing.

Some instructions the analyser's model cannot schedule: a register list's
load or store (push, pop, ldm, stm, vpush, vpop, vldm, vstm) is modelled
as one single load or store a register, as many as the list holds; an IT
instruction as a no-op of its own, the conditional instructions it governs
as they are.  Whatever the disassembler or the analyser still rejects is
left out of its block, counted and named in the summary.
"""
import csv
import os
import re
import subprocess
import tempfile
from collections import Counter, defaultdict

from .. import proc

# The cores whose model the analyser has, as ARM names them.
MODELS = {"cortex-a9": "Cortex-A9"}
ITERATIONS = 100
INSN = re.compile(r"0x[0-9a-f]+:\s+((?:[0-9a-f]+ )+?) +(\S.*)$")
REGION = re.compile(r"\[\d+\] Code Region - b(\d+)")
TOTAL = re.compile(r"Total Cycles:\s+(\d+)")
ERROR = re.compile(r"^[^:\n]*:(\d+):\d+: error: (.*)$", re.M)
NOTE = re.compile(r"^note: instruction:\s+(.*)$", re.M)
# A register list's load or store, the list at its end.
CONDITIONS = "eq|ne|hs|lo|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le"
IT = re.compile(r"it([et]{0,3})\s+\w+")
CONDITION = re.compile(r"^(\w+?)(?:%s)((?:\.\w+)*)(?=\s|$)" % CONDITIONS)
# What the model lacks: barriers, hints, the coprocessor's registers, a
# system call (the kernel's time).
UNMODELLED = ("dmb", "dsb", "isb", "nop", "yield", "mrc", "mcr", "svc")
CALL = re.compile(r"(bl|blx)(%s)?(\s.*)$" % CONDITIONS)
LISTED = re.compile(r"(push|pop|vpush|vpop|ldm|stm|vldm|vstm)(?:ia|ib|da|db|fd|ed|fa|ea)?"
                    r"(%s)?(?:\.\w+)*\s+(?:(\w+)(!)?,\s*)?\{([^}]*)\}(\^)?" % CONDITIONS)


def machine_code(listing):
    """Each instruction of a block as (its bytes in memory's order, the
    emulator's text of it), and whether it is Thumb code: the log shows
    ARM's words, Thumb's halfwords."""
    found = []
    thumb = False
    for line in listing or []:
        match = INSN.match(line)
        if not match:
            return [], False
        groups = match.group(1).split()
        thumb = len(groups[0]) == 4
        found.append((b"".join(bytes.fromhex(g)[::-1] for g in groups),
                      " ".join(match.group(2).split())))
    return found, thumb


def disassembled(codes, thumb, cpu):
    """LLVM's text of each instruction, or None where its disassembler
    knows no such instruction."""
    triple = "thumbv7a" if thumb else "armv7a"
    text = "".join("[%s]\n" % " ".join("0x%02x" % b for b in code) for code in codes)
    done = subprocess.run([proc.require("llvm-mc", "LLVM_MC"), "--disassemble",
                           "-triple=" + triple, "-mcpu=" + cpu], input=text,
                          capture_output=True, text=True)
    bad = {int(n) for n in re.findall(r"<stdin>:(\d+):\d+: warning", done.stderr)}
    said = iter(line.strip() for line in done.stdout.splitlines()
                if line.startswith("\t") and not line.strip().startswith("."))
    return [None if n + 1 in bad else next(said, None) for n in range(len(codes))]


def registers(text):
    """The registers of a list: r4, r5-r7, d8-d15."""
    found = []
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            first, last = part.split("-")
            kind = first.rstrip("0123456789")
            found += ["%s%d" % (kind, n) for n in range(int(first[len(kind):]),
                                                          int(last[len(kind):]) + 1)]
        elif part:
            found.append(part)
    return found


def modelled(text):
    """The instructions the model is given for one: a register list's
    load or store as single ones, a call as a branch (the model gives a
    call a hundred cycles of latency)."""
    call = CALL.fullmatch(text)
    if call:
        cond, to = call.group(2) or "", call.group(3)
        return [("b" if call.group(1) == "bl" or to.lstrip().startswith("#") else "bx") +
                cond + to]
    match = LISTED.fullmatch(text)
    if not match:
        return [text]
    op, cond, base = match.group(1), match.group(2) or "", match.group(3) or "sp"
    loads = op in ("pop", "ldm", "vpop", "vldm")
    vector = op.startswith("v")
    found = []
    for n, reg in enumerate(registers(match.group(5))):
        width = 8 if vector and reg.startswith("d") else 4
        single = ("vldr" if loads else "vstr") if vector else ("ldr" if loads else "str")
        found.append("%s%s %s, [%s, #%d]" % (single, cond, reg, base, width * n))
    return found


def unconditional(texts):
    """A Thumb block without its IT instructions, which the model lacks,
    and the instructions they govern made unconditional."""
    found = []
    governed = 0
    for text in texts:
        it = IT.fullmatch(text)
        if it:
            governed = len(it.group(1)) + 1
            continue
        if governed:
            governed -= 1
            text = CONDITION.sub(r"\1\2", text, count=1)
        found.append(text)
    return found


def regions(blocks, thumb):
    """The analyser's input: a region per block; the (block, text) of each
    of its lines."""
    lines = ["\t.syntax unified"] + (["\t.thumb"] if thumb else [])
    where = [None] * len(lines)
    for index, texts in blocks:
        lines.append("# LLVM-MCA-BEGIN b%d" % index)
        where.append(None)
        for text in texts:
            for one in modelled(text):
                lines.append(one)
                where.append((index, text))
        lines.append("# LLVM-MCA-END")
        where.append(None)
    return lines, where


def mnemonic(text):
    return text.split()[0] if text.split() else text


class Analyser:
    """llvm-mca over the blocks of one instruction set: what it rejects is
    left out and it reads the rest again, once for each kind of fault
    (its parser names every line it refuses at once; its model, one
    instruction a time, which leaves out every instruction of that
    mnemonic)."""

    def __init__(self, thumb, cpu, rejected):
        self.thumb, self.cpu, self.rejected = thumb, cpu, rejected
        self.unsupported = set(UNMODELLED)

    def cycles(self, blocks):
        """Cycles per run of each block."""
        blocks = [(i, self.kept(i, texts)) for i, texts in blocks]
        while True:
            lines, where = regions(blocks, self.thumb)
            said = run_mca(lines, self.thumb, self.cpu)
            if said.returncode == 0:
                return cycles_of(said.stdout)
            blocks = self.without_faults(blocks, said.stderr, where)

    def kept(self, index, texts):
        kept = []
        for text in texts:
            if mnemonic(text) in self.unsupported:
                self.rejected[mnemonic(text)][index] += 1
            else:
                kept.append(text)
        return kept

    def without_faults(self, blocks, stderr, where):
        refused = {where[int(n) - 1]: why for n, why in ERROR.findall(stderr)
                   if where[int(n) - 1]}
        named = {mnemonic(t.strip()) for t in NOTE.findall(stderr)} - self.unsupported
        if not refused and not named:
            raise SystemExit("profile: llvm-mca failed: %s" % (
                stderr.strip().splitlines() or ["no reason given"])[0])
        self.unsupported |= named
        fixed = []
        for index, texts in blocks:
            mine = []
            for text in texts:
                why = refused.get((index, text))
                if why and "IT block" in why and CONDITION.match(text):
                    # Within an IT block that began in an earlier block.
                    mine.append(CONDITION.sub(r"\1\2", text, count=1))
                elif why:
                    self.rejected[text][index] += 1
                else:
                    mine.append(text)
            fixed.append((index, self.kept(index, mine)))
        return fixed


def run_mca(lines, thumb, cpu):
    with tempfile.NamedTemporaryFile("w", suffix=".s") as source:
        source.write("\n".join(lines) + "\n")
        source.flush()
        return subprocess.run([proc.require("llvm-mca", "LLVM_MCA"),
                               "-mtriple=" + ("thumbv7a" if thumb else "armv7a"),
                               "-mcpu=" + cpu, "-iterations=%d" % ITERATIONS,
                               "-all-views=0", "-summary-view", source.name],
                              capture_output=True, text=True)


def cycles_of(report):
    """Cycles per iteration of each region, by block."""
    found = {}
    for part in re.split(r"(?=\[\d+\] Code Region - )", report):
        region, total = REGION.search(part), TOTAL.search(part)
        if region and total:
            found[int(region.group(1))] = int(total.group(1)) / ITERATIONS
    return found


class Estimate:
    """Estimated cycles of each function and of the whole run, and what
    the model was not given: mnemonic or instruction -> Counter of block
    index -> how many of its instructions."""

    def __init__(self, result, cpu):
        self.cpu = cpu
        self.rejected = defaultdict(Counter)
        self.runs = Counter()
        for (function, index), count in result.lines.items():
            self.runs[index] += count
        per_block = self.blocks(result.log.code, sorted(self.runs), cpu)
        self.functions = Counter()
        for (function, index), count in result.lines.items():
            self.functions[function] += count * per_block.get(index, 0)
        self.total = sum(self.functions.values())

    def blocks(self, listings, indexes, cpu):
        by_mode = {False: [], True: []}
        for index in indexes:
            code, thumb = machine_code(listings[index])
            by_mode[thumb].append((index, code))
        found = {}
        for thumb, blocks in by_mode.items():
            if not blocks:
                continue
            texts = iter(disassembled([c for _, code in blocks for c, _ in code], thumb, cpu))
            chosen = []
            for index, code in blocks:
                mine = []
                for (_, shown), text in zip(code, texts):
                    if text is None:
                        self.rejected["%s (LLVM decodes no instruction there)" % shown][index] += 1
                    else:
                        mine.append(text)
                chosen.append((index, unconditional(mine) if thumb else mine))
            found.update(Analyser(thumb, cpu, self.rejected).cycles(chosen))
        return found

    def left_out(self):
        """(what, blocks, instructions run) of each thing left out, most
        run first."""
        rows = [(what, len(blocks), sum(n * self.runs[i] for i, n in blocks.items()))
                for what, blocks in self.rejected.items()]
        return sorted(rows, key=lambda r: (-r[2], r[0]))

    def of(self, function):
        return self.functions.get(function, 0)


def summary(estimate, result, top=12):
    """The summary's lines of the estimate, labelled as one."""
    total = estimate.total
    out = ["", "Estimated cycles on a %s (llvm-mca's model, an estimate for ranking: no caches, "
           "no branch mispredictions; docs/profile.md):" % MODELS[estimate.cpu],
           "  %14s  %14s  %5s  function (object)" % ("est. cycles", "instructions", "IPC")]
    functions = sorted((f for f in result.functions.values() if estimate.of(f)),
                       key=lambda f: -estimate.of(f))
    for function in functions[:top]:
        cycles = estimate.of(function)
        out.append("  %14s  %14s  %5.2f  %s (%s)" % (
            "{:,.0f}".format(cycles), "{:,}".format(function.own),
            function.own / cycles if cycles else 0, function.name, function.object_name))
    out.append("  %14s  %14s  %5.2f  whole run" % ("{:,.0f}".format(total),
                                                   "{:,}".format(result.total),
                                                   result.total / total if total else 0))
    left_out = estimate.left_out()
    if left_out:
        out.append("  Left out of the estimate, which its model lacks (instructions run, blocks):")
        for what, blocks, run in left_out:
            out.append("  %14s  %5d  %s" % ("{:,}".format(run), blocks, what))
    else:
        out.append("  No instruction was left out of the estimate.")
    return out


def write_table(path, estimate, result):
    """The estimate by function, labelled as one in its header."""
    rows = [(f.name, f.object_name, f.own, round(estimate.of(f)))
            for f in result.functions.values() if estimate.of(f)]
    rows.sort(key=lambda r: (-r[3], r[0], r[1]))

    def write(f):
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["function", "object", "instructions",
                      "estimated cycles (llvm-mca, %s)" % MODELS[estimate.cpu]])
        out.writerows(rows)
    proc.write_whole(path, write)


def report(result, cpu, folder):
    """Writes cycles.csv into folder; the summary's lines of the estimate."""
    estimate = Estimate(result, cpu)
    path = os.path.join(folder, "cycles.csv")
    write_table(path, estimate, result)
    return "\n".join(summary(estimate, result) + ["", "Wrote:", "  " + os.path.relpath(path)])

"""The emulator's log of a run: the blocks of guest code it translated,
the order they ran in, and where the loader mapped each file."""
import array
import re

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

class Log:
    """What one run's log says: the blocks translated, the order they ran
    in, and where each file was mapped."""

    def __init__(self):
        self.blocks = []        # (addresses, address after the last one, ends in a call)
        self.sequence = array.array("I")    # index of each block run, in order
        self.first_pc = None
        self.files = {}         # guest path -> address of its offset 0
        self.opened = []        # guest paths asked to open
        self.code = []          # each block's listing, for the cycle estimate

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
                    self.code.append(pending)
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



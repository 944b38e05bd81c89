"""The emulator's log of a run: the blocks of guest code it translated,
the order they ran in, and where the loader mapped each file."""
import array
import os
import re
import time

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

# A read that leaves the reader time to wait for more lines: an eighth of a
# larger pipe's room (runner.roomy).
SHORT_READ = 1 << 17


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

    def read(self, fd, pause=0):
        """Reads the log from a file descriptor as it comes, whatever has
        come at each read: a block run again, the most of its lines, is one
        look-up.  After a short read, a pipe's reader may pause, where the
        pipe has room for all that comes meanwhile: the emulator writes a
        line at a time, and a reader waiting on the pipe is woken for each,
        at a cost to both of more than their work."""
        reader = Reader(self)
        rest = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            if pause and len(chunk) < SHORT_READ:
                time.sleep(pause)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            reader.lines(lines)
        reader.text(rest, "")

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


class Reader:
    """The state of a log's reading between its lines: the listing of a
    block translated and not yet run, and the files opened."""

    def __init__(self, log):
        self.log = log
        self.blocks = {}        # a Trace line, as bytes, of a block run -> its index
        self.pending = None     # instructions of a block translated, not yet run
        self.in_block = False
        self.fds = {}
        self.retranslated = False   # a known line's block translated anew

    def lines(self, lines):
        """Whole lines, as bytes, less their newlines.  Where no block's
        listing is under way, a line that runs a known block again is
        only its index."""
        found = list(map(self.blocks.get, lines))
        at = 0
        while at < len(lines):
            if self.retranslated:
                # A line of the chunk now runs the new block.
                found[at:] = map(self.blocks.get, lines[at:])
                self.retranslated = False
            if self.pending is None and not self.in_block:
                stop = index_of(found, None, at)
                self.log.sequence.extend(found[at:stop])
                if stop == len(lines):
                    return
                at = stop
            self.text(lines[at], "\n")
            at += 1

    def text(self, raw, end):
        """A line as bytes, and the newline that ended it, if one did, read
        as a text file reads it: a carriage return ends a line too."""
        text = (raw.decode(errors="replace") + end).replace("\r\n", "\n").replace("\r", "\n")
        pieces = text.split("\n")
        for piece in pieces[:-1]:
            self.line(piece + "\n")
        if pieces[-1]:
            self.line(pieces[-1])

    def line(self, line):
        """One line of the log, as text."""
        log = self.log
        if self.in_block:
            if line.startswith("0x"):
                self.pending.append(line)
                return
            self.in_block = False
        if line.startswith("Trace "):
            key = line.rstrip("\n").encode()
            index = self.blocks.get(key) if self.pending is None else None
            if index is None:
                pc = int(TRACE.match(line).group(2), 16)
                block = translated(self.pending)
                if not block[0] or block[0][0] != pc:
                    raise SystemExit("profile: block at %#x ran untranslated" % pc)
                if log.first_pc is None:
                    log.first_pc = pc
                self.retranslated = self.retranslated or key in self.blocks
                index = self.blocks[key] = len(log.blocks)
                log.blocks.append(block)
                log.code.append(self.pending)
                self.pending = None
            log.sequence.append(index)
        elif line.startswith("IN:"):
            self.pending, self.in_block = [], True
        elif " openat(" in line or " mmap" in line:
            log.syscall(line, self.fds)


def index_of(items, item, start):
    """Where item is first in items from start on; their length if nowhere."""
    try:
        return items.index(item, start)
    except ValueError:
        return len(items)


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



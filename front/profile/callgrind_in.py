"""Reading the file callgrind writes on the board, as it is asked to write
it there (--dump-instr=yes --compress-pos=no --compress-strings=no): the
instructions run at each address of each object, and each call: from
which address, to which address of which object, how often.  Callgrind's
own functions are ignored: its attribution of code to functions is not
the profile's (on armel it files the program's lines under a soft-float
routine of libm), so the profile's own is made from the addresses.

Addresses are each object's own, as its file gives them (callgrind takes
the object's load offset off); code no object covers (a linkage table
callgrind does not place, the kernel's helpers) is under the object
"???", its addresses as run.

One thing of callgrind's attribution leaks into the file: each "ob=" is
the object of the function callgrind thinks runs, while each address is
the offset in the object its code is in.  Where the two part (armel), an
address under a library's "ob=" may be the program's; the program's code
with a source file (fl=, fi=, fe=) is told by it: on the board no library
has source lines, as its debug files stay here."""
from collections import Counter

UNKNOWN = "???"


class Run:
    """What one callgrind file says."""

    def __init__(self):
        self.costs = Counter()      # (object path, address) -> instructions
        self.calls = Counter()      # (object, site address, callee's object, address) -> calls
        self.jumps = Counter()      # (object, site address, object, target) -> jumps taken
        self.total = 0
        self.sourced = set()        # (object path, address) of code with a source file


def position(word):
    """An address, less the bit that marks Thumb code in a target."""
    return (int(word, 16) if word.startswith("0x") else int(word)) & ~1


def read(lines):
    """A Run from the file's lines (with --collect-jumps=yes, its jumps
    too: a jump's line names its target, the position after it the
    jump's own address)."""
    run = Run()
    ob = cob = UNKNOWN
    fl = source = UNKNOWN
    call = None     # (callee's object, its address, calls), for the next cost line
    jump = None     # (target's object, its address, jumps), for the next position
    for line in lines:
        if not line or line[0] == "#":
            continue
        key, is_spec, value = line.partition("=")
        if is_spec and key.isalpha():
            if key == "ob":
                ob = cob = value
            elif key == "fn":
                cob, source = ob, fl
            elif key == "fl":
                fl = source = value
            elif key in ("fi", "fe"):
                source = value
            elif key == "cob":
                cob = value
            elif key == "calls":
                count, target = value.split()[:2]
                call = (cob, position(target), int(count))
            elif key in ("jump", "jcnd"):
                count, target = value.split()[:2]
                # jcnd=TAKEN/EXECUTED
                jump = (ob, position(target), int(count.split("/")[0]))
            continue
        if ":" in line.split()[0]:
            if key.startswith("summary:"):
                run.total = int(line.split()[1])
            continue
        words = line.split()
        address = position(words[0])
        if source != UNKNOWN:
            run.sourced.add((ob, address))
        if jump is not None:
            run.jumps[ob, address, jump[0], jump[1]] += jump[2]
            jump = None
        elif call is not None:
            callee, target, count = call
            run.calls[ob, address, callee, target] += count
            call = None
            cob = ob
        else:
            run.costs[ob, address] += int(words[2]) if len(words) > 2 else 0
    return run

"""The stack walk: the run's blocks, one after another, on a call stack,
and what each function and call costs."""
from collections import Counter
from itertools import repeat

from .symbols import PLT_SECTIONS, demangle


# The ARM kernel's helpers for user space, at the top of the address space
# (the vectors page): the user-mode emulator runs each itself, in place of
# the kernel's code.
KUSER_HELPERS = {0xffff0fa0: "__kuser_memory_barrier", 0xffff0fc0: "__kuser_cmpxchg",
                 0xffff0fe0: "__kuser_get_tls", 0xffff0f60: "__kuser_cmpxchg64",
                 0xffff0ffc: "__kuser_helper_version"}


def outside(address):
    """The name of code outside any object: a kernel helper's, or "?"."""
    return KUSER_HELPERS.get(address, "?")


class Function:
    """A function of the profile, or the code of a section no symbol
    covers (start None), or one stub of the procedure linkage table (its
    area the table's section)."""

    def __init__(self, obj, start, name, area=None):
        self.obj, self.start, self.name = obj, start, name
        self.calls = 0
        self.own = 0
        self.inclusive = 0
        self.area = area or self   # the code it runs in
        self.plt = area is not None or (start is None and name in PLT_SECTIONS)
        self.target = None         # a stub's: the function it leads to

    @property
    def object_name(self):
        return self.obj.name if self.obj else "?"

    @property
    def address(self):
        return None if self.start is None else self.obj.base + self.start


class Frame:
    """A call not yet returned: what was called, when, from where (the
    calling instruction and the function), and where it returns."""
    __slots__ = ("function", "began", "site", "caller", "back", "stack", "debit", "lazy",
                 "binding", "loud")

    def __init__(self, function, began, site, caller, back, stack):
        self.function, self.began, self.site, self.caller = function, began, site, caller
        self.back = back
        self.stack = stack      # the functions from the first frame to this one
        # The caller's own instructions run above this frame, where the
        # caller recurses: its call's cost leaves them out.
        self.debit = 0
        self.lazy = False       # a stub that went to the resolver
        self.binding = None     # the resolver's frame: the stub it binds
        self.loud = None        # Walk.quiet's, once asked


class Everything:
    """Contains every function: the walk's loud functions when the top
    frame's may change the stack at any block."""

    def __contains__(self, function):
        return True


EVERYTHING = Everything()
# The function the walk runs on when it runs on none: no block's.
NOTHING = object()


class Walk:
    """The call stack as the run goes, block by block, and what each
    frame costs."""

    def __init__(self, profile, program):
        self.profile = profile
        self.program = program
        self.stack = []
        self.now = 0                # instructions run so far
        self.on_stack = Counter()   # Function -> its frames on the stack
        self.outer = {}             # Function -> where its first frame is on the stack
        self.block = None           # the address of the block run now
        self.returns = Counter()    # return address -> frames that return there
        self.main_began = self.main_ended = None
        self.mains = 0              # main's frames on the stack
        self.prev_end = self.prev_last = None
        self.prev_call = False

    def is_main(self, function):
        return function.name == "main" and function.obj is self.program

    def push(self, function, site, caller, back):
        if function.plt and function.area is function:
            function = self.profile.stub(function, self.block)
        stack = self.stack
        stack.append(Frame(function, self.now, site, caller, back,
                           (stack[-1].stack if stack else ()) + (function,)))
        function.calls += 1
        self.returns[back] += 1
        if not self.on_stack[function]:
            self.outer[function] = len(stack) - 1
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
            del self.outer[frame.function]
        if frame.caller is not None and self.outer.get(frame.caller) == len(self.stack) - 1:
            # Only the caller's first frame charges its calls: what a
            # recursion runs is in that first call's cost already.
            self.profile.edges[frame.caller, frame.site, frame.function][1] += \
                lasted - frame.debit
        if self.is_main(frame.function):
            self.mains -= 1
            self.main_ended = self.now

    def enter(self, entry, within):
        """The stack as control comes to a block that it does not fall
        into."""
        top = self.stack[-1]
        area = top.function.area
        if top.function.plt and within.plt:
            # A stub going on to the table's head: the resolver comes next.
            top.lazy = top.lazy or self.block in self.profile.plt_heads
        elif top.function.plt and within is not area and len(self.stack) > 1:
            # The stub's jump: a call by the stub's caller, of the function
            # or, bound lazily, of the resolver first.
            self.replace(top, within)
            if top.lazy:
                self.stack[-1].binding = top.function
            else:
                top.function.target = top.function.target or within
        elif top.binding and entry is not None and entry is not area and not self.prev_call:
            # The resolver's jump to the function it bound: the call the
            # program made, by the stub's caller.
            self.replace(top, entry)
            top.binding.target = top.binding.target or entry
        elif self.prev_call and (entry is not None or within is not area):
            self.push(within, self.prev_last, top.function, self.prev_end)
        elif entry is not None and entry is not area:
            # A jump: what it enters returns where its caller would.
            self.push(entry, self.prev_last, top.function, None)
        elif within is not area and self.on_stack[within] and \
                (within.start is not None or within.obj is not top.function.obj):
            # Into the code of a caller that the stack has no return
            # address of (one that jumped to a callee, say); code no symbol
            # covers is a caller only from another object, as within one
            # object it may be any function.
            while self.stack[-1].function is not within:
                self.pop()

    def replace(self, top, function):
        """The frame on top ends, and function is called in its place."""
        self.pop()
        self.push(function, top.site, top.caller, top.back)

    def step(self, index, block):
        start, count, entry, within, end, last, call = block
        self.block = start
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
        if self.on_stack[function] > 1:
            self.stack[self.outer[function] + 1].debit += count
        if self.mains:
            self.profile.in_main[function] += count
        self.profile.lines[function, index] += 1
        self.profile.stacks[frame.stack] += count
        self.now += count
        self.prev_end, self.prev_last, self.prev_call = end, last, call

    def quiet(self):
        """The function on top, whose frame the next blocks may run on
        without changing the stack, and the functions whose code they may
        not run (that would return to a caller); NOTHING and EVERYTHING
        where the top frame is a stub's or the resolver's, or a call was
        just made."""
        frame = self.stack[-1]
        function = frame.function
        if function.plt or frame.binding or self.prev_call:
            return NOTHING, EVERYTHING
        if frame.loud is None:
            # As enter: code of a caller on the stack, unless it is code no
            # symbol covers within the top function's object.
            frame.loud = {None} | {f for f in frame.stack
                                   if f.start is not None or f.obj is not function.obj}
        return function, frame.loud

    def ran(self, indexes):
        """Blocks run one after another that change nothing on the stack
        (run tells them): what step would count for each, at once."""
        profile = self.profile
        frame = self.stack[-1]
        function = frame.function
        count = sum(map(profile.counts.__getitem__, indexes))
        function.own += count
        if self.on_stack[function] > 1:
            self.stack[self.outer[function] + 1].debit += count
        if self.mains:
            profile.in_main[function] += count
        profile.lines.update(zip(repeat(function), indexes))
        profile.stacks[frame.stack] += count
        self.now += count
        _, _, _, _, self.prev_end, self.prev_last, self.prev_call = profile.blocks[indexes[-1]]

    def run(self, sequence):
        """Steps through the blocks run, in order: one by one those that may
        change the stack, the others in runs at once.  A block that calls
        nothing and starts where no call returns leaves the stack as it is
        on a frame of its own function (own), or, if it is no function's
        entry (inner), on any frame where it returns to no caller (quiet)."""
        blocks, own, inner = self.profile.blocks, self.profile.own, self.profile.inner
        on, loud = NOTHING, EVERYTHING
        began = 0
        for at, index in enumerate(sequence):
            if own[index] is on or inner[index] not in loud:
                continue
            if began < at:
                self.ran(sequence[began:at])
            self.step(index, blocks[index])
            on, loud = self.quiet()
            began = at + 1
        if began < len(sequence):
            self.ran(sequence[began:])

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
        # Of each block: its instructions, and the function it runs in where
        # it can leave the stack as it is (Walk.run), else None.
        self.counts, self.own, self.inner = [], [], []
        self.edges = {}         # (caller, call site, callee) -> [calls, inclusive]
        self.lines = Counter()  # (Function, block index) -> executions
        self.stacks = Counter()  # tuple of Functions -> own instructions
        self.total = 0
        self.main = None        # (instructions before main, in main, after)
        self.in_main = Counter()    # Function -> own instructions while main runs
        # Where each linkage table starts: its head, which sends a stub
        # not yet bound to the loader's resolver.
        self.plt_heads = {obj.base + start for obj in objects
                          for start, _, name in obj.sections if name in PLT_SECTIONS}
        targets = log.call_targets()
        for obj in objects:
            obj.add_starts([a for a in targets if obj.low <= a < obj.high])
        self.resolve_blocks()
        self.settling(targets)
        self.walk()
        shown = demangle({f.name for f in self.functions.values()})
        for f in self.functions.values():
            f.name = shown.get(f.name, f.name)
        for f in self.functions.values():
            if f.target is not None:
                f.name = f.target.name + "@plt"
        self.tell_apart()

    def tell_apart(self):
        """Functions of one object with one name (static ones of two
        sources) get their address in the file too."""
        named = {}
        for f in self.functions.values():
            named.setdefault((f.object_name, f.name), []).append(f)
        for group in named.values():
            if len(group) > 1:
                for f in group:
                    if f.start is not None:
                        f.name = "%s@0x%08x" % (f.name, f.start)

    def function(self, obj, start, name, area=None):
        key = (obj.name if obj else "?", start, name)
        if key not in self.functions:
            self.functions[key] = Function(obj, start, name, area)
        return self.functions[key]

    def stub(self, table, address):
        """The linkage table's stub at an address, a function of its own,
        named for the function it leads to once the walk has seen it."""
        start = address - table.obj.base
        return self.function(table.obj, start, "0x%08x@plt" % start, table)

    def resolve_blocks(self):
        starts = {block[0][0] for block in self.log.blocks}
        owner = {}
        for address in starts:
            owner.setdefault(next((o for o in self.objects if o.low <= address < o.high), None),
                             []).append(address)
        found = {}
        for obj, addresses in owner.items():
            names = obj.attribute(addresses) if obj else \
                {a: (None, outside(a)) for a in addresses}
            for address in addresses:
                start, name = names[address]
                function = self.function(obj, start, name)
                is_entry = obj is not None and address - obj.base in obj.entries
                found[address] = (function if is_entry else None, function)
        for addresses, end, call in self.log.blocks:
            entry, within = found[addresses[0]]
            self.blocks.append((addresses[0], len(addresses), entry, within, end,
                                addresses[-1], call))

    def settling(self, targets):
        """Which blocks Walk.run may count in runs: none that starts where a
        call went or where one returns (after a call, the next block always
        starts at such an address, so a call itself may end a run)."""
        stops = targets | {end for _, _, _, _, end, _, call in self.blocks if call}
        self.counts = [block[1] for block in self.blocks]
        self.own = [None] * len(self.blocks)
        self.inner = [None] * len(self.blocks)
        for index, (start, _, entry, within, _, _, _) in enumerate(self.blocks):
            if start not in stops:
                self.own[index] = within if entry in (None, within) else None
                self.inner[index] = within if entry is None else None

    def walk(self):
        walk = Walk(self, self.objects[0])
        walk.run(self.log.sequence)
        walk.finish()
        self.total = walk.now
        if walk.main_began is not None:
            after = walk.now - walk.main_ended
            self.main = (walk.main_began, walk.now - walk.main_began - after, after)

    def rows(self):
        """CSV rows (function, object, calls, instructions, inclusive),
        largest first."""
        table = [(f.name, f.object_name, f.calls, f.own, f.inclusive)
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



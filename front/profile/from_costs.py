"""A profile made from per-address costs and calls (callgrind's, from the
board) rather than from a walk of the run: the same functions, views and
files as the user-mode profile's.

Each address's instructions go to the function of the profile's own
attribution (the objects' symbols, debug files, unwind index and the
addresses called), each call to the function its target starts: the
program's own functions get their instructions and calls exactly.  A
linkage table's stub is a function of its own, named for what it leads
to, and what it calls is its caller's call.  Inclusive costs and call
stacks are not in per-address costs: they are carried up the call graph,
each call of a function costing its average, which holds exactly where a
function costs the same whoever calls it."""
from collections import Counter

from elftools.elf.elffile import ELFFile

from . import callgrind_in
from .symbols import PLT_SECTIONS, demangle
from .walk import Profile

# Calls deeper than this are not followed into the stacks.
DEPTH = 64
# ARM's linkage table: its head, then a stub of three instructions for
# each function.
PLT_HEAD, STUB = 20, 12
PAGE = 0x1000


def stub_names(path):
    """Stub start -> the symbol its relocation names, of an ARM file's
    linkage table."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        plt, rel = elf.get_section_by_name(".plt"), elf.get_section_by_name(".rel.plt")
        if elf["e_machine"] != "EM_ARM" or plt is None or rel is None:
            return {}
        symbols = elf.get_section(rel["sh_link"])
        return {plt["sh_addr"] + PLT_HEAD + STUB * n:
                symbols.get_symbol(r["r_info_sym"]).name
                for n, r in enumerate(rel.iter_relocations())}


def plt_bases(run, objects):
    """Where each library's linkage table was mapped, from the addresses
    callgrind places in no object that the library called: object path
    -> the offset to take off them."""
    found = {}
    for (path, _, callee, target), _ in run.calls.items():
        obj = objects.get(path)
        if callee != callgrind_in.UNKNOWN or obj is None:
            continue
        for low, high, name in obj.sections:
            if name in PLT_SECTIONS:
                bases = {target - o for o in range(low, high) if (target - o) % PAGE == 0}
                found[path] = found[path] & bases if path in found else bases
    return {path: min(bases) for path, bases in found.items() if len(bases) == 1}


def moved(run, objects, program_path, fixed_addresses):
    """The costs with the program's code that has a source file under the
    program, whichever object callgrind filed it under; and the code
    callgrind places in no object (a linkage table) under its object: the
    program's where it is linked at fixed addresses, a library's where
    the library's calls into it tell where it was mapped."""
    program = objects[program_path]
    bases = plt_bases(run, objects)

    def place(path, address):
        if (path, address) in run.sourced and program.section(address) != "?":
            return program_path, address
        if path != callgrind_in.UNKNOWN:
            # Outside its object's code: another's, which one unknown.
            known = objects.get(path)
            if known is not None and known.section(address) == "?":
                return callgrind_in.UNKNOWN, address
            return path, address
        if fixed_addresses and program.section(address) != "?":
            return program_path, address
        for library, base in bases.items():
            if objects[library].section(address - base) in PLT_SECTIONS:
                return library, address - base
        return path, address

    fixed = callgrind_in.Run()
    fixed.total = run.total
    for (path, address), count in run.costs.items():
        fixed.costs[place(path, address)] += count
    for (path, site, callee, target), count in run.calls.items():
        fixed.calls[place(path, site) + place(callee, target)] += count
    for (path, site, _, target), count in run.jumps.items():
        # Within one object: its target's is the site's.
        fixed.jumps[place(path, site) + place(path, target)] += count
    return fixed


def spread(edges, callers, callee, count):
    """count calls of callee, made by these (caller, site, calls), split
    as their calls are."""
    whole = sum(n for _, _, n in callers)
    for caller, site, n in callers:
        edges[caller, site, callee] = edges.get((caller, site, callee), 0) + count * n / whole


class CostProfile:
    """The profile's interface (functions, edges, stacks, total, main,
    in_main, rows, costs_by_address) over per-address costs.  objects maps
    each object's path in the costs to its Object, objects[0] the
    program's."""

    def __init__(self, run, objects, program_path, fixed_addresses=False, stub_names=None):
        self.paths = objects
        self.objects = [objects[program_path]] + [o for p, o in objects.items()
                                                 if p != program_path]
        self.functions = {}
        self.edges = {}
        self.stacks = Counter()
        self.in_main = Counter()
        self.main = None
        self.clock = None
        self.by_address = Counter()     # (Function, address) -> instructions
        # (object path, stub start) -> the symbol its relocation names
        self.stub_names = stub_names or {}
        run = moved(run, objects, program_path, fixed_addresses)
        targets = {}
        for (_, _, callee, target), _ in run.calls.items():
            targets.setdefault(callee, set()).add(target)
        for path, obj in objects.items():
            obj.add_starts(sorted(targets.get(path, ())))
        self.stubs = self.stub_starts(run)
        where = self.attribution(run)
        edges = self.count_calls(run, where)
        self.fold_shared(run, where, edges)
        self.total = sum(f.own for f in self.functions.values())
        self.name_functions()
        self.carry_up()

    rows = Profile.rows
    function = Profile.function
    tell_apart = Profile.tell_apart

    def costs_by_address(self):
        return self.by_address

    def stub_starts(self, run):
        """Each object's linkage table stubs: where calls enter its table."""
        found = {}
        for (_, _, callee, target), _ in run.calls.items():
            obj = self.paths.get(callee)
            if obj is not None and obj.section(target) in PLT_SECTIONS:
                found.setdefault(callee, set()).add(target)
        return {path: sorted(starts) for path, starts in found.items()}

    def attribution(self, run):
        """(object path, address) -> Function, for every address of the
        costs and the calls."""
        wanted = {}
        for path, address in run.costs:
            wanted.setdefault(path, set()).add(address)
        for (path, site, callee, target), _ in list(run.calls.items()) + list(run.jumps.items()):
            wanted.setdefault(path, set()).add(site)
            wanted.setdefault(callee, set()).add(target)
        where = {}
        for path, addresses in wanted.items():
            obj = self.paths.get(path)
            if obj is None:
                for address in addresses:
                    where[path, address] = self.function(None, None, "?")
                continue
            names = obj.attribute(addresses)
            for address in addresses:
                start, name = names[address]
                stub = self.stub_of(path, address, obj) if name in PLT_SECTIONS else None
                where[path, address] = stub or self.function(obj, start, name)
        return where

    def stub_of(self, path, address, obj):
        """The stub an address of a linkage table runs in: the last stub
        start at or below it (none in the table's head)."""
        starts = [s for s in self.stubs.get(path, ()) if s <= address]
        if not starts:
            return None
        table = self.function(obj, None, obj.section(address))
        return self.function(obj, starts[-1], "0x%08x@plt" % starts[-1], table)

    def count_calls(self, run, where):
        """Calls of each function: where a call, or a jump from another
        function, enters its first instruction.  The edges between
        functions (caller, site, callee) -> calls."""
        edges = Counter()
        for (path, site, callee, target), count in sorted(run.calls.items()) + \
                sorted(run.jumps.items()):
            caller, function = where[path, site], where[callee, target]
            if function.obj is not None and function.start != target or \
                    (path, site, callee, target) in run.jumps and caller is function:
                continue
            function.calls += count
            edges[caller, site, function] += count
        return edges

    def fold_shared(self, run, where, edges):
        """Each instruction counts for the function called last: code that
        a function enters other than by a call (a jump into its body, a
        fall into its first instruction) counts, for the share of its
        entries that came so, for the function that came."""
        came = {}       # Function -> Counter of the functions that came into it
        for (path, site, _, target), count in run.jumps.items():
            jumper, function = where[path, site], where[path, target]
            if jumper is not function and function.start != target:
                came.setdefault(function, Counter())[jumper] += count
        for function, jumper, count in self.falls(run, where):
            came.setdefault(function, Counter())[jumper] += count
        shares = {}

        def share(function, seen):
            """The functions its instructions count for, and how much."""
            if function in shares:
                return shares[function]
            into = came.get(function)
            if not into or function in seen:
                return {function: 1.0}
            whole = function.calls + sum(into.values())
            found = Counter({function: function.calls / whole})
            for jumper, count in into.items():
                for owner, part in share(jumper, seen | {function}).items():
                    found[owner] += part * count / whole
            shares[function] = found
            return found

        spread = Counter()
        for (path, address), count in run.costs.items():
            function = where[path, address]
            for owner, part in share(function, frozenset()).items():
                spread[owner, address] += count * part
        for (function, address), count in spread.items():
            if round(count):
                self.by_address[function, address] += round(count)
                function.own += round(count)
        self.edges = {}
        for (caller, site, callee), count in edges.items():
            for owner, part in share(caller, frozenset()).items():
                key = (owner, site, callee)
                self.edges[key] = self.edges.get(key, 0) + count * part
        self.fold_stubs()

    def falls(self, run, where):
        """(function, the function before it, times) where code ran on
        into a function's first instruction from the one before it: the
        runs of that instruction no call or jump accounts for."""
        arrived = Counter()
        for (path, _, callee, target), count in list(run.calls.items()) + \
                list(run.jumps.items()):
            arrived[callee, target] += count
        by_object = {}
        for path, address in run.costs:
            by_object.setdefault(path, []).append(address)
        for path, addresses in by_object.items():
            addresses.sort()
            for before, address in zip(addresses, addresses[1:]):
                function, previous = where[path, address], where[path, before]
                if function is previous or function.start != address or address - before > 4:
                    continue
                fell = run.costs[path, address] - arrived[path, address]
                if fell > 0:
                    yield function, previous, fell

    def fold_stubs(self):
        """A call through a linkage table's stub is its caller's call of
        the function the stub leads to; a lazily bound one goes through
        the loader's resolver, whose instructions are the caller's call of
        the resolver, and whose jump to the function is the caller's call
        of it."""
        edges = self.edges
        stubs = [f for f in self.functions.values() if f.plt and f.start is not None]
        self.lead(stubs)
        callers = {}
        for (caller, site, callee), count in edges.items():
            if callee.plt:
                callers.setdefault(callee, []).append((caller, site, count))
        resolvers = set()
        for (caller, site, callee), count in list(edges.items()):
            if not caller.plt:
                continue
            del edges[caller, site, callee]
            if not (caller.start is not None and caller.start <= site < caller.start + STUB):
                resolvers.add(callee)
            spread(edges, callers.get(caller, ()), callee, count)
        for (caller, site, callee), count in list(edges.items()):
            leading = [s for s in stubs if s.target is callee]
            if caller in resolvers and leading:
                del edges[caller, site, callee]
                spread(edges, [c for s in leading for c in callers.get(s, ())], callee, count)
        self.edges = {key: [round(count), 0] for key, count in edges.items()
                      if round(count) and not key[2].plt}

    def lead(self, stubs):
        """What each stub leads to: its own jump's callee, or the function
        of the symbol its relocation names."""
        for (caller, site, callee), _ in sorted(self.edges.items(), key=lambda kv: -kv[1]):
            if caller in stubs and caller.start <= site < caller.start + STUB:
                caller.target = caller.target or callee
        by_symbol = {}
        for f in self.functions.values():
            for size in self.sizes(f):
                for sym in f.obj.symbols.get((f.start, size)) or ():
                    # Versioned names too: name@VERSION, name@@VERSION.
                    by_symbol.setdefault(sym.name.split("@")[0], f)
        for (path, start), symbol in self.stub_names.items():
            stub = self.functions.get((self.paths[path].name, start, "0x%08x@plt" % start))
            if stub is not None and stub.target is None:
                stub.target = by_symbol.get(symbol)
                stub.symbol = symbol

    def name_functions(self):
        """Names as on the emulator: demangled, a stub for what it leads to
        (or its relocation's symbol, where that never ran)."""
        functions = list(self.functions.values())
        shown = demangle({f.name for f in functions})
        for f in functions:
            f.name = shown.get(f.name, f.name)
        stubs = [(f, f.target.name if f.target else getattr(f, "symbol", None)) for f in functions]
        for f, leads_to in stubs:
            f.name = leads_to + "@plt" if leads_to else f.name
        self.tell_apart()

    @staticmethod
    def sizes(function):
        if function.obj is None or function.start is None:
            return ()
        return [size for start, size in function.obj.symbols if start == function.start]

    def carry_up(self):
        """Inclusive costs, the edges' and the functions', and the call
        stacks, carried up the call graph from the functions' own."""
        out = {}
        for (caller, site, callee), edge in self.edges.items():
            out.setdefault(caller, []).append((site, callee, edge))
        per_call = {}

        def each(function, seen):
            if function in per_call:
                return per_call[function]
            if function in seen:
                return 0
            seen = seen | {function}
            cost = function.own
            for _, callee, edge in out.get(function, ()):
                edge[1] = round(edge[0] * each(callee, seen))
                cost += edge[1]
            per_call[function] = cost / max(function.calls, 1)
            function.inclusive = round(cost)
            return per_call[function]

        for function in self.functions.values():
            each(function, frozenset())
        called = {callee for _, _, callee in self.edges}
        for root in [f for f in self.functions.values() if f not in called and (f.own or f.calls)]:
            self.lay(root, (root,), max(root.calls, 1), out)
        self.split_at_main()

    def lay(self, function, stack, times, out):
        """The stacks below one: own instructions for times of its calls."""
        share = times / max(function.calls, 1)
        self.stacks[stack] += round(function.own * share)
        if len(stack) >= DEPTH:
            return
        for _, callee, edge in out.get(function, ()):
            if callee not in stack and edge[0] * share >= 0.5:
                self.lay(callee, stack + (callee,), edge[0] * share, out)

    def split_at_main(self):
        """The program's main: what ran in it, before it and after it
        (exit and what it calls)."""
        main = next((f for f in self.functions.values()
                     if f.name == "main" and f.obj is self.objects[0]), None)
        if main is None:
            return
        for stack, count in self.stacks.items():
            if main in stack:
                self.in_main[stack[-1]] += count
        after = sum(f.inclusive for f in self.functions.values() if f.name == "exit")
        self.main = (self.total - main.inclusive - after, main.inclusive, after)

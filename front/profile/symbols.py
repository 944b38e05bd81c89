"""The functions of each object a run maps: ELF symbols, those of a
detached debug file found by build ID, ARM's unwind index, and the
addresses the run called; C++ names demangled."""
import bisect
import os
import struct
import subprocess

from elftools.elf.elffile import ELFFile

# Sections whose code is the procedure linkage table's stubs.
PLT_SECTIONS = (".plt", ".plt.sec", ".iplt")



# Symbols' bindings, as preference ranks them.
STB_GLOBAL, STB_WEAK = 1, 2
# Functions only: not an indirect function's resolver (STT_GNU_IFUNC), as
# the profiles have always named them.
STT_FUNC = 2
SHN_UNDEF = 0


class Symbol:
    """A function symbol: its name and its binding."""
    __slots__ = ("name", "bind")

    def __init__(self, name, bind):
        self.name, self.bind = name, bind


def preference(sym):
    """Sort key of aliases: the best name first."""
    name = sym.name
    return (not name.startswith("__aeabi_"), len(name) - len(name.lstrip("_")),
            len(name), {STB_GLOBAL: 0, STB_WEAK: 1}.get(sym.bind, 2), name)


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
    if not table:
        return {}
    strings = elf.get_section(table["sh_link"]).data()
    functions = {}
    for at, value, size, info, shndx in entries(elf, table):
        if info & 0xf != STT_FUNC or shndx == SHN_UNDEF:
            continue
        end = strings.find(b"\0", at)
        name = strings[at:end if end >= 0 else len(strings)]
        if name:
            functions.setdefault((value & ~thumb_bit, size), []).append(
                Symbol(name.decode(errors="replace"), info >> 4))
    return functions


def entries(elf, table):
    """(name's offset, value, size, info, section index) of each entry of a
    symbol table, unpacked with struct: the C library's thousands of
    symbols, parsed as ELFFile's objects, took a second of each profile."""
    if elf.elfclass == 32:
        layout, order = "IIIBBH", (0, 1, 2, 3, 5)
    else:
        layout, order = "IBBHQQ", (0, 4, 5, 1, 3)
    layout = ("<" if elf.little_endian else ">") + layout
    data, step = table.data(), table["sh_entsize"]
    for offset in range(0, len(data) - step + 1, step):
        entry = struct.unpack_from(layout, data, offset)
        yield tuple(entry[i] for i in order)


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



"""The guest's root for a profile: the loader and the libraries a program
needs, as the board's image takes them (the C library's part first, then
the sysroot), in /lib, a loader cache naming them (the format
ldconfig writes) and an empty list of libraries to preload.  The user-mode
emulator looks a path up on the host when the guest's root lacks it; with
this tree the loader asks for no path the root lacks, so no host file
changes what the guest runs."""
import os
import re
import shutil
import struct

from elftools.elf.elffile import ELFFile

from ..board import image, parts


# The ELF header's flags the loader tells libraries apart by.
EF_ARM_ABI_FLOAT_HARD = 0x400
EF_RISCV_FLOAT_ABI = 0x6
EF_RISCV_FLOAT_ABI_DOUBLE = 0x4
EF_MIPS_NAN2008 = 0x400

# The loader cache's flags for a library, as its loader checks them:
# (e_machine, test of e_flags or None) -> flags.
FLAG_ELF_LIBC6 = 0x0003
FLAG_ARM_LIBHF = 0x0900
FLAG_ARM_LIBSF = 0x0b00
FLAG_AARCH64_LIB64 = 0x0a00
FLAG_S390_LIB64 = 0x0400
FLAG_X8664_LIB64 = 0x0300
FLAG_RISCV_FLOAT_ABI_DOUBLE = 0x1000
FLAG_RISCV_FLOAT_ABI_SOFT = 0x0f00
FLAG_MIPS_LIB32_NAN2008 = 0x0c00
CACHE_FLAGS = [
    (("EM_ARM", lambda f: f & EF_ARM_ABI_FLOAT_HARD), FLAG_ARM_LIBHF),
    (("EM_ARM", None), FLAG_ARM_LIBSF),
    (("EM_AARCH64", None), FLAG_AARCH64_LIB64),
    (("EM_S390", None), FLAG_S390_LIB64),
    (("EM_X86_64", None), FLAG_X8664_LIB64),
    (("EM_RISCV", lambda f: (f & EF_RISCV_FLOAT_ABI) == EF_RISCV_FLOAT_ABI_DOUBLE),
     FLAG_RISCV_FLOAT_ABI_DOUBLE),
    (("EM_RISCV", None), FLAG_RISCV_FLOAT_ABI_SOFT),
    (("EM_MIPS", lambda f: f & EF_MIPS_NAN2008), FLAG_MIPS_LIB32_NAN2008),
]


def cache_flags(path):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        machine, flags, little = elf["e_machine"], elf["e_flags"], elf.little_endian
    for (want, test), value in CACHE_FLAGS:
        if want == machine and (test is None or test(flags)):
            return value | FLAG_ELF_LIBC6, little
    return FLAG_ELF_LIBC6, little


def cache_order(name):
    """The loader's order of names: runs of digits as numbers, above letters."""
    return [(1, int(run)) if run.isdigit() else (0, ord(run))
            for run in re.findall(r"\d+|\D", name)]


def loader_cache(libraries):
    """A loader cache (the format ldconfig writes) naming each library,
    soname -> (guest path, host path); the loader searches it from the
    largest name down."""
    entries, strings = [], b""
    header = 48
    names = sorted(libraries, key=cache_order, reverse=True)
    table_end = header + 24 * len(names)
    little = True
    for name in names:
        guest, host = libraries[name]
        flags, little = cache_flags(host)
        key = table_end + len(strings)
        strings += name.encode() + b"\0"
        value = table_end + len(strings)
        strings += guest.encode() + b"\0"
        entries.append((flags, key, value))
    order = "<" if little else ">"
    data = b"glibc-ld.so.cache1.1" + struct.pack(order + "IIB3xI12x", len(names), len(strings),
                                                 2 if little else 3, 0)
    for flags, key, value in entries:
        data += struct.pack(order + "iIIIQ", flags, key, value, 0, 0)
    return data + strings


def root(folder, program, sysroot, libc=None):
    """A root for the guest in folder: the loader and the libraries the
    program needs, from the C library's part (libc) and the sysroot, in
    /lib, a cache naming them and an empty list of libraries to preload;
    so the loader asks for no path the tree lacks.  A fetched part's file
    is checked before it is copied."""
    libraries = {}
    todo, loader = [program], None
    while todo:
        interp, needed = image.loader_and_libraries(todo.pop())
        if interp and loader is None:
            loader = interp
            host = image.find_loader(sysroot, interp, libc)
            parts.verify(host, who="profile")
            copy_in(folder, interp, host)
        for name in needed:
            if name not in libraries:
                host = image.find_library(sysroot, None, name, libc)
                libraries[name] = ("/lib/" + name, host)
                todo.append(host)
    for guest, host in libraries.values():
        copy_in(folder, guest, host)
    os.makedirs(os.path.join(folder, "etc"), exist_ok=True)
    with open(os.path.join(folder, "etc/ld.so.cache"), "wb") as f:
        f.write(loader_cache(libraries))
    open(os.path.join(folder, "etc/ld.so.preload"), "wb").close()


def copy_in(folder, guest, host):
    path = os.path.join(folder, guest.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        shutil.copyfile(host, path)

"""ELF facts of the delivered files, for each variant."""
import subprocess
import sys

import pytest
from elftools.elf.elffile import ELFFile

from support.builds import ROOT
from support.elf import attributes

EF_ARM_EABIMASK = 0xFF000000
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_SOFT = 0x200
EF_ARM_ABI_FLOAT_HARD = 0x400

DELIVERABLES = [("undula", "undula.o"), ("undula", "undula"), ("ordino", "ordino")]

# Floating-point ABI of each ARM variant: the executable's flag, whether an
# FPU is named, and Tag_ABI_VFP_args (0: core registers, 1: VFP registers).
ARM_FLOAT = {
    "armel": (EF_ARM_ABI_FLOAT_SOFT, False, 0),
    "armhf": (EF_ARM_ABI_FLOAT_HARD, True, 1),
}


def elf(variant, program, name):
    return ELFFile(open(variant.path(program, name), "rb"))


@pytest.mark.parametrize("program,name", DELIVERABLES)
def test_architecture_and_abi(variant, program, name):
    f = elf(variant, program, name)
    assert f["e_type"] == ("ET_REL" if name.endswith(".o") else "ET_EXEC")
    if variant.elf_machine == ["native"]:
        native = ELFFile(open(sys.executable, "rb"))
        machine = [native["e_machine"], native.elfclass, native.little_endian]
    else:
        kind, bits, order = variant.elf_machine
        machine = [kind, int(bits), order == "little"]
    assert [f["e_machine"], f.elfclass, f.little_endian] == machine
    if variant.name not in ARM_FLOAT:
        return
    flag, fpu, vfp_args = ARM_FLOAT[variant.name]
    assert f["e_flags"] & EF_ARM_EABIMASK == EF_ARM_EABI_VER5
    if f["e_type"] == "ET_EXEC":
        assert f["e_flags"] & (EF_ARM_ABI_FLOAT_SOFT | EF_ARM_ABI_FLOAT_HARD) == flag
    attrs = attributes(f)
    assert attrs["TAG_CPU_ARCH"] == 10          # ARMv7
    assert attrs["TAG_CPU_ARCH_PROFILE"] == ord("A")
    assert (attrs.get("TAG_FP_ARCH", 0) != 0) == fpu
    assert attrs.get("TAG_ABI_VFP_ARGS", 0) == vfp_args


def global_symbols(f):
    defined, undefined = {}, set()
    for sym in f.get_section_by_name(".symtab").iter_symbols():
        if sym["st_info"]["bind"] == "STB_LOCAL":
            continue
        if sym["st_shndx"] == "SHN_UNDEF":
            undefined.add(sym.name)
        else:
            defined[sym.name] = sym
    return defined, undefined


def test_undula_object_defines_its_symbols_alone(any_build):
    # What every configuration keeps.
    defined, _ = global_symbols(elf(any_build, "undula", "undula.o"))
    assert set(defined) == {"main", "sinewave", "data1", "data2",
                            "results1", "results2", "count"}


def test_undula_object_symbols(variant):
    f = elf(variant, "undula", "undula.o")
    defined, undefined = global_symbols(f)
    library = {"printf", "sleep", "fflush", "stdout", "sin"}
    if variant.name == "armel":
        # Every floating-point operation is a run-time library call.
        library |= {"__aeabi_ui2f", "__aeabi_fdiv", "__aeabi_f2d",
                    "__aeabi_dmul", "__aeabi_d2f"}
    if variant.elf_machine[0] == "EM_MIPS":
        # Non-PIC code of the MIPS ABI reaches its globals through $gp,
        # which the linker defines.
        library.add("__gnu_local_gp")
    assert undefined == library
    for name in ("main", "sinewave"):
        assert defined[name]["st_info"]["type"] == "STT_FUNC"
    for name, size in [("data1", 4096), ("data2", 4096), ("results1", 4096),
                       ("results2", 4096), ("count", 4)]:
        sym = defined[name]
        assert sym["st_info"]["type"] == "STT_OBJECT"
        assert sym["st_size"] == size, name
        sec = f.get_section(sym["st_shndx"])
        assert sec["sh_addralign"] % 4 == 0 and sym["st_value"] % 4 == 0


@pytest.mark.parametrize("program,libs", [
    ("undula", ["libm.so.6", "libc.so.6"]),
    ("ordino", ["libc.so.6"]),
])
def test_needed_libraries_exactly(any_build, program, libs):
    dyn = elf(any_build, program, program).get_section_by_name(".dynamic")
    needed = [t.needed for t in dyn.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    assert needed == libs


@pytest.mark.parametrize("program,macro,value", [
    ("undula", "PI", "3.14159"),
    ("undula", "SIZE_DATASET", "1024"),
    ("ordino", "ARRAYSIZE", "8"),
])
def test_macros_in_debug_information(variant, program, macro, value):
    proc = subprocess.run(
        [variant.gdb, "-q", "-nx", "-batch", "-ex", "list main",
         "-ex", "info macro " + macro, str(variant.path(program))],
        capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert "#define %s %s\n" % (macro, value) in proc.stdout, proc.stdout + proc.stderr
    # Named by the source's own relative path, as a user would type it.
    source = "%s/%s.cpp" % (program, program)
    line = next(n for n, text in enumerate((ROOT / source).read_text().split("\n"), 1)
                if text.split()[:2] == ["#define", macro])
    assert "Defined at %s:%d\n" % (source, line) in proc.stdout, proc.stdout

"""ELF facts of the delivered files."""
import subprocess

import pytest
from elftools.elf.elffile import ELFFile

from conftest import GDB, ROOT, out_path

EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_EABIMASK = 0xFF000000
EF_ARM_ABI_FLOAT_SOFT = 0x200
EF_ARM_ABI_FLOAT_HARD = 0x400

DELIVERABLES = [
    ("undula", "undula.o"),
    ("undula", "undula"),
    ("ordino", "ordino"),
]


def elf(program, name):
    return ELFFile(open(out_path(program, name), "rb"))


def attributes(f):
    sec = f.get_section_by_name(".ARM.attributes")
    assert sec is not None, "no .ARM.attributes"
    found = {}
    for sub in sec.iter_subsections():
        for subsub in sub.iter_subsubsections():
            for attr in subsub.iter_attributes():
                found[attr.tag] = attr.value
    return found


@pytest.mark.parametrize("program,name", DELIVERABLES)
def test_arm_eabi5_little_endian_soft_float_armv7a(program, name):
    f = elf(program, name)
    assert f.elfclass == 32
    assert f.little_endian
    assert f["e_machine"] == "EM_ARM"
    assert f["e_flags"] & EF_ARM_EABIMASK == EF_ARM_EABI_VER5
    assert not f["e_flags"] & EF_ARM_ABI_FLOAT_HARD
    if f["e_type"] == "ET_EXEC":
        assert f["e_flags"] & EF_ARM_ABI_FLOAT_SOFT
    else:
        assert f["e_type"] == "ET_REL"
    attrs = attributes(f)
    assert attrs["TAG_CPU_ARCH"] == 10          # ARMv7
    assert attrs["TAG_CPU_ARCH_PROFILE"] == ord("A")
    # Soft float: no floating-point unit and arguments in core registers.
    assert attrs.get("TAG_FP_ARCH", 0) == 0
    assert attrs.get("TAG_ABI_VFP_ARGS", 0) == 0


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


def test_undula_object_symbols():
    f = elf("undula", "undula.o")
    defined, undefined = global_symbols(f)
    assert set(defined) == {"main", "sinewave", "data1", "data2",
                            "results1", "results2", "count"}
    assert undefined == {"printf", "sleep", "fflush", "stdout", "sin",
                         "__aeabi_ui2f", "__aeabi_fdiv", "__aeabi_f2d",
                         "__aeabi_dmul", "__aeabi_d2f"}
    for name in ("main", "sinewave"):
        assert defined[name]["st_info"]["type"] == "STT_FUNC"
    for name, size in [("data1", 4096), ("data2", 4096), ("results1", 4096),
                       ("results2", 4096), ("count", 4)]:
        sym = defined[name]
        assert sym["st_info"]["type"] == "STT_OBJECT"
        assert sym["st_size"] == size, name
        sec = f.get_section(sym["st_shndx"])
        assert sec["sh_addralign"] % 4 == 0 and sym["st_value"] % 4 == 0


def needed(program, name):
    dyn = elf(program, name).get_section_by_name(".dynamic")
    return [tag.needed for tag in dyn.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]


@pytest.mark.parametrize("program,libs", [
    ("undula", ["libm.so.6", "libc.so.6"]),
    ("ordino", ["libc.so.6"]),
])
def test_needed_libraries_exactly(program, libs):
    assert needed(program, program) == libs


@pytest.mark.parametrize("program,macro,value", [
    ("undula", "PI", "3.14159"),
    ("undula", "SIZE_DATASET", "1024"),
    ("ordino", "ARRAYSIZE", "8"),
])
def test_macros_in_debug_information(program, macro, value):
    proc = subprocess.run(
        [GDB, "-q", "-nx", "-batch", "-ex", "list main",
         "-ex", "info macro " + macro, str(out_path(program))],
        capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert "#define %s %s\n" % (macro, value) in proc.stdout, proc.stdout + proc.stderr

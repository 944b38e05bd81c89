"""The configuration decides optimisation and debug level, whatever an SDK
environment exports; the caller's flags only add to the build."""
import os
import subprocess

import pytest
from elftools.elf.elffile import ELFFile

from support.builds import copy_sources, TARGETS, get_variant
from support.elf import attributes

SOURCES = ["Makefile", "configs", "front", "undula/undula.cpp", "ordino/ordino.cpp"]

# What an SDK's environment script typically exports; CC and CXX carry a
# flag of their own that would change the ABI if it had the last word.
SDK = {
    "armel": dict(CROSS_COMPILE="arm-linux-gnueabi-",
                  CC="arm-linux-gnueabi-gcc -mfloat-abi=softfp -mfpu=neon",
                  CXX="arm-linux-gnueabi-g++ -mfloat-abi=softfp -mfpu=neon"),
    "host": dict(CC="gcc -fstack-protector-strong", CXX="g++ -fstack-protector-strong"),
}
SDK_FLAGS = dict(CXXFLAGS="-O2 -pipe -g", CFLAGS="-O2 -pipe -g",
                 LDFLAGS="-Wl,-O1 -Wl,--as-needed")


@pytest.fixture(scope="module", params=[t for t in SDK if t in TARGETS])
def sdk_build(request, tmp_path_factory):
    """Both configurations of a variant, built in a copy of the project
    inside an SDK-like environment."""
    target = request.param
    folder = tmp_path_factory.mktemp("sdk-" + target)
    copy_sources(folder, SOURCES + ["targets/%s.mk" % target])
    env = dict(os.environ, **SDK_FLAGS, **SDK[target])
    for config in ("Debug", "Release"):
        subprocess.run(["make", "-s", "--no-print-directory", "all", "TARGET=" + target,
                        "CONFIG=" + config], cwd=folder, env=env, check=True,
                       capture_output=True, timeout=300)
    return target, folder


def producers(path):
    with open(path, "rb") as f:
        dwarf = ELFFile(f).get_dwarf_info()
        return [cu.get_top_DIE().attributes["DW_AT_producer"].value.decode()
                for cu in dwarf.iter_CUs()]


def last_flag(producer, prefix):
    """The last of the producer's switches that starts with prefix: the one
    the compiler went by."""
    return [w for w in producer.split() if w.startswith(prefix)][-1]


@pytest.mark.parametrize("config,optimise,debug", [
    ("Debug", "-O0", "-g3"),
    ("Release", "-O2", "-g"),
])
@pytest.mark.parametrize("program", ["undula", "ordino"])
def test_configuration_decides_despite_the_environment(sdk_build, config, optimise,
                                                       debug, program):
    target, folder = sdk_build
    obj = folder / program / get_variant(target, config).out / (program + ".o")
    [producer] = producers(obj)
    assert last_flag(producer, "-O") == optimise, producer
    assert last_flag(producer, "-g") == debug, producer
    with open(obj, "rb") as f:
        elf = ELFFile(f)
        has_macros = elf.get_section_by_name(".debug_macro") is not None
        if target == "armel":
            # The target's own flags still decide the ABI: soft float, with
            # floating-point arguments in core registers.
            attrs = attributes(elf)
            assert attrs.get("TAG_FP_ARCH", 0) == 0
            assert attrs.get("TAG_ABI_VFP_ARGS", 0) == 0
    assert has_macros == (config == "Debug")


def test_sdk_built_programs_still_run(sdk_build):
    target, folder = sdk_build
    for config in ("Debug", "Release"):
        prog = folder / "undula" / get_variant(target, config).out / "undula"
        proc = get_variant(target).run([prog])
        assert (proc.returncode, proc.stdout, proc.stderr) == \
            (0, b"Value of PI is: 3.141590\n", b""), config

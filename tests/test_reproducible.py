"""Two clean builds of the same sources in different folders are identical."""
import shutil
import subprocess

from conftest import ROOT

SOURCES = ["Makefile", "targets/armel.mk", "places/user.mk", "undula/undula.cpp", "ordino/ordino.cpp"]
OUTPUTS = ["undula/Debug/undula.o", "undula/Debug/undula", "ordino/Debug/ordino"]


def build(folder):
    for name in SOURCES:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, folder / name)
    subprocess.run(["make", "-s", "--no-print-directory", "all", "TARGET=armel"],
                   cwd=folder, check=True, capture_output=True, timeout=300)
    return {name: (folder / name).read_bytes() for name in OUTPUTS}


def test_builds_in_two_folders_are_byte_identical(reference_build, tmp_path):
    first = build(tmp_path / "one")
    second = build(tmp_path / "elsewhere" / "two")
    for name in OUTPUTS:
        assert first[name] == second[name], name
        assert str(tmp_path).encode() not in first[name], name

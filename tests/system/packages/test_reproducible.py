"""Two clean builds of the same sources in different folders, a second or
more apart, are identical: the programs and the board's image."""
import subprocess
import time

from support.builds import ROOT, copy_sources
from support.builds import BOARD_SOURCES

OUTPUTS = ["undula/Debug/undula.o", "undula/Debug/undula", "ordino/Debug/ordino",
           "board/Debug/init", "board/Debug/initramfs.cpio"]


def build(folder, cache):
    copy_sources(folder, BOARD_SOURCES)
    subprocess.run(["make", "-s", "--no-print-directory", "all", "board-image", "TARGET=armel",
                    "BOARD_CACHE=%s" % cache],
                   cwd=folder, check=True, capture_output=True, timeout=300)
    return {name: (folder / name).read_bytes() for name in OUTPUTS}


def test_builds_in_two_folders_are_byte_identical(reference_build, tmp_path):
    # The kernel and gdbserver are fetched once, into the user's cache.
    cache = ROOT / reference_build.settings["KERNEL"].rsplit("/kernel/", 1)[0]
    first = build(tmp_path / "one", cache)
    # Every file of the second build is younger: no time of a file may
    # reach an output.
    time.sleep(1.1)
    second = build(tmp_path / "elsewhere" / "two", cache)
    for name in OUTPUTS:
        assert first[name] == second[name], name
        assert str(tmp_path).encode() not in first[name], name

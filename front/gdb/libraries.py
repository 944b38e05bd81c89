"""Where gdb finds the target's shared libraries, by place: the sysroot's
on the user-mode emulator; on the emulated board, the C library it runs
(Debian's own build, fetched as a part) before the sysroot's others; on
a board over ssh, the board's own, read through its gdbserver, whatever
the board runs."""
import glob
import os

# gdb's own name for the files of the target it is attached to.
TARGET_FILES = "target:"


def commands(facts, on):
    """gdb's commands for the place ON names, from the build's facts."""
    sysroot = facts["SYSROOT"]
    if on == "ssh":
        return ["set sysroot " + TARGET_FILES]
    libc = facts.get("BOARD_LIBC") if on == "board" else None
    if not libc or not os.path.isdir(libc):
        return ["set sysroot " + sysroot]
    folders = sorted(glob.glob(os.path.join(libc, "lib", "*-linux-*")))
    return ["set sysroot " + libc,
            "set solib-search-path " + ":".join(folders + [os.path.join(sysroot, "lib")])]

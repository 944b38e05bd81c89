"""Sourced by gdb for make debug: attach(ADDRESS) connects to the
debugger stub at ADDRESS and runs to main.  When gdb cannot reach it (a
refused or unreachable address, a board that stopped), the session ends
there with gdb's reason and status 1, scripted or interactive alike,
rather than going on with nothing to debug.

A program whose output reaches us through a pipe (over ssh) would have
its C library fill a buffer before writing any of it: at main, before
it prints, its stdout is made line-buffered, as on a terminal."""
import sys

import gdb


# setvbuf(stdout, NULL, _IOLBF, 0), with _IOLBF of the ARM Linux C
# libraries; without their debug information, gdb takes the types as cast.
LINE_BUFFERED = "(int) setvbuf(*(void **) &stdout, (char *) 0, 1, 0)"


def connect(address):
    """target remote, without the frame it stops in: the loader's, before
    main, which is none of the user's."""
    gdb.execute("set suppress-cli-notifications on")
    try:
        gdb.execute("target remote " + address)
    finally:
        gdb.execute("set suppress-cli-notifications off")


def attach(address, line_buffered=False):
    try:
        connect(address)
        gdb.execute("break main")
        gdb.execute("continue")
    except gdb.error as error:
        sys.stderr.write("debug: %s\n" % error)
        sys.stderr.flush()
        gdb.execute("quit 1")
    if line_buffered:
        try:
            gdb.parse_and_eval(LINE_BUFFERED)
        except gdb.error:
            # A C library without setvbuf or stdout: its output comes as it does.
            pass

"""Sourced by gdb for make debug: attach(ADDRESS) connects to the
debugger stub at ADDRESS and runs to main.  When gdb cannot reach it (a
refused or unreachable address, a board that stopped), the session ends
there with gdb's reason and status 1, scripted or interactive alike,
rather than going on with nothing to debug."""
import sys

import gdb


def attach(address):
    try:
        gdb.execute("target remote " + address)
        gdb.execute("break main")
        gdb.execute("continue")
    except gdb.error as error:
        sys.stderr.write("debug: %s\n" % error)
        sys.stderr.flush()
        gdb.execute("quit 1")

"""Sourced by an editor's gdb before it attaches (.vscode/launch.json):
load(PROGRAM, ON) builds and loads the program of the build that TARGET
and CONFIG name in gdb's environment (the reference build's Debug
configuration by default), with the paths make has for it and where the
place ON names has its libraries, as make debug does."""
import os
import subprocess
import sys

import gdb

# gdb sources this file by its path: the front end it belongs to is found
# beside it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from front.context import facts as read_facts  # noqa: E402
from front.gdb import libraries  # noqa: E402
from front.variants import PROGRAMS  # noqa: E402


def load(program, on="user"):
    if program not in PROGRAMS:
        raise gdb.GdbError("load: no program %r: use one of %s" % (program, " ".join(PROGRAMS)))
    # make reads TARGET and CONFIG from the environment, and checks them;
    # it builds them first, for the variant the session asked for once.
    done = subprocess.run(["make", "-s", "--no-print-directory", "all", "vars"], cwd=ROOT,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise gdb.GdbError(done.stderr.strip() or "make failed")
    facts = read_facts(done.stdout)
    if facts["SYSROOT"]:
        for command in libraries.commands(facts, on):
            gdb.execute(command)
    gdb.execute("file " + os.path.join(ROOT, program, facts["OUT"], program))

"""The front end: every command of the project (front/commands/, which
make help lists), reached as `make COMMAND` or `/usr/bin/python3 -m front
COMMAND`.  It reads and checks the settings, has make build the files a
command needs, and runs it at the place ON names."""
import os
import re

# The checkout: the package lives at its top.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Private folders' paths go into gdb's commands, ssh's configuration and
# the emulator's options, which split at a line break and expand a $ (ssh
# reads ${HOME} in a path): a TMPDIR holding either, a quote or a
# backslash is left for /tmp.  (tempfile takes the first of these that
# names a folder it can write, or /tmp.)
UNPARSED = re.compile(r'[\x00-\x1f\x7f$"\\]')
if any(UNPARSED.search(os.environ.get(name, "")) for name in ("TMPDIR", "TEMP", "TMP")):
    import tempfile
    if UNPARSED.search(tempfile.gettempdir()):
        tempfile.tempdir = "/tmp"

"""The served board's keys folder (BOARD_KEYS), and its files read safely.

A folder made here is made 0700.  One that is there already is used as it
is, never re-moded: only when this user owns it, nobody else can write it
and it holds nothing but the board's keys.  Each key file is opened
without following a symlink and refused when another user owns it or can
write it: whoever could swap a key could log in to the board or stand in
for it.

usage: python3 -m front.board.keys FOLDER    (makes or checks it, as board/keys needs)
"""
import errno
import os
import re
import stat
import sys

from .. import ROOT

# What board/keys leaves there: the keys, its lock, and a set being made.
NAMES = {"host", "host.pub", "host.dropbear", "client", "client.pub", ".lock"}
BEING_MADE = re.compile(r"new\.[A-Za-z0-9]{6}")


def resolved(path):
    """The path with every symlink and //, . and .. resolved, as far as it
    exists."""
    return os.path.realpath(path)


def inside_checkout(path):
    real, root = resolved(path), resolved(ROOT)
    return real == root or real.startswith(root.rstrip("/") + "/")


def foreign(st):
    """Why another user could change what this stat describes, or None."""
    if st.st_uid != os.geteuid():
        return "it belongs to another user (uid %d)" % st.st_uid
    if st.st_mode & 0o022:
        return "others can write it (mode %o)" % stat.S_IMODE(st.st_mode)
    return None


def folder_fault(path):
    """Why an existing folder cannot hold the keys, or None (also when it
    is not there: it is made)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        return "it cannot be read (%s)" % e.strerror
    if not stat.S_ISDIR(st.st_mode):
        return "it is not a folder"
    why = foreign(st)
    if why:
        return why
    try:
        others = sorted(n for n in os.listdir(path)
                        if n not in NAMES and not BEING_MADE.fullmatch(n))
    except OSError as e:
        return "it cannot be read (%s)" % e.strerror
    if others:
        return "it holds more than the board's keys (%s)" % ", ".join(others[:3])
    return None


TAKES = "use a folder of your own that holds the board's keys alone, or one that is not there yet"


def refused(path, why):
    return "BOARD_KEYS '%s': %s: %s" % (path, why, TAKES)


def checked(path):
    """The resolved path of a keys folder that is there and fit for use."""
    path = resolved(path)
    why = folder_fault(path) or (None if os.path.isdir(path) else "it is not there")
    if why:
        raise SystemExit(refused(path, why))
    return path


def prepare(path):
    """Makes the folder 0700 when it is not there; else checks it.  One
    line and status 1 when it cannot be used."""
    path = resolved(path)
    # The default's too (under XDG_CACHE_HOME): keys in the checkout would
    # go wherever its files go.
    why = "it is inside the checkout" if inside_checkout(path) else folder_fault(path)
    if why:
        raise SystemExit(refused(path, why))
    if not os.path.isdir(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            os.mkdir(path, 0o700)
            os.chmod(path, 0o700)     # whatever the umask
        except FileExistsError:
            # Another make made it meanwhile: check it as any other.
            why = folder_fault(path)
            if why:
                raise SystemExit(refused(path, why))
    for name in os.listdir(path):
        if name in NAMES:
            read(path, name, check_only=True)


def read(folder, name, check_only=False):
    """A key file's bytes, read without following a symlink; refused in
    one line when it is not a file of this user's that only they write."""
    where = os.path.join(folder, name)
    try:
        fd = os.open(where, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise SystemExit(refused(folder, "%s is a symlink" % name))
        raise SystemExit(refused(folder, "%s cannot be read (%s)" % (name, e.strerror)))
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        why = "it is not a file" if not stat.S_ISREG(st.st_mode) else foreign(st)
        if why:
            raise SystemExit(refused(folder, "%s: %s" % (name, why)))
        return b"" if check_only else f.read()


def main(argv):
    if len(argv) != 1:
        raise SystemExit(__doc__.split("\n\n")[1])
    prepare(argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

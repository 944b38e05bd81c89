"""The board's fetched parts: each a folder of the cache (kernel,
gdbserver-ARCH, userland-ARCH, lava, lab; kernel-image, which
front/board/unpacked.py makes from kernel) that keeps, in SHA256SUMS.json, the
SHA-256 of every file it holds (and the target of every link), taken as
board/fetch unpacked them from packages that apt had checked against the
archive's signed index (their own SHA-256, as that index gives it, is kept
in packages.sha256, one of the part's files).  A part is checked against
its record before each use, and refused when another user owns or can
write it or a folder above it (whoever could would re-seal it): a file changed, truncated, missing or added is
named, and the part is fetched again (before make builds from it) or
refused (at the moment of use), never run or booted.  What a check found
whole is noted beside the part (.NAME.checked): a file whose status is as
noted (size, times, inode) is not read again.

usage: python3 -m front.board.parts seal FOLDER    record a part just unpacked
       python3 -m front.board.parts own CACHE      one line and status 1 for a
                                                   cache another user could change
       python3 -m front.board.parts check PATH...  one line and status 1 for the
                                                   first part that is not whole
"""
import contextlib
import os
import re
import stat
import sys

from .. import owned

MANIFEST = "SHA256SUMS.json"
# The parts of a cache, by their folders' names.
PART = re.compile(r"kernel|kernel-image|lava|lab|valgrind|(gdbserver|userland|libc)-[a-z0-9]+")
# make's goals that build from the cache.
GOALS = {"board-image", "board-keys", "board-gdbserver", "board-libc", "board-valgrind",
         "job-files", "lava-files", "test-files"}


# A write moves a file's change time, which nobody can set back, but only
# by the clock's grain: a file changed less than this many seconds before
# a check is read whatever its note says, and is not noted.
SETTLED = 2


def sha256(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def status(st):
    return [st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino, st.st_dev]


def settled():
    """Change times before this have settled."""
    import time
    return time.time_ns() - SETTLED * 10 ** 9


def digest(path, st, note, since):
    """The file's SHA-256; its note's (status..., digest), when its status
    is the noted one and it had settled (changed before since)."""
    if isinstance(note, list) and note[:-1] == status(st) and st.st_ctime_ns < since:
        return note[-1]
    return sha256(path)


def contents(folder, notes=None, seen=None):
    """Every file and link of a part but its record: relative path ->
    ("sha256", digest) or ("link", target), a file's digest its note's
    (notes: relative path -> [status..., digest]) where that holds; seen,
    when given, gets each settled file's status and digest, to be noted
    once the part is found whole."""
    since = settled()
    found = {}
    folder = os.path.normpath(folder)
    for top, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            rel = path[len(folder) + 1:]
            if rel == MANIFEST:
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path))
                continue
            found[rel] = ("sha256", digest(path, st, (notes or {}).get(rel), since))
            if seen is not None and st.st_ctime_ns < since:
                seen[rel] = status(st) + [found[rel][1]]
    return found


def file_sha256(path):
    """A file's SHA-256, its part's note's where that holds."""
    folder = part_of(path)
    if folder is None:
        return sha256(path)
    rel = os.path.relpath(os.path.abspath(path), folder)
    return digest(path, os.lstat(path), read_notes(folder).get(rel), settled())


def notes_path(folder):
    folder = os.path.abspath(folder)
    return os.path.join(os.path.dirname(folder), "." + os.path.basename(folder) + ".checked")


def read_notes(folder):
    """The notes of the part's last whole check: a plain file of the
    user's own (never through a link, nor a pipe that would hold the
    read), else none."""
    import json
    try:
        fd = os.open(notes_path(folder), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return {}
    with os.fdopen(fd) as f:
        try:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
                return {}
            notes = json.load(f)
        except (OSError, ValueError):
            return {}
    return notes if isinstance(notes, dict) else {}


def write_notes(folder, notes):
    """Best effort: a folder the user cannot write above the part only
    costs the next check its reads."""
    import json
    import tempfile
    path = notes_path(folder)
    try:
        fd, tmp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(path))
    except OSError:
        return
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(notes, f)
        os.replace(tmp, path)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def seal(folder):
    import json
    lines = ["%s: %s" % (json.dumps(rel), json.dumps(list(v)))
             for rel, v in sorted(contents(folder).items())]
    tmp = os.path.join(folder, MANIFEST + ".tmp")
    with open(tmp, "w") as f:
        f.write("{\n%s\n}\n" % ",\n".join(lines))
    os.replace(tmp, os.path.join(folder, MANIFEST))


def recorded(folder):
    import json
    try:
        with open(os.path.join(folder, MANIFEST)) as f:
            return {rel: tuple(v) for rel, v in json.load(f).items()}
    except (OSError, ValueError, TypeError, AttributeError):
        return None


def fault(folder):
    """What is wrong with a part, naming the file; None when it is whole."""
    why = owned.tree_fault(folder)
    if why:
        return "%s is not yours alone: %s" % (folder, why)
    record = recorded(folder)
    if record is None:
        return "%s, the record of the hashes its packages gave it, is missing or damaged" \
            % os.path.join(folder, MANIFEST)
    notes, seen = read_notes(folder), {}
    try:
        now = contents(folder, notes, seen)
    except OSError as e:
        return "%s cannot be read (%s)" % (e.filename, e.strerror)
    for rel in sorted(set(record) | set(now)):
        path = os.path.join(folder, rel)
        if rel not in now:
            return "%s is missing" % path
        if rel not in record:
            return "%s is no part of its packages" % path
        if now[rel] != record[rel]:
            return "%s is not as its package gave it (truncated or changed)" % path
    if seen != notes:
        write_notes(folder, seen)
    return None


def part_of(path):
    """The part folder a path lies in, or None for a file of no cached part
    (a kernel of the user's own)."""
    folder = os.path.abspath(path)
    while not os.path.isfile(os.path.join(folder, MANIFEST)):
        if folder == "/":
            return None
        folder = os.path.dirname(folder)
    return folder


def file_fault(path):
    """What is wrong with one file of a part (or a part's folder), naming
    it; None when it is whole or belongs to no part."""
    folder = part_of(path)
    if folder is None:
        return None
    why = owned.fault(path)
    if why:
        return "%s is not yours alone: %s" % (path, why)
    record = recorded(folder)
    rel = os.path.relpath(os.path.abspath(path), folder)
    if record is None or os.path.isdir(path) or rel not in record:
        # A whole part, or a file it should not hold.
        return fault(folder)
    try:
        now = ("link", os.readlink(path)) if os.path.islink(path) else ("sha256", file_sha256(path))
    except OSError as e:
        return "%s cannot be read (%s)" % (path, e.strerror)
    if now != record[rel]:
        return "%s is not as its package gave it (truncated or changed)" % path
    return None


def damage_line(path):
    """The line that refuses a file of a damaged part, and says what to
    do; None when it is whole or belongs to no part."""
    why = file_fault(path)
    if why:
        return "%s: remove %s, and make fetches it again" % (why, part_of(path))
    return None


def verify(*paths, who="board"):
    """Before a use: one line, and the command ends, for a file of a
    damaged part."""
    for path in paths:
        line = damage_line(path)
        if line:
            raise SystemExit("%s: %s" % (who, line))


def verify_part(folder, who):
    """Before a use of a whole part (the dispatcher, its modules and
    templates): one line, and the command ends, unless it is whole."""
    why = fault(folder)
    if why:
        raise SystemExit("%s: %s: remove %s, and make fetches it again" % (who, why, folder))


def renew(cache):
    """Before make builds from the cache: each damaged part is named and
    removed, under the fetch's lock, so that make fetches it again.  A
    folder that board/fetch did not make (it keeps its apt state there) is
    left alone, whatever it holds."""
    import shutil
    if not os.path.isdir(os.path.join(cache, "apt")):
        return
    why = owned.fault(cache)
    if why:
        raise SystemExit(cache_refusal(cache, why))
    with lock(cache):
        for name in sorted(os.listdir(cache)):
            folder = os.path.join(cache, name)
            if not PART.fullmatch(name) or os.path.islink(folder) or not os.path.isdir(folder):
                continue
            why = fault(folder)
            if why:
                sys.stderr.write("board: %s: fetching it again\n" % why)
                shutil.rmtree(folder)
                with contextlib.suppress(OSError):
                    os.unlink(notes_path(folder))


def cache_refusal(cache, why):
    return "BOARD_CACHE '%s': %s: use a cache folder of your own that nobody else can " \
        "write" % (cache, why)


def lock(cache):
    """The fetch's lock file, opened without following a link (a link
    planted there would have a file elsewhere truncated or made)."""
    import fcntl
    try:
        fd = os.open(os.path.join(cache, ".lock"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    except OSError as e:
        raise SystemExit(cache_refusal(cache, ".lock cannot be opened (%s)" % e.strerror))
    f = os.fdopen(fd, "a")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


def own_cache(cache):
    """board/fetch's check before it makes or locks anything in the cache."""
    why = owned.fault(cache)
    if why:
        sys.stderr.write(cache_refusal(cache, why) + "\n")
        return 1
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "seal":
        seal(argv[1])
        return 0
    if len(argv) == 2 and argv[0] == "own":
        return own_cache(argv[1])
    if len(argv) >= 2 and argv[0] == "check":
        for path in argv[1:]:
            line = damage_line(path)
            if line:
                sys.stderr.write("board: %s\n" % line)
                return 1
        return 0
    sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

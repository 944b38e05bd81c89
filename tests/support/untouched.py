"""What the suite leaves as it found it, checked around the whole session
in the controlling process (a plugin of the suite's, named by conftest.py).

The board's fetched parts and images, made by make test's build step,
stay as they are while the suite runs: a test that sees them rebuilt
could boot a board other tests are rebuilding.  And the checkout, build
output included, is the user's: every test writes into folders of its
own, so git sees nothing new or changed there after a run, the fast loop's
or the whole suite's."""
import os
import subprocess
import sys

import pytest

from support.builds import BUILDS, ROOT, get_variants

BOARD_FILES = ("KERNEL", "DTB", "GDBSERVER", "INITRD")
# Python's and pytest's own caches, which make test and make test-quick
# keep from being written while the tests run.
CACHES = ("__pycache__", ".pytest_cache")


def board_times():
    times = {}
    # Before the workers start, in the controlling process alone.
    for variant in get_variants(BUILDS):
        settings = variant.settings
        if settings["BOARD_ARCH"]:
            for key in BOARD_FILES:
                path = ROOT / settings[key]
                times[path] = path.stat().st_mtime_ns if path.exists() else None
    return times


def checkout_files():
    """Each file git does not track or sees changed, with its time (the
    files of an ignored folder each), or None outside a git checkout."""
    done = subprocess.run(["git", "status", "--porcelain", "-z", "--ignored",
                           "--untracked-files=all"], cwd=ROOT, capture_output=True)
    if done.returncode != 0:
        return None
    files = {}
    for entry in done.stdout.decode(errors="surrogateescape").split("\0"):
        path = ROOT / entry[3:]
        if not entry or any(part in CACHES for part in path.parts):
            continue
        for name in files_below(path) if path.is_dir() else [path]:
            try:
                files[str(name)] = os.lstat(name).st_mtime_ns
            except OSError:
                pass
    return files


def files_below(folder):
    for top, folders, names in os.walk(folder):
        folders[:] = [f for f in folders if f not in CACHES]
        yield from (os.path.join(top, name) for name in names)


def changed(before, after):
    return sorted(str(os.path.relpath(p, ROOT)) for p in set(before) | set(after)
                  if before.get(p) != after.get(p))


def pytest_sessionstart(session):
    if not hasattr(session.config, "workerinput"):
        session.config.untouched = board_times(), checkout_files()


def pytest_sessionfinish(session, exitstatus):
    if hasattr(session.config, "workerinput") or not hasattr(session.config, "untouched"):
        return
    boards, files = session.config.untouched
    faults = []
    touched = changed(boards, board_times())
    if touched:
        faults.append("rebuilt or fetched again during the tests: %s" % " ".join(touched))
    after = checkout_files()
    written = changed(files, after) if files is not None and after is not None else []
    if written:
        faults.append("written into the checkout during the tests: %s" % " ".join(written))
    if faults:
        sys.stderr.write("".join("\n" + f for f in faults) + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED

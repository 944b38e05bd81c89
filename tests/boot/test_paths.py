"""Odd folder names: a TMPDIR with a comma, a space and a non-ASCII
character works for every command; a space where a tool cannot take one
(make in the checkout's path, the board farm's dispatcher in TMPDIR) is
refused at once, naming it."""
import os
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from support.builds import BOTH, ROOT, SOURCES, copy_sources
from front.lava.root import root_way

ODD = "t, é x"
SESSION = "break PrintArray\ncontinue\nkill\n"
WAY, NO_ROOT = root_way()

# A command, its settings, and what its standard output shows.
COMMANDS = [
    pytest.param(["run", "ON=board"], b"Starting Selection Sort...", id="run-board"),
    pytest.param(["debug", "ON=board", "PROGRAM=ordino"], b"Breakpoint 2, PrintArray",
                 id="debug-board"),
    pytest.param(["debug", "PROGRAM=ordino"], b"Breakpoint 2, PrintArray", id="debug-user"),
    pytest.param(["plot"], b"waves.png", id="plot"),
    pytest.param(["profile", "PROGRAM=ordino"], b"BubbleSort", id="profile"),
    # The board farm's dispatcher cannot take a space: its TMPDIR has none.
    pytest.param(["run", "ON=lava"], b"2 passed, 0 failed", id="run-lava",
                 marks=pytest.mark.skipif(WAY is None, reason="the dispatcher cannot run "
                                          "here: %s" % NO_ROOT)),
]


@pytest.mark.parametrize("command,shown", COMMANDS)
def test_odd_tmpdir_works(reference_build, tmp_path, command, shown):
    private = tmp_path / (ODD.replace(" ", "") if "ON=lava" in command else ODD)
    private.mkdir()
    script = tmp_path / "session.gdb"
    script.write_text(SESSION)
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"),
               LAVA_JOB=str(tmp_path / "lava-job.yaml"))
    # What writes into the build output runs in a copy of the test's own.
    checkout = ROOT
    if command[0] in ("plot", "profile"):
        checkout = tmp_path / "copy"
        copy_sources(checkout, SOURCES)
    proc = subprocess.run(["make", "-s", "--no-print-directory", *command,
                           "GDBFLAGS=-batch -x %s" % script], cwd=checkout, env=env,
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, (proc.stdout + proc.stderr).decode()
    assert shown in proc.stdout
    assert list(private.iterdir()) == []


# The length of the debugger's socket path in TMPDIR: one byte more than
# the user-mode emulator keeps, and far more.
@pytest.mark.parametrize("length", [107, 200])
@pytest.mark.parametrize("place", [[], ["ON=board"]], ids=["user", "board"])
def test_tmpdir_too_long_for_a_socket_path_works(reference_build, tmp_path, place, length):
    # No room in TMPDIR for the socket: the private folder goes where there
    # is, and no emulator listens on a path cut short.
    base = Path(tempfile.mkdtemp(prefix="t", dir="/tmp"))
    try:
        # TMPDIR/debug.XXXXXXXX/gdb.sock, as TMPDIR/board.XXXXXXXX/gdb.sock
        room = len("//debug.XXXXXXXX/gdb.sock")
        private = base / ("x" * (length - len(str(base)) - room))
        private.mkdir()
        script = tmp_path / "session.gdb"
        script.write_text(SESSION)
        env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
        proc = subprocess.run(["make", "-s", "--no-print-directory", "debug", "PROGRAM=ordino",
                               *place, "GDBFLAGS=-batch -x %s" % script], cwd=ROOT, env=env,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
        assert proc.returncode == 0, (proc.stdout + proc.stderr).decode()
        assert b"Breakpoint 2, PrintArray" in proc.stdout
        assert list(private.iterdir()) == []
    finally:
        shutil.rmtree(base)


def test_checkout_path_with_a_space_is_refused_at_once(reference_build, tmp_path):
    checkout = tmp_path / "my project"
    copy_sources(checkout, ["Makefile", "configs", "targets", "front", "undula/undula.cpp",
                            "ordino/ordino.cpp"])
    proc = subprocess.run(["make", "--no-print-directory"], cwd=checkout,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    [line] = proc.stderr.splitlines()
    assert "'%s'" % checkout in line and "a space" in line, line
    assert sorted(p.name for p in (checkout / "undula").iterdir()) == ["undula.cpp"]


def test_tmpdir_with_a_space_refused_at_once_by_the_board_farm(reference_build, tmp_path):
    private = tmp_path / ODD
    private.mkdir()
    proc = subprocess.run(["make", "--no-print-directory", "run", "ON=lava"], cwd=ROOT,
                          env=dict(os.environ, TMPDIR=str(private)), capture_output=True,
                          text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (2, "")
    [line] = proc.stderr.splitlines()
    assert "TMPDIR '%s'" % private in line and "a space" in line, line


# Names that gdb splits (a line break) or ssh expands (${HOME}): the
# private folders go to /tmp instead.
HOSTILE = ["new\nline", "${HOME}"]


def test_tmpdir_that_gdb_would_split_works(reference_build, tmp_path):
    private = tmp_path / HOSTILE[0]
    private.mkdir()
    script = tmp_path / "session.gdb"
    script.write_text(SESSION)
    proc = subprocess.run(["make", "-s", "--no-print-directory", "debug", "PROGRAM=ordino",
                           "GDBFLAGS=-batch -x %s" % script], cwd=ROOT,
                          env=dict(os.environ, TMPDIR=str(private)), capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300)
    assert proc.returncode == 0, (proc.stdout + proc.stderr).decode()
    assert b"Breakpoint 2, PrintArray" in proc.stdout
    assert list(private.iterdir()) == []


@pytest.mark.parametrize("name", [ODD] + HOSTILE, ids=["odd", "newline", "dollar"])
def test_odd_tmpdir_serves_a_board_for_ssh(reference_build, tmp_path, name):
    # make serve's settings name its folder; ON=ssh takes them as they are.
    private = tmp_path / name
    private.mkdir()
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    if "$" in name:
        # Keys of their own, in a folder whose name ssh would expand too.
        env["BOARD_KEYS"] = str(private / "keys")
    server = subprocess.Popen(["make", "-s", "--no-print-directory", "serve", "ON=board"],
                              cwd=ROOT, env=env, text=True, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        settings = dict(s.split("=", 1) for s in shlex.split(server.stdout.readline()))
        proc = subprocess.run(["make", "-s", "--no-print-directory", "run", "ON=ssh"],
                              cwd=ROOT, env=dict(env, **settings), capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=300)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, BOTH, b""), proc.stderr
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    assert sorted(p.name for p in private.iterdir()) == (["keys"] if "$" in name else [])

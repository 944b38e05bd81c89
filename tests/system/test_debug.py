"""make debug and make plot: scripted debugger sessions on the emulator."""
import os
import signal
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from front.gdb import local_stub
from front.proc import free_port
from support.builds import (ROOT, SOURCES, TARGETS, TIMEOUT, closed_port, copy_sources,
                            get_variant)
from support.debugging import (LISTENERS, PROMPT, check_waves_csv, interrupted_session,
                                run_on_terminal)
from support.own_sockets import processes_naming
from support.terminal import CTRL_C, Terminal


@pytest.fixture
def emulated(variant):
    if not variant.emu:
        pytest.skip("a native build runs under gdb itself")
    return variant


def make_debug(variant, program, script, tmp_path, private):
    """make debug with a gdb script; TMPDIR is a folder of the test's own,
    so that what the session leaves behind can be seen."""
    gdb_script = tmp_path / "session.gdb"
    gdb_script.write_text(script)
    # gdb starts its pipe to the stub with SHELL, and sh is where a shell
    # could stay behind between them.
    env = dict(os.environ, TMPDIR=str(private), SHELL="/bin/sh")
    proc = subprocess.run(
        ["make", "-s", "--no-print-directory", "debug", "TARGET=" + variant.name,
         "CONFIG=" + variant.config, "PROGRAM=" + program,
         "GDBFLAGS=-batch -x " + str(gdb_script)],
        capture_output=True, text=True, timeout=120, cwd=ROOT, env=env)
    return proc, private


def emulators_of(private):
    return processes_naming(str(private))


def test_undula_session_breakpoints_macros_locals_and_no_leftovers(emulated, tmp_path, private):
    script = """info macro PI
break sinewave
continue
continue
info breakpoints
finish
print howlongtosleep
print results1[128]
print results2[256]
""" + LISTENERS + "kill\n"
    proc, private = make_debug(emulated, "undula", script, tmp_path, private)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    # Stopped at main with its source line shown, and not in the loader
    # before it.
    assert "main () at undula/undula.cpp:" in out and "?? ()" not in out
    assert "\thowlongtosleep = 1;\n" in out
    assert "#define PI 3.14159\n" in out
    assert "breakpoint already hit 2 times" in out
    assert "$1 = 1\n$2 = 1\n$3 = -1\n" in out
    # The emulator, gdb and the relay between them name the socket; none
    # listens on TCP.
    assert "processes=3 tcp_listeners=0 unix_listeners=1 folder_modes=['0o700']" in out
    assert list(private.iterdir()) == []
    assert emulators_of(private) == []


def test_ordino_session_macros_and_locals(emulated, tmp_path, private):
    script = """info macro ARRAYSIZE
break BubbleSort
continue
up
print unsortedforBubble
print unsortedforSelection
kill
"""
    proc, private = make_debug(emulated, "ordino", script, tmp_path, private)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    assert "#define ARRAYSIZE 8\n" in out
    assert "$1 = {8, 6, 10, 3, 1, 2, 5, 4}\n$2 = {8, 6, 10, 3, 1, 2, 5, 4}\n" in out
    assert list(private.iterdir()) == []


def test_emulator_and_folder_go_when_gdb_is_killed(emulated, tmp_path, private):
    # gdb dies without a word while the program is stopped.
    proc, private = make_debug(emulated, "undula", "shell kill -KILL $PPID\n", tmp_path, private)
    assert proc.returncode != 0
    assert list(private.iterdir()) == []
    assert emulators_of(private) == []


# Addresses that gdb's target remote would take for a command to run or an
# option, or that name no gdbserver.  {m} is a file the command would
# create; "$$" is make's for "$", and ${IFS} a shell's space.
REFUSED_REMOTES = [
    "|touch {m}",
    "|touch$${IFS}{m}:1",
    "x';touch$${IFS}{m};':1",
    "/x';touch$${IFS}{m};'",
    "-batch:1",
    "/etc/passwd",
    # Devices gdb would open and read or write for ever: no terminal.
    "/dev/zero",
    "/dev/kmsg",
    "/dev/tty",
    "board:ssh",
    "x:1 /tmp",
]


@pytest.mark.parametrize("remote", REFUSED_REMOTES)
def test_refused_remote_runs_nothing(reference_build, tmp_path, remote):
    proc = subprocess.run(["make", "-s", "--no-print-directory", "debug",
                           "REMOTE=" + remote.replace("{m}", str(tmp_path / "ran")),
                           "GDBFLAGS=-batch"],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert proc.returncode != 0
    assert "REMOTE" in proc.stderr, proc.stderr
    assert "main ()" not in proc.stdout
    assert list(tmp_path.iterdir()) == []


# make plot writes into the build folder: a copy's of the test's own.  Of
# both byte orders: the values are read as the target stores them.
@pytest.mark.parametrize("target", TARGETS)
def test_plot_writes_csv_bit_exact_and_png(target, tmp_path):
    copy_sources(tmp_path, SOURCES)
    proc = subprocess.run(["make", "-s", "--no-print-directory", "plot", "TARGET=" + target],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    folder = Path("undula") / get_variant(target).out
    csv, png = tmp_path / folder / "waves.csv", tmp_path / folder / "waves.png"
    assert proc.stdout.split() == [str(folder / "waves.csv"), str(folder / "waves.png")]
    check_waves_csv(csv)

    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth) == (1000, 500, 8)
    channels = {2: 3, 6: 4}[colour]
    # The image data inflates, so the file is whole.
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    assert len(zlib.decompress(idat)) == height * (1 + width * channels)


def refused_address():
    """127.0.0.1 and a port nothing listens on: one just given up."""
    return "127.0.0.1:%d" % closed_port()


def test_unreachable_remote_ends_the_session_with_gdbs_reason(reference_build, tmp_path):
    script = tmp_path / "after.gdb"
    script.write_text("echo SCRIPT RAN\\n\n")
    make = ["make", "-s", "--no-print-directory", "debug", "PROGRAM=undula"]
    scripted = subprocess.run(make + ["REMOTE=" + refused_address(),
                                      "GDBFLAGS=-batch -x %s" % script],
                              cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert scripted.returncode != 0
    assert "Connection refused" in scripted.stderr, scripted.stderr
    assert "SCRIPT RAN" not in scripted.stdout
    # At a terminal gdb would otherwise wait at its prompt.
    status, output = run_on_terminal(make + ["REMOTE=" + refused_address()], timeout=60)
    assert status not in (None, 0), output
    assert "Connection refused" in output, output


def test_ctrl_c_interrupts_the_program_and_quit_ends_well(variant, tmp_path):
    # The user-mode emulator's stub does not act on gdb's interrupt; a
    # native build's gdbserver does.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    status, shown, interrupted = interrupted_session(
        ["make", "-s", "debug", "PROGRAM=undula", "TARGET=" + variant.name], env)
    assert (status, interrupted > 0) == (0, True), shown
    # make never saw a Ctrl-C; the emulator said nothing of gdb's kill.
    assert "make:" not in shown and "QEMU" not in shown, shown
    assert list(tmp_path.iterdir()) == []
    assert emulators_of(tmp_path) == []


# The user-mode emulator's own stub, started by the user, on a port or a
# Unix socket: gdb's Ctrl-C stops the program there too.
@pytest.mark.parametrize("where", ["port", "socket"])
def test_ctrl_c_through_remote_to_the_emulators_own_stub(emulated, where, tmp_path):
    stub = str(tmp_path / "stub.sock") if where == "socket" else str(free_port())
    emulator = subprocess.Popen(emulated.emu + ["-g", stub, str(emulated.path("undula"))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        remote = stub if where == "socket" else ":" + stub
        deadline = time.monotonic() + 60
        while not local_stub.listening_pids(remote) and time.monotonic() < deadline:
            # One that could not listen there (its port taken meanwhile).
            assert emulator.poll() is None
            time.sleep(0.05)
        status, shown, interrupted = interrupted_session(
            ["make", "-s", "debug", "PROGRAM=undula", "TARGET=" + emulated.name,
             "REMOTE=" + remote], dict(os.environ, TMPDIR=str(tmp_path)))
    finally:
        emulator.kill()
        emulator.wait()
    assert (status, interrupted > 0) == (0, True), shown
    assert "make:" not in shown, shown


@pytest.fixture(scope="module")
def built_copy(reference_build, tmp_path_factory):
    """A copy of the test's own, built first: its build folder is seen as
    it was, whatever the user's holds."""
    copy = tmp_path_factory.mktemp("copy")
    copy_sources(copy, SOURCES)
    subprocess.run(["make", "-s", "all"], cwd=copy, check=True, capture_output=True,
                   timeout=TIMEOUT)
    return copy


# A Ctrl-C at once (while make reads the Makefile and the settings are
# checked), once the front end runs the command (it asks make for the
# build's facts, builds, starts the emulator), once the emulator runs (the
# plot's, in a session of its own, has its socket in TMPDIR), and while
# undula runs, before its one-second sleep ends.  Each moment is an event:
# a warm plot is over in a third of a second, which a fixed wait misses.
MOMENTS = {"run": [None, r"-m front run", r"^qemu-arm ", "Value of PI is"],
           "plot": [None, r"-m front plot", "TMPDIR", "Value of PI is"]}


@pytest.mark.parametrize("command,moment", [(command, moment) for command in MOMENTS
                                            for moment in MOMENTS[command]])
def test_ctrl_c_ends_a_run_or_a_plot_with_nothing_left_or_written(
        command, moment, built_copy, reference_build, tmp_path):
    private = tmp_path / "tmp"
    private.mkdir()
    output = built_copy / "undula" / reference_build.out
    before = sorted(output.iterdir())
    term = Terminal(["make", "-s", command], built_copy, dict(os.environ, TMPDIR=str(private)))
    try:
        if moment == "Value of PI is":
            term.expect(moment, TIMEOUT)
        elif moment == "TMPDIR":
            term.until(lambda: processes_naming(str(private)), "process in TMPDIR", TIMEOUT)
        elif moment:
            term.until(lambda: term.running(moment), "process %r" % moment, TIMEOUT)
        term.send(CTRL_C)
        status = term.wait()
        left = term.left_behind()
    finally:
        term.close()
    # As a shell says it: 130.
    assert status == -signal.SIGINT, term.text
    assert "Traceback" not in term.text and "Starting Bubble Sort" not in term.text
    # Nor did the plot's gdb go on with its script: it is in a session
    # of its own, as the emulator is.
    assert "gdb" not in term.text, term.text
    assert left == [] and emulators_of(private) == [] and list(private.iterdir()) == []
    assert sorted(output.iterdir()) == before


def test_ctrl_z_stops_the_session_as_a_job_and_fg_resumes_it(reference_build, tmp_path):
    # In a shell of its own, which stops and resumes jobs.
    shell = Terminal(["bash", "--norc", "--noprofile", "-i"], ROOT,
                     dict(os.environ, PS1="$ ", TMPDIR=str(tmp_path)))
    try:
        shell.expect(r"\$ $")
        shell.send(b"make -s debug\n")
        shell.expect(PROMPT, TIMEOUT)
        shell.send(b"\x1a")
        shell.expect(r"Stopped\s+make -s debug.*\$ $")
        shell.send(b"fg\n")
        shell.send(b"print 6 * 7\n")
        shell.expect(r"\$1 = 42")
        shell.send(b"quit\n")
        shell.send(b"echo status=$?\n")
        shell.expect(r"status=0")
        shell.send(b"exit\n")
        shell.wait()
    finally:
        shell.close()
    assert "make:" not in shell.text
    assert list(tmp_path.iterdir()) == []

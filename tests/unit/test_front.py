"""The front end's pure logic, without a build or a boot: how settings are
read and checked, how a program's end is named, what a board farm's case
accepts, how make attach tells the program's end among a stub's replies."""
import os
import pty
import re
import socket
import subprocess
import tempfile

import pytest

from front import commands, places, proc, settings, variants
from front.gdb import attach
from front.lava import job as lava_job
from front.gdb.relay import Framing
from front.ends import describe


# make passes its command line on quoted: a blank or a backslash escaped,
# each $ doubled.
@pytest.mark.parametrize("text,found", [
    ("", {}),
    ("TARGET=armhf ON=board", {"TARGET": "armhf", "ON": "board"}),
    (r"LAVA_URL=https://h/$$web/u/", {"LAVA_URL": "https://h/$web/u/"}),
    (r"DESTDIR=/a\ b/c\\d", {"DESTDIR": r"/a b/c\d"}),
    ("GDBFLAGS=-batch\\ -x\\ s.gdb V=1", {"GDBFLAGS": "-batch -x s.gdb", "V": "1"}),
    ("SSH_HOST=", {"SSH_HOST": ""}),
])
def test_make_command_line_read_as_make_quotes_it(text, found):
    assert settings.from_make(text) == found


def test_command_line_over_environment_arguments_over_both():
    environ = {"TARGET": "armhf", "ON": "board", "FRONT_SETTINGS": "ON=ssh JOBS=3",
               "UNRELATED": "x"}
    assert settings.given(["JOBS=4"], environ) == {"TARGET": "armhf", "ON": "ssh", "JOBS": "4"}


# A value and the start of what its refusal says it takes; None: taken.
CHECKS = [
    ("TARGET", "armhf", None), ("TARGET", "armhfx", "use one of "),
    ("CONFIG", "Release", None), ("CONFIG", "debug", "use one of Debug Release"),
    ("ON", "ssh", None), ("ON", "bord", "use one of "),
    ("JOBS", "12", None), ("JOBS", "0", "use a positive integer"), ("JOBS", "1.5", "use a"),
    ("INSTALL_WAIT", "2.5", "use a positive whole number"), ("INSTALL_WAIT", "300", None),
    ("BOARD_TIMEOUT", "2.5", None), ("BOARD_TIMEOUT", "0.0", "use a positive number"),
    ("BOARD_TIMEOUT", "-5", "use a positive number"),
    ("REMOTE", "[::1]:65535", None), ("REMOTE", "board:2345", None), ("REMOTE", ":1", None),
    ("REMOTE", "host:65536", "use HOST:PORT"), ("REMOTE", "host:0", "use HOST:PORT"),
    ("REMOTE", "|sh -c x:1", "use HOST:PORT"), ("REMOTE", "/no/such/socket", "use HOST:PORT"),
    ("SSH_HOST", "root@board", None), ("SSH_HOST", "ssh://me@10.0.0.7:2222", None),
    ("SSH_HOST", "-oProxyCommand=x", "use user@host"),
    ("SSH_HOST", "root@b -p 2222", "use user@host"), ("SSH_HOST", "b\tx", "use user@host"),
    ("SSH_CONFIG", "/dev/null", None), ("SSH_CONFIG", "-F", "use a file"),
    ("BOARD_KEYS", "/var/keys", None), ("BOARD_KEYS", "keys", "use the absolute path"),
    ("BOARD_KEYS", settings.ROOT + "/k", "use the absolute path"),
    ("LAVA_JOB", "out/job.yaml", None), ("LAVA_JOB", ".yaml", "use the path of a file"),
    ("LAVA_JOB", "-x.yaml", "use the path"), ("LAVA_JOB", "job.yml", "use the path"),
    ("LAVA_URL", "https://h.example/$web/u/", None), ("LAVA_URL", "file:///srv/x/", None),
    ("LAVA_URL", "ftp://files/", "use an http://"), ("LAVA_URL", "http:///x", "use an"),
    ("LAVA_URL", "http://a b/", "use an http://"),
    ("LAVA_SERVER", "my-lab.v2", None), ("LAVA_SERVER", "-i", "use the name of an identity"),
    ("LAVA_SERVER", "a b", "use the name"), ("LAVA_TIMEOUT", "60", None),
    ("LAVA_TIMEOUT", "0", "use a positive whole"), ("DEST", "/tmp/new/site", None),
    ("DEST", "-x", "use the path of a folder"),
    ("DEST", "/dev/null/x", "use a folder you can write"),
    ("PROGRAM", "ordino", None), ("PROGRAM", "foo", "use one of undula ordino"),
    ("GDBFLAGS", "-batch -ex 'info macro PI'", None), ("GDBFLAGS", "-ex 'x", "use options"),
    ("PREFIX", "/usr", None), ("PREFIX", "usr", "use an absolute path"),
]


@pytest.mark.parametrize("name,value,takes", CHECKS)
def test_each_setting_checked_against_its_row(name, value, takes):
    found = settings.faults({name: value})
    if takes is None:
        assert found == []
    else:
        [line] = found
        assert line.startswith("%s '%s': %s" % (name, settings.escaped(value), takes)), line


def test_remote_takes_a_terminal_or_a_socket(tmp_path):
    leader, follower = pty.openpty()
    listener = socket.socket(socket.AF_UNIX)
    try:
        listener.bind(str(tmp_path / "gdb.sock"))
        assert settings.remote(os.ttyname(follower)) is None
        assert settings.remote(str(tmp_path / "gdb.sock")) is None
        assert settings.remote("/dev/null") is not None
    finally:
        listener.close()
        os.close(leader)
        os.close(follower)


def test_all_faults_together_in_table_order_and_empty_means_default():
    found = settings.faults({"JOBS": "0", "ON": "bord", "TARGET": "armhfx", "SSH_HOST": "",
                             "BOARD_TIMEOUT": ""})
    assert [line.split()[0] for line in found] == ["TARGET", "ON", "JOBS"]


def test_a_control_character_is_named_not_sent_to_the_terminal():
    [line] = settings.faults({"SSH_HOST": "board\x1b[2Jx"})
    assert "\x1b" not in line and "board\\x1b[2Jx" in line


@pytest.mark.parametrize("kind,value,line", [
    ("exit", 3, "board: fails exited with status 3"),
    ("exit", 139, "board: fails exited with status 139"),
    ("signal", 11, "board: fails was killed by signal 11 (SIGSEGV)"),
    ("signal", 99, "board: fails was killed by signal 99 (signal 99)"),
    ("unknown", 0, "board: fails ended, its status unknown"),
    ("missing", 0, "board: fails could not be started"),
])
def test_how_an_end_is_named(kind, value, line):
    assert describe("board", "fails", kind, value) == line


def test_every_place_does_what_it_says_and_refuses_the_rest():
    for name in places.names():
        place = places.get(name)
        assert place.name == name and place.about
        for command in commands.COMMANDS.values():
            need = command.need
            if need is None:
                continue
            refusal = place.why_not_here(command)
            assert (refusal is None) == (need in place.does), (name, command.name)
            if refusal:
                others = re.search(r"use ON=(.*)", refusal).group(1).split(" or ON=")
                assert others and all(need in places.get(o).does for o in others)


def test_the_board_runs_the_variants_that_name_a_userland():
    boards = variants.with_board()
    assert boards == [n for n in variants.names() if variants.read(n).get("BOARD_ARCH")]
    assert places.get("board").variants() == places.get("lava").variants() == boards


def matches(case, console):
    """Whether a case's success pattern matches a console's text, as the
    dispatcher looks for it."""
    return re.search(case["script"][0]["successes"][0]["message"], console) is not None


def console(name, lines, status="exit 0"):
    return "".join(line + "\r\r\n" for line in
                   ["@board: start " + name] + lines + ["@board: end %s %s" % (name, status)])


def test_a_case_takes_the_exact_lines_alone():
    case = lava_job.case("undula", "Value of PI is: 3.141590\n")
    assert matches(case, console("undula", ["Value of PI is: 3.141590"]))
    for lines, status in [(["Value of PI is: 3,141590"], "exit 0"),
                          (["Value of PI is: 3x141590"], "exit 0"),
                          (["Value of PI is: 3.14159"], "exit 0"),
                          (["Value of PI is: 3.141590"], "exit 1"),
                          (["Value of PI is: 3.141590"], "signal 11"),
                          (["noise", "Value of PI is: 3.141590"], "exit 0")]:
        assert not matches(case, console("undula", lines, status)), (lines, status)


@pytest.mark.parametrize("program", list(variants.PROGRAMS))
def test_a_case_fails_a_line_that_differs_only_at_a_dot(program):
    # A pattern's "." takes any character: each of the program's must be
    # escaped.
    lines = variants.expected(program).decode().splitlines()
    case = lava_job.case(program, "".join(line + "\n" for line in lines))
    assert matches(case, console(program, lines))
    dots = [(i, j) for i, line in enumerate(lines) for j, c in enumerate(line) if c == "."]
    assert dots
    for i, j in dots:
        changed = list(lines)
        changed[i] = lines[i][:j] + "," + lines[i][j + 1:]
        assert not matches(case, console(program, changed)), changed[i]


def test_each_case_stops_at_the_next_program():
    case = lava_job.case("ordino", variants.expected("ordino").decode())
    prompt = re.compile(case["prompts"][0])
    assert prompt.search("@board: start undula\r\n")
    assert prompt.search("@board: done\r\n")
    assert not prompt.search("@board: start ordino\r\n")


def test_a_private_folder_whose_process_is_gone_goes_at_the_next_start(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    prefix = "sweep-test-%d." % os.getpid()
    gone = subprocess.Popen(["true"])
    gone.wait()
    owners = {"gone": "%d %s" % (gone.pid, proc.started(os.getpid())),
              # The pid of a process that started later: another owner.
              "reused": "%d 0" % os.getpid(),
              "live": "%d %s" % (os.getpid(), proc.started(os.getpid())),
              "unmarked": None}
    for name, owner in owners.items():
        (tmp_path / (prefix + name)).mkdir()
        if owner:
            (tmp_path / (prefix + name) / proc.OWNER).write_text(owner + "\n")
    (tmp_path / (prefix + "link")).symlink_to(tmp_path / (prefix + "gone"))
    made = proc.private_folder(prefix, 0)
    assert sorted(p.name[len(prefix):] for p in tmp_path.iterdir()) == sorted(
        ["live", "unmarked", "link", os.path.basename(made)[len(prefix):]])
    # The new one is marked as this process's, and left by the next start.
    assert (tmp_path / made / proc.OWNER).read_text() == owners["live"] + "\n"
    proc.private_folder(prefix, 0)
    assert os.path.isdir(made)


# gdb's bytes to the emulator's stub, as reads split them, and what the
# relay passes on and how many interrupts it takes out.  A 0x03 inside a
# packet is data (a binary write), not an interrupt.
@pytest.mark.parametrize("reads,kept,interrupts", [
    ([b"\x03"], b"", 1),
    ([b"+$c#63", b"\x03"], b"+$c#63", 1),
    ([b"$X1000,2:\x03\x03#2c"], b"$X1000,2:\x03\x03#2c", 0),
    ([b"$X1000,1:", b"\x03", b"#2c\x03"], b"$X1000,1:\x03#2c", 1),
    # The two checksum digits end the packet, read apart or not.
    ([b"$g#6", b"7\x03+"], b"$g#67+", 1),
])
def test_the_relay_takes_out_gdbs_interrupts_alone(reads, kept, interrupts):
    framing = Framing()
    passed, counted = b"", 0
    for data in reads:
        out, count = framing.interrupts(data)
        passed, counted = passed + out, counted + count
    assert (passed, counted) == (kept, interrupts)


@pytest.mark.parametrize("value,gone", [
    ("/tmp/board.a1b2c3d4/ssh_config", True),
    ("/tmp/x/board.a1b2c3d4/ssh_config", True),
    ("/tmp/board.a1b2c3d4/other", False),
    ("/tmp/mine/ssh_config", False),
])
def test_a_stopped_boards_settings_are_named_gone(value, gone):
    takes = settings.ssh_config(value)
    assert takes is not None
    assert ("the board served with it is gone" in takes) == gone, takes


@pytest.mark.parametrize("data,before,ends", [
    (b"+$W00#b7", b"", True),
    (b"$X09;process:5#00", b"+", True),
    (b"W00#b7", b"$", True),
    (b"$T05thread:01;#06", b"", False),
    (b"$4f4b5758#00", b"W", False),
])
def test_the_programs_end_is_told_among_the_stubs_replies(data, before, ends):
    assert attach.ends_program(data, before) == ends

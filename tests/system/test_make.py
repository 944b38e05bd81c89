"""What make itself does: settings checked before anything starts; a build
remakes what a changed command line affects, and nothing when nothing
changed."""
import os
import re
import subprocess

import pytest

from front.context import facts
from support.builds import BOARD_SOURCES, EXPECTED, ROOT, copy_sources

# A bad value of a setting, a command it would reach, and what the one
# line of the refusal says is accepted.
BAD_SETTINGS = [
    ("BOARD_TIMEOUT", "abc", ["run", "ON=board"], "a positive number of seconds"),
    ("BOARD_TIMEOUT", "0", ["run", "ON=board"], "a positive number of seconds"),
    ("BOARD_TIMEOUT", "-5", ["plot", "ON=board"], "a positive number of seconds"),
    ("REMOTE", "localhost:99999", ["debug"], "a port from 1 to 65535"),
    ("REMOTE", "localhost:0", ["debug"], "a port from 1 to 65535"),
    ("REMOTE", "localhost:", ["debug"], "a port from 1 to 65535"),
    ("JOBS", "abc", ["test"], "a positive integer"),
    ("JOBS", "0", ["test"], "a positive integer"),
    ("INSTALL_WAIT", "x", ["run"], "a positive whole number of seconds"),
    ("INSTALL_WAIT", "2.5", ["run"], "a positive whole number of seconds"),
    ("TARGET", "armhfx", ["run"], "use one of"),
    ("ON", "bord", ["debug"], "use one of"),
    ("PROGRAM", "foo", ["profile"], "use one of undula ordino"),
    ("PROGRAM", "foo", ["run"], "use one of undula ordino"),
    ("PROGRAM", "foo", ["run", "ON=board"], "use one of undula ordino"),
    ("PROGRAM", "ordino", ["plot"], "make plot reads undula's buffers"),
    ("PROGRAM", "ordino", ["plot", "ON=board"], "make plot reads undula's buffers"),
    ("LAVA_JOB", "job.txt", ["lava-job"], "NAME.yaml"),
    ("SSH_HOST", "root@b -p 2222", ["run", "ON=ssh"], "user@host"),
    # Private keys: never in the checkout, where git would see them.
    ("BOARD_KEYS", "keys", ["serve", "ON=board"], "the absolute path of a folder outside"),
    ("BOARD_KEYS", str(ROOT / "keys"), ["shell", "ON=board"],
     "the absolute path of a folder outside"),
]


@pytest.mark.parametrize("name,value,command,accepted", BAD_SETTINGS)
def test_bad_setting_refused_before_anything_starts(reference_build, tmp_path, name, value,
                                                    command, accepted):
    # From the environment, as JOBS=abc make test: make takes it either way.
    # Without the settings of a make test above, which override the
    # environment's (make test JOBS=8 would run the whole suite again).
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL")}
    env.update(TMPDIR=str(tmp_path), **{name: value})
    proc = subprocess.run(["make", "--no-print-directory", *command], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0
    assert proc.stdout == ""
    [line] = proc.stderr.splitlines()
    assert "%s '%s'" % (name, value) in line and accepted in line, line
    assert list(tmp_path.iterdir()) == []


def test_good_settings_pass(reference_build):
    proc = subprocess.run(["make", "-s", "--no-print-directory", "vars", "JOBS=3",
                           "BOARD_TIMEOUT=2.5", "REMOTE=[::1]:65535"], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")

SOURCES = ["Makefile", "configs", "targets/armel.mk", "front", "undula/undula.cpp",
           "ordino/ordino.cpp"]
OBJECTS = {"undula/Debug/undula.o", "ordino/Debug/ordino.o"}
PROGRAMS = {"undula/Debug/undula", "ordino/Debug/ordino"}
EVERYTHING = OBJECTS | PROGRAMS
SOFT = "-march=armv7-a -marm -mfloat-abi=soft"


def edit(name, old, new):
    def change(folder):
        path = folder / name
        text = path.read_text()
        assert old in text, name
        path.write_text(text.replace(old, new, 1))
    return change


# Each step: a change of the copy's files (or none), the settings of the
# make, and what it must remake.  The steps run in order, each from where
# the last left the build.
STEPS = [
    (None, [], set()),
    (None, ["CXXFLAGS=-DX"], EVERYTHING),
    (None, ["CXXFLAGS=-DX"], set()),
    (None, ["CXXFLAGS=-DX", "LDFLAGS=-Wl,-O1"], PROGRAMS),
    (None, [], EVERYTHING),
    (None, ["ARCHFLAGS=%s -mtune=cortex-a9" % SOFT], EVERYTHING),
    (None, [], EVERYTHING),
    (edit("targets/armel.mk", SOFT, SOFT + " -mtune=cortex-a8"), [], EVERYTHING),
    (None, [], set()),
    (edit("Makefile", "WARNFLAGS = -Wall -Wextra", "WARNFLAGS = -Wall -Wextra -Wshadow"),
     [], EVERYTHING),
    (None, [], set()),
    (edit("ordino/ordino.cpp", "\n", "\n\n"), [], {"ordino/Debug/ordino.o",
                                                    "ordino/Debug/ordino"}),
]


def stamps(folder):
    return {name: (os.stat(folder / name).st_ino, os.stat(folder / name).st_mtime_ns)
            for name in EVERYTHING}


def test_changed_command_lines_remake_and_nothing_else(reference_build, tmp_path):
    copy_sources(tmp_path, SOURCES)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CXXFLAGS", "CFLAGS", "LDFLAGS", "ARCHFLAGS", "CROSS_COMPILE")}

    def make(*settings):
        proc = subprocess.run(["make", "--no-print-directory", "all", *settings],
                              cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    make()
    for number, (change, settings, remade) in enumerate(STEPS):
        if change:
            change(tmp_path)
        before = stamps(tmp_path)
        out = make(*settings)
        after = stamps(tmp_path)
        assert {n for n in EVERYTHING if before[n] != after[n]} == remade, (number, out)
        assert sorted(line.split()[-1] for line in out.splitlines()) == sorted(remade), \
            (number, out)


# What make run runs: PROGRAM, or both when it is unset or empty.
@pytest.mark.parametrize("setting,programs", [
    ([], ["undula", "ordino"]),
    (["PROGRAM="], ["undula", "ordino"]),
    (["PROGRAM=undula"], ["undula"]),
    (["PROGRAM=ordino"], ["ordino"]),
])
def test_program_chooses_what_run_runs(reference_build, setting, programs):
    env = {k: v for k, v in os.environ.items() if k != "PROGRAM"}
    proc = subprocess.run(["make", "-s", "--no-print-directory", "run", *setting], cwd=ROOT,
                          env=env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == b"".join(EXPECTED[p] for p in programs)


@pytest.mark.parametrize("kept", [[], ["deb/notes.txt"]])
def test_clean_removes_the_output_and_leaves_no_empty_folder(reference_build, tmp_path, kept):
    copy_sources(tmp_path, SOURCES)
    subprocess.run(["make", "-s", "all"], cwd=tmp_path, check=True, timeout=300)
    # As make deb leaves it, with what else the user put there.
    (tmp_path / "deb" / "Debug").mkdir(parents=True)
    (tmp_path / "deb" / "Debug" / "undula-ordino_1.0_armel.deb").write_bytes(b"")
    for name in kept:
        (tmp_path / name).write_text("mine\n")
    said = subprocess.run(["make", "clean"], cwd=tmp_path, check=True, timeout=300,
                          capture_output=True, text=True).stdout
    assert said == "  CLEAN   undula ordino tests board deb\n"
    left = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
            if p.relative_to(tmp_path).parts[0] != "front"}
    sources = {"Makefile", "configs", "configs/Debug.mk", "configs/Release.mk", "targets",
               "targets/armel.mk", "undula", "undula/undula.cpp",
               "ordino", "ordino/ordino.cpp"}
    assert left == sources | ({"deb"} | set(kept) if kept else set())


@pytest.mark.parametrize("command,setting", [
    (["run"], "QEMU"),
    (["debug", "PROGRAM=undula"], "QEMU"),
    (["debug", "PROGRAM=undula"], "GDB"),
    (["plot"], "GDB"),
    (["profile", "PROGRAM=ordino"], "QEMU"),
    (["bench"], "QEMU"),
])
def test_a_command_a_setting_names_that_is_not_here(reference_build, tmp_path, command,
                                                    setting):
    proc = subprocess.run(["make", "-s", "--no-print-directory", *command, "GDBFLAGS=-batch",
                           setting + "=no-such-command"], cwd=ROOT, capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert proc.returncode != 0
    lines = proc.stderr.splitlines()
    assert lines[0] == "%s 'no-such-command': no such command here: install it or name " \
        "another" % setting, proc.stderr
    assert len(lines) == 2 and re.match(r"make(\[\d+\])?: \*\*\*", lines[1]), lines
    assert list(tmp_path.iterdir()) == []


# A command line, and the one line of each of its faults, in order.
REFUSED = [
    (["run", "TARGET=armhfx", "ON=bord", "JOBS=0"],
     ["TARGET 'armhfx': use one of ", "ON 'bord': use one of ", "JOBS '0': use a positive"]),
    # What a place does not do is refused by the place, the variant it
    # cannot run too.
    (["profile", "PROGRAM=undula", "ON=lava"], ["ON 'lava': make profile cannot be done there"]),
    (["bench", "ON=lava"], ["ON 'lava': make bench cannot be done there"]),
    (["bench", "ON=ssh"], ["SSH_HOST '': use user@host"]),
    (["profile", "ON=ssh", "SSH_HOST=b", "TARGET=arm64"],
     ["ON 'ssh': make profile runs Debian's armhf callgrind there: use TARGET= one of armel"]),
    (["profile", "ON=board", "CYCLES=cortex-a9"],
     ["CYCLES 'cortex-a9': the estimate reads the blocks of the emulator's run: leave ON out"]),
    (["profile", "TARGET=s390x", "CYCLES=cortex-a9"],
     ["CYCLES 'cortex-a9': a model of a 32-bit ARM core: use TARGET= one of armel armhf"]),
    (["debug", "ON=lava"], ["ON 'lava': make debug cannot be done there: a board farm's board"]),
    (["serve", "ON=ssh", "SSH_HOST=b"], ["ON 'ssh': make serve cannot be done there"]),
    # The board is serve's only place, and where ON is not given.
    (["serve", "TARGET=s390x"], ["ON 'board': runs the ARM userlands"]),
    (["run", "ON=board", "TARGET=s390x"], ["ON 'board': runs the ARM userlands"]),
    (["debug", "ON=board", "REMOTE=:2345"], ["REMOTE ':2345': names a gdbserver of your own"]),
    (["run", "ON=ssh"], ["SSH_HOST '': use user@host"]),
    (["run", "ON=lava", "LAVA_URL=http://h/x/", "LAVA_DEVICE=beaglebone-black"],
     ["LAVA_URL 'http://h/x/': make run ON=lava runs the job here",
      "LAVA_DEVICE 'beaglebone-black': make run ON=lava runs the qemu job"]),
    (["profile", "TARGET=host"], ["TARGET 'host': runs natively"]),
]


@pytest.mark.parametrize("command,faults", REFUSED)
def test_every_fault_of_a_command_line_named_together_before_anything(command, faults,
                                                                     tmp_path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL", "TARGET", "CONFIG")}
    proc = subprocess.run(["make", "--no-print-directory", *command], cwd=ROOT,
                          capture_output=True, text=True, timeout=60,
                          env=dict(env, TMPDIR=str(tmp_path)))
    assert (proc.returncode, proc.stdout) == (2, "")
    lines = proc.stderr.splitlines()
    assert len(lines) == len(faults), lines
    for line, fault in zip(lines, faults):
        assert fault in line, (line, fault)
    assert list(tmp_path.iterdir()) == []


def test_a_mistyped_command_is_named_with_the_nearest(tmp_path):
    proc = subprocess.run(["make", "--no-print-directory", "dbug"], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert "no command or file 'dbug': did you mean 'debug'? make help lists them" \
        in proc.stderr.splitlines()[0]


# Settings are text: make expands nothing in a value, from the command line
# or the environment, and runs nothing.
@pytest.mark.parametrize("origin", ["command line", "environment"])
def test_a_dollar_stays_a_dollar_and_nothing_in_a_value_runs(reference_build, origin,
                                                            tmp_path):
    ran = tmp_path / "ran"
    hostile = "$(shell touch %s)" % ran
    values = {"LAVA_URL": "https://h.example/$web/u/", "DESTDIR": str(tmp_path / hostile),
              "BOARD_KEYS": "/nowhere/$(HOME)", "TMPDIR": hostile,
              "LAVA_JOB": str(tmp_path / "job$x.yaml")}
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL")}
    settings = ["%s=%s" % kv for kv in values.items()] if origin == "command line" else []
    if origin == "environment":
        env.update(values)
    # The job's files are built for it: in a copy of the test's own.
    copy = tmp_path / "copy"
    copy_sources(copy, BOARD_SOURCES)
    proc = subprocess.run(["make", "-s", "--no-print-directory", "vars", "lava-job"]
                          + settings, cwd=copy, capture_output=True, text=True, timeout=300,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    shown = facts(proc.stdout)
    assert shown["BOARD_KEYS"] == values["BOARD_KEYS"]
    assert shown["DESTDIR"] == values["DESTDIR"]
    job = (tmp_path / "job$x.yaml").read_text()
    assert "url: https://h.example/$web/u/uImage" in job
    assert not ran.exists()


# The board's files are named by the user's paths in rules make expands
# twice: those paths still reach the commands as they were given.
def test_a_dollar_in_the_board_cache_stays_a_dollar(reference_build):
    cache = "/nowhere/$(HOME)"
    proc = subprocess.run(["make", "-n", "--no-print-directory", "board-image",
                           "BOARD_CACHE=" + cache], cwd=ROOT, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "board/fetch kernel '%s'" % cache in proc.stdout
    assert "--userland '%s/userland-" % cache in proc.stdout
    assert "/nowhere/" + os.environ["HOME"] not in proc.stdout

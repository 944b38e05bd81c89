"""Debugging from an editor on the user-mode emulator: real debug-adapter
sessions with the configurations of .vscode/launch.json, which build the
variant they ask for; plain gdb through make attach; and
compile_commands.json as clang's tools read it."""
import json
import os
import re
import subprocess
import time

import pytest

from front import variants
from support import ide
from support.builds import (REFERENCE, ROOT, SOURCES, TARGETS, TIMEOUT, copy_sources,
                            get_variant)
from support.debugging import run_on_terminal
from support.ide import check_ended_at_a_breakpoint, check_ordino, check_undula, session
from support.own_sockets import processes_naming

# The sessions' fixtures.
modules, private = ide.modules, ide.private

# Each ARM build under test, on the emulator.
USER = [pytest.param("user", t, id="user-" + t) for t in TARGETS if t in ("armel", "armhf")]


@pytest.mark.parametrize("place,target", USER)
def test_undula_session(modules, place, target, private, tmp_path):
    check_undula(session(modules, "undula", place, target, private, tmp_path))


@pytest.mark.parametrize("place,target", USER)
def test_ordino_session(modules, place, target, private, tmp_path):
    check_ordino(session(modules, "ordino", place, target, private, tmp_path))


# compile_commands.json is a checkout's one: the variants take turns, in a
# copy of the test's own.
def test_a_session_asks_for_its_variant_once_of_those_its_place_runs():
    inputs = {i["id"]: i for i in ide.LAUNCH["inputs"]}
    for config in ide.LAUNCH["configurations"]:
        # A task before it would ask for a variant of its own: load builds.
        assert "preLaunchTask" not in config, config["name"]
        text = json.dumps(config)
        [pick] = {i for i in re.findall(r"\$\{input:(\w+)\}", text)
                  if inputs[i]["type"] == "pickString"}
        place = re.search(r"attach PROGRAM=\w+ ON=(\w+)", text).group(1)
        runs = variants.names() if place == "user" else variants.with_board()
        assert sorted(inputs[pick]["options"]) == sorted(runs), config["name"]
        assert inputs[pick]["default"] == REFERENCE


def test_compile_commands_name_each_variants_compiler_and_clangd_reads_them(tmp_path):
    copy_sources(tmp_path, SOURCES)
    for target in TARGETS:
        variant = get_variant(target)
        done = subprocess.run(["make", "-s", "--no-print-directory", "compile_commands.json",
                               "TARGET=" + target], cwd=tmp_path, capture_output=True,
                              text=True, timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        entries = json.loads((tmp_path / "compile_commands.json").read_text())
        assert [e["file"] for e in entries] == ["undula/undula.cpp", "ordino/ordino.cpp"]
        for entry in entries:
            args = entry["arguments"]
            assert entry["directory"] == str(tmp_path)
            assert args[0] == variant.settings["CXX"], args
            assert " ".join(variant.settings["ARCHFLAGS"].split()) in " ".join(args)
            assert args[-1] == entry["file"]
            program = entry["file"].split("/")[0]
            assert args[args.index("-o") + 1] == str(variant.path(program, program + ".o")
                                                      .relative_to(ROOT))
            # clangd takes the variant's compiler from the database, and the
            # source compiles there without an error.
            checked = subprocess.run(["clangd", "--check=" + entry["file"]], cwd=tmp_path,
                                     capture_output=True, text=True, timeout=TIMEOUT)
            said = checked.stderr
            assert checked.returncode == 0, said
            assert re.search(r"Compile command from CDB is: \S*%s " % re.escape(args[0]),
                             said), said
            assert "All checks completed, 0 errors" in said, said


ATTACH = "target remote | make -s --no-print-directory attach PROGRAM=ordino TARGET=%s %s"
SCRIPT = """break BubbleSort
continue
print *a@8
continue
"""


def plain_gdb(variant, settings, tmp_path, private, commands=SCRIPT):
    script = tmp_path / "session.gdb"
    script.write_text(commands)
    return subprocess.run(
        [variant.gdb, "-q", "-nx", "-batch", "-ex", "set sysroot " + variant.sysroot,
         "-ex", "file " + str(variant.path("ordino")), "-ex", ATTACH % (variant.name, settings),
         "-x", str(script)], cwd=ROOT, capture_output=True, text=True, timeout=TIMEOUT,
        env=dict(os.environ, TMPDIR=str(private)))


@pytest.mark.parametrize("remote", [False, True], ids=["place", "remote"])
def test_plain_gdb_attaches_through_the_pipe(variant, remote, private, tmp_path):
    if remote and not variant.emu:
        pytest.skip("the stub of the user's own here is the emulator's")
    emulator, settings = None, "ON=user"
    if remote:
        # A stub of the user's own, on a Unix socket.
        sock = private / "own.sock"
        emulator = subprocess.Popen(variant.emu + ["-g", str(sock), str(variant.path("ordino"))],
                                    stdout=subprocess.PIPE, text=True)
        for _ in range(300):
            if sock.exists():
                break
            time.sleep(0.1)
        settings = "REMOTE=" + str(sock)
    done = plain_gdb(variant, settings, tmp_path, private)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "$1 = {8, 6, 10, 3, 1, 2, 5, 4}\n" in done.stdout
    assert re.search(r"\[Inferior 1 \(process \d+\) exited normally\]", done.stdout)
    if remote:
        # The user's stub goes its own way; its program printed there.
        assert emulator.wait(timeout=60) == 0
        assert "after sort:" in emulator.stdout.read()
    else:
        # The program's output came on gdb's standard error, not in the
        # protocol.
        assert "Starting Bubble Sort..." in done.stderr
    assert processes_naming(str(private)) == []
    assert list(private.iterdir()) == []


def started_with(tmpdir):
    """The processes started with TMPDIR=tmpdir: a session's, and theirs."""
    mark = b"\0TMPDIR=" + os.fsencode(tmpdir) + b"\0"
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                found = mark in b"\0" + f.read()
        except OSError:
            continue
        if found:
            pids.append(pid)
    return pids


# gdb goes while the program is stopped at a breakpoint, its pipe closed
# with no word to the stub: make attach ends, and the program's stub with it.
@pytest.mark.parametrize("ending", ["disconnect", "shell kill -KILL $PPID"])
def test_gdb_gone_at_a_breakpoint_ends_attach_and_its_stub(variant, ending, private, tmp_path):
    done = plain_gdb(variant, "ON=user", tmp_path, private,
                     "break BubbleSort\ncontinue\n%s\n" % ending)
    assert "Breakpoint 1, BubbleSort" in done.stdout, done.stdout + done.stderr
    assert ide.settled(lambda: (started_with(private), processes_naming(str(private)),
                                list(private.iterdir())), 30) == ([], [], [])


def test_attach_at_a_terminal_says_what_it_is_for(reference_build):
    status, output = run_on_terminal(["make", "-s", "--no-print-directory", "attach"],
                                     timeout=60)
    assert status == 2, output
    assert "target remote | make -s --no-print-directory attach" in output


@pytest.mark.parametrize("place,target", USER)
def test_a_session_ended_at_a_breakpoint_leaves_nothing(modules, place, target, private,
                                                        tmp_path):
    check_ended_at_a_breakpoint(session(modules, "undula", place, target, private, tmp_path,
                                        scenario="disconnect"))

"""Debugging from an editor: real debug-adapter sessions with the
configurations of .vscode/launch.json, built first by the task they name
in .vscode/tasks.json, on the emulator, the board and the board served
over ssh; and compile_commands.json as clang's tools read it."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import reference
from conftest import BOARD_TARGETS, EXPECTED, ROOT, TARGETS, TIMEOUT, get_variant
import npm_tools
from own_sockets import processes_naming
from test_debug import run_on_terminal
from test_ssh import Served

LAUNCH = json.loads((ROOT / ".vscode" / "launch.json").read_text())
TASKS = json.loads((ROOT / ".vscode" / "tasks.json").read_text())
SESSION = ROOT / "tests" / "ide" / "session.js"
PLACES = {"user": "the user-mode emulator", "board": "the emulated board",
          "ssh": "a board over ssh"}


def line_of(source, text, after=0):
    """The number of the first line of a source, past line after, that holds text."""
    lines = (ROOT / source).read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1) if n > after and text in line)


def substituted(value, inputs):
    """A configuration with its variables replaced, as the editor would."""
    text = json.dumps(value)
    for name, replacement in inputs.items():
        text = text.replace("${%s}" % name, replacement)
    assert "${" not in text, text
    return json.loads(text)


def configuration(program, place, inputs):
    name = "%s on %s (CDT GDB)" % (program, PLACES[place])
    found = [c for c in LAUNCH["configurations"] if c["name"] == name]
    assert len(found) == 1, name
    return substituted(found[0], inputs)


def run_task(label, inputs):
    """The task of tasks.json, run as the editor runs a process task."""
    task = substituted(next(t for t in TASKS["tasks"] if t["label"] == label), inputs)
    done = subprocess.run([task["command"]] + task["args"], cwd=task["options"]["cwd"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture(scope="session")
def modules():
    """The pinned adapter and test client, as make test installed them."""
    folder = Path(npm_tools.folder()) / "node_modules"
    if not folder.is_dir():
        pytest.fail("the editor sessions' tools are not installed: make test installs them")
    return folder


@pytest.fixture
def private():
    """TMPDIR of the session's own, short enough for ssh's control socket."""
    folder = Path(tempfile.mkdtemp(prefix="ide."))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def settled(look, seconds=60):
    """What look() gives once it gives nothing, or at the end of seconds."""
    deadline = time.monotonic() + seconds
    while True:
        found = look()
        if not any(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def session(modules, program, place, target, private, tmp_path, served=None, scenario=None):
    """One editor session of a program's configuration (the program's own
    scenario, or another of session.js); what it saw."""
    inputs = {"workspaceFolder": str(ROOT), "input:target": target,
              "input:sshHost": "board", "input:sshConfig": served.config if served else ""}
    config = configuration(program, place, inputs)
    run_task(config["preLaunchTask"], inputs)
    session_file = tmp_path / "session.json"
    session_file.write_text(json.dumps({
        "modules": str(modules), "scenario": scenario or program, "config": config,
        "adapter": str(modules / "cdt-gdb-adapter" / "dist" / "debugTargetAdapter.js"),
        "after_sort": line_of("ordino/ordino.cpp", 'puts("after sort:");'),
        "last_output": EXPECTED[program].decode().splitlines()[-1]}))
    done = subprocess.run(["node", str(SESSION), str(session_file)], capture_output=True, text=True,
                          timeout=2 * TIMEOUT, env=dict(os.environ, TMPDIR=str(private)))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert "error" not in seen, seen["error"] + "".join(seen["outputs"])
    # Nothing of the session is left running, nor in its folder, once
    # what gdb ended has cleaned up.
    assert settled(lambda: (processes_naming(str(private)), list(private.iterdir()))) == ([], [])
    if served:
        assert served.leftovers() == ([], [])
    return seen


def places():
    """(place, target) pairs: each ARM build under test on the emulator,
    on the board and on the board served over ssh."""
    arm = [t for t in TARGETS if t in ("armel", "armhf")]
    cases = [pytest.param("user", t, id="user-" + t) for t in arm]
    cases += [pytest.param("board", t, id="board-" + t) for t in BOARD_TARGETS]
    cases += [pytest.param("ssh", t, id="ssh-" + t,
                           marks=[pytest.mark.slow, pytest.mark.xdist_group("ide-served-" + t)])
              for t in BOARD_TARGETS]
    return cases


@pytest.fixture
def place_of(request):
    """The served board where the case is ssh's, else None."""
    place, target = request.node.callspec.params["place"], request.node.callspec.params["target"]
    if place != "ssh":
        return None
    return request.getfixturevalue("served_" + target)


@pytest.fixture(scope="session")
def served_armel(tmp_path_factory):
    board = Served("armel", tmp_path_factory.mktemp("ide-served-armel"))
    yield board
    board.close()


@pytest.fixture(scope="session")
def served_armhf(tmp_path_factory):
    board = Served("armhf", tmp_path_factory.mktemp("ide-served-armhf"))
    yield board
    board.close()


@pytest.mark.parametrize("place,target", places())
def test_undula_session(modules, place, target, place_of, private, tmp_path):
    seen = session(modules, "undula", place, target, private, tmp_path, place_of)
    source = "undula/undula.cpp"
    loop = line_of(source, "for (count = 0; count < size; count++)")
    first_call = line_of(source, "sinewave(data1, results1, SIZE_DATASET);")
    second_call = line_of(source, "sinewave(data2, results2, SIZE_DATASET);")
    assert seen["function_breakpoints"] == [True]
    # Stopped twice at sinewave, called from main at each call's line.
    assert seen["stops"][0] == seen["stops"][2] == "function breakpoint", seen["stops"]
    for stack, call in ((seen["first"], first_call), (seen["second"], second_call)):
        assert [(f["name"], f["line"]) for f in stack] == [("sinewave", loop), ("main", call)]
        assert stack[0]["source"] == str(ROOT / source)
    locals_ = seen["locals"]
    assert set(locals_) >= {"data", "result", "size", "count"}
    assert re.fullmatch(r"0x[0-9a-f]+ <data1>", locals_["data"]), locals_
    assert re.fullmatch(r"0x[0-9a-f]+ <results1>", locals_["result"]), locals_
    assert locals_["size"] == "1024"
    assert re.fullmatch(r"-?[0-9]+", locals_["count"]), locals_
    # One line stepped over: into the loop's body.
    assert seen["stops"][1] == "step"
    assert (seen["stepped"]["name"], seen["stepped"]["line"]) == (
        "sinewave", line_of(source, "result[count] = (float)sin"))
    # The first pass's result, as the oracle has it.
    expected = reference.buffers()["results1"][128]
    assert reference.f32(float(seen["results1_128"])) == expected, seen["results1_128"]
    # Paused while main sleeps.
    assert ("main", line_of(source, "sleep(howlongtosleep);")) in [
        (f["name"], f["line"]) for f in seen["paused"]], seen["paused"]
    assert len(seen["stops"]) == 4, seen["stops"]
    # The program's own output and its exit status 0 reached the adapter.
    output = "".join(seen["outputs"])
    assert "Value of PI is: 3.141590" in output
    assert re.search(r"\[Inferior 1 \(process \d+\) exited normally\]", output), output
    assert seen["terminated"]


@pytest.mark.parametrize("place,target", places())
def test_ordino_session(modules, place, target, place_of, private, tmp_path):
    seen = session(modules, "ordino", place, target, private, tmp_path, place_of)
    source = "ordino/ordino.cpp"
    assert seen["function_breakpoints"] == [True]
    assert seen["source_breakpoints"] == [True]
    assert (seen["before_at"]["name"], seen["before_at"]["line"]) == (
        "BubbleSort", line_of(source, 'puts("Starting Bubble Sort...");'))
    assert (seen["after_at"]["name"], seen["after_at"]["line"]) == (
        "BubbleSort", line_of(source, 'puts("after sort:");'))
    assert seen["before"] == ["8", "6", "10", "3", "1", "2", "5", "4"]
    assert seen["after"] == ["1", "2", "3", "4", "5", "6", "8", "10"]
    output = "".join(seen["outputs"])
    assert output.count("after sort:\n1 2 3 4 5 6 8 10 \n") == 2, output
    assert re.search(r"exited normally", output), output


# compile_commands.json is the checkout's one: the variants take turns.
@pytest.mark.xdist_group("compile-commands")
def test_compile_commands_name_each_variants_compiler_and_clangd_reads_them():
    for target in TARGETS:
        variant = get_variant(target)
        done = subprocess.run(["make", "-s", "--no-print-directory", "compile_commands.json",
                               "TARGET=" + target], cwd=ROOT, capture_output=True, text=True,
                              timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        entries = json.loads((ROOT / "compile_commands.json").read_text())
        assert [e["file"] for e in entries] == ["undula/undula.cpp", "ordino/ordino.cpp"]
        for entry in entries:
            args = entry["arguments"]
            assert entry["directory"] == str(ROOT)
            assert args[0] == variant.settings["CXX"], args
            assert " ".join(variant.settings["ARCHFLAGS"].split()) in " ".join(args)
            assert args[-1] == entry["file"]
            program = entry["file"].split("/")[0]
            assert args[args.index("-o") + 1] == str(variant.path(program, program + ".o")
                                                      .relative_to(ROOT))
            # clangd takes the variant's compiler from the database, and the
            # source compiles there without an error.
            checked = subprocess.run(["clangd", "--check=" + entry["file"]], cwd=ROOT,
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


def plain_gdb(variant, settings, tmp_path, private):
    script = tmp_path / "session.gdb"
    script.write_text(SCRIPT)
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


def test_attach_at_a_terminal_says_what_it_is_for(reference_build):
    status, output = run_on_terminal(["make", "-s", "--no-print-directory", "attach"],
                                     timeout=60)
    assert status == 2, output
    assert "target remote | make -s --no-print-directory attach" in output


@pytest.mark.parametrize("place,target", [p for p in places() if p.values[0] != "ssh"])
def test_a_session_ended_at_a_breakpoint_leaves_nothing(modules, place, target, private,
                                                        tmp_path):
    # session() finds nothing of it left running, nor in its folder.
    seen = session(modules, "undula", place, target, private, tmp_path, scenario="disconnect")
    assert seen["stops"] == ["function breakpoint"]
    assert seen["disconnected"]

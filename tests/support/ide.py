"""Editor sessions as the tests hold them: the configurations of
.vscode/launch.json, which build the variant they ask for, one session of
session.js, and what each program's session must have shown."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from support import npm_tools
from support import reference
from support.builds import EXPECTED, ROOT, TIMEOUT
from support.own_sockets import processes_naming

LAUNCH = json.loads((ROOT / ".vscode" / "launch.json").read_text())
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


@pytest.fixture(scope="session")
def modules():
    """The pinned adapter and test client, as make test installed them."""
    try:
        return Path(npm_tools.checked())
    except SystemExit as e:
        pytest.fail(str(e))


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
    inputs = {"workspaceFolder": str(ROOT), "input:target": target, "input:boardTarget": target,
              "input:sshHost": "board", "input:sshConfig": served.config if served else ""}
    config = configuration(program, place, inputs)
    session_file = tmp_path / "session.json"
    session_file.write_text(json.dumps({
        "modules": str(modules), "scenario": scenario or program, "config": config,
        "adapter": str(modules / "cdt-gdb-adapter" / "dist" / "debugTargetAdapter.js"),
        "after_sort": line_of("ordino/ordino.cpp", 'puts("after sort:");'),
        "last_output": EXPECTED[program].decode().splitlines()[-1]}))
    env = dict(os.environ, TMPDIR=str(private))
    if place == "board":
        # The board's console log in the test's folder, not the build output.
        env["BOARD_LOG"] = str(tmp_path / "console.log")
    done = subprocess.run(["node", str(SESSION), str(session_file)], capture_output=True, text=True,
                          timeout=2 * TIMEOUT, env=env)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert "error" not in seen, seen["error"] + "".join(seen["outputs"])
    # Nothing of the session is left running, nor in its folder, once
    # what gdb ended has cleaned up.
    assert settled(lambda: (processes_naming(str(private)), list(private.iterdir()))) == ([], [])
    if served:
        # The board's own, once it has cleaned up: it may do so on its own
        # after the session, when it was slow to answer.
        assert settled(served.leftovers) == ([], [])
    return seen



def check_undula(seen):
    """undula's session: two stops at sinewave, its locals, a step, a
    value against the reference, a pause in the sleep, the end."""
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
    # Stopped as main calls sleep(), then paused while main sleeps.
    in_sleep = ("main", line_of(source, "sleep(howlongtosleep);"))
    assert seen["stops"][3] == "function breakpoint", seen["stops"]
    # The C library's sleep, by its internal name where its debug
    # information names it.
    assert seen["asleep"][0]["name"] in ("sleep", "__sleep"), seen["asleep"]
    assert in_sleep == (seen["asleep"][1]["name"], seen["asleep"][1]["line"]), seen["asleep"]
    assert in_sleep in [(f["name"], f["line"]) for f in seen["paused"]], seen["paused"]
    assert len(seen["stops"]) == 5, seen["stops"]
    # The program's own output and its exit status 0 reached the adapter.
    output = "".join(seen["outputs"])
    assert "Value of PI is: 3.141590" in output
    assert re.search(r"\[Inferior 1 \(process \d+\) exited normally\]", output), output
    assert seen["terminated"]


def check_ordino(seen):
    """ordino's session: a's values before and after the bubble sort."""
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


def check_ended_at_a_breakpoint(seen):
    """A session ended at its first stop; session() found nothing left."""
    assert seen["stops"] == ["function breakpoint"]
    assert seen["disconnected"]

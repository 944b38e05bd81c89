"""Odd folder names: a TMPDIR with a comma, a space and a non-ASCII
character works for every command; a checkout path with a space, which
make cannot take, is refused at once, naming it."""
import os
import shutil
import subprocess

import pytest

from conftest import ROOT

ODD = "t, é x"
SESSION = "break PrintArray\ncontinue\nkill\n"

# A command, its settings, and what its standard output shows.
COMMANDS = [
    pytest.param(["run", "ON=board"], b"Starting Selection Sort...", id="run-board"),
    pytest.param(["debug", "ON=board", "PROGRAM=ordino"], b"Breakpoint 2, PrintArray",
                 id="debug-board"),
    pytest.param(["debug", "PROGRAM=ordino"], b"Breakpoint 2, PrintArray", id="debug-user"),
    pytest.param(["plot"], b"waves.png", id="plot", marks=pytest.mark.xdist_group("plot-armel")),
    pytest.param(["profile", "PROGRAM=ordino"], b"BubbleSort", id="profile"),
]


@pytest.mark.parametrize("command,shown", COMMANDS)
def test_odd_tmpdir_works(reference_build, tmp_path, command, shown):
    private = tmp_path / ODD
    private.mkdir()
    script = tmp_path / "session.gdb"
    script.write_text(SESSION)
    env = dict(os.environ, TMPDIR=str(private), BOARD_LOG=str(tmp_path / "console.log"))
    proc = subprocess.run(["make", "-s", "--no-print-directory", *command,
                           "GDBFLAGS=-batch -x %s" % script], cwd=ROOT, env=env,
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, (proc.stdout + proc.stderr).decode()
    assert shown in proc.stdout
    assert list(private.iterdir()) == []


def test_checkout_path_with_a_space_is_refused_at_once(reference_build, tmp_path):
    checkout = tmp_path / "my project"
    checkout.mkdir()
    for name in ("Makefile", "targets", "places"):
        if (ROOT / name).is_dir():
            shutil.copytree(ROOT / name, checkout / name)
        else:
            shutil.copy(ROOT / name, checkout / name)
    for program in ("undula", "ordino"):
        (checkout / program).mkdir()
        shutil.copy(ROOT / program / (program + ".cpp"), checkout / program)
    proc = subprocess.run(["make", "--no-print-directory"], cwd=checkout,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    [line] = proc.stderr.splitlines()
    assert "'%s'" % checkout in line and "a space" in line, line
    assert sorted(p.name for p in (checkout / "undula").iterdir()) == ["undula.cpp"]

"""Shared set-up of the system tests.

TARGETS names the variants under test (the Makefile sets it); for each,
"make test-env" says where its build output is and how to run it.
"""
import os
import shlex
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TARGETS = os.environ.get("TARGETS", "armel").split()
REFERENCE = "armel"


class Variant:
    def __init__(self, name):
        self.name = name
        out = subprocess.run(
            ["make", "-s", "--no-print-directory", "test-env", "TARGET=" + name],
            cwd=ROOT, capture_output=True, text=True, check=True).stdout
        env = dict(line.split("=", 1) for line in out.splitlines())
        self.out = env["OUT"]
        self.emu_command = env["EMU"]
        self.emu = shlex.split(self.emu_command)
        self.gdb = env["GDB"]
        self.sysroot = env["SYSROOT"]

    def __repr__(self):
        return self.name

    def path(self, program, name=None):
        """Path of a build output of a program."""
        return ROOT / program / self.out / (name or program)

    def run(self, argv, **kwargs):
        """Run a built program (on the emulator where there is one)."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", 60)
        return subprocess.run(self.emu + [str(a) for a in argv], **kwargs)

    def debug_env(self):
        """Environment for the launcher scripts."""
        return dict(os.environ, EMU=self.emu_command, GDB=self.gdb,
                    SYSROOT=self.sysroot)

    def debug(self, program, script, tmp_path, timeout=60):
        """Run a gdb script against a program through the project's
        launcher; the program is stopped at main when the script starts."""
        gdb_script = tmp_path / ("%s-%s.gdb" % (self.name, program))
        gdb_script.write_text(script)
        return subprocess.run(
            [str(ROOT / "scripts" / "debug"), str(self.path(program)),
             "-batch", "-x", str(gdb_script)],
            capture_output=True, text=True, timeout=timeout, cwd=ROOT,
            env=self.debug_env())


_variants = {}


def get_variant(name):
    if name not in _variants:
        _variants[name] = Variant(name)
    return _variants[name]


@pytest.fixture(scope="session", params=TARGETS)
def variant(request):
    return get_variant(request.param)


@pytest.fixture(scope="session")
def reference_build():
    """The reference variant, for the tests that are about it alone."""
    if REFERENCE not in TARGETS:
        pytest.skip("the reference variant is not under test")
    return get_variant(REFERENCE)

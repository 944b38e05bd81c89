"""Shared set-up of the system tests.

The Makefile says where the build output is and how to run it, through the
environment: OUT (output folder name), EMU (emulator command, empty for a
native build), GDB and SYSROOT.
"""
import os
import shlex
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
OUT = os.environ.get("OUT", "Debug")
TARGET = os.environ.get("TARGET", "armel")
EMU = shlex.split(os.environ.get(
    "EMU", "qemu-arm -cpu cortex-a9 -L /usr/arm-linux-gnueabi"))
GDB = os.environ.get("GDB", "gdb-multiarch")


def out_path(program, name=None):
    """Path of a build output of a program, for this run's target."""
    return ROOT / program / OUT / (name or program)


def run(argv, **kwargs):
    """Run a built program (on the emulator where there is one)."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 60)
    return subprocess.run(EMU + [str(a) for a in argv], **kwargs)


def debug_session(program, script, tmp_path, timeout=60):
    """Run a gdb script against a program through the project's launcher,
    stopped at main when the script starts.  Returns the finished process."""
    gdb_script = tmp_path / "session.gdb"
    gdb_script.write_text(script)
    return subprocess.run(
        [str(ROOT / "scripts" / "debug"), str(out_path(program)),
         "-batch", "-x", str(gdb_script)],
        capture_output=True, text=True, timeout=timeout, cwd=ROOT)


@pytest.fixture(scope="session")
def session_tmp(tmp_path_factory):
    return tmp_path_factory.mktemp("session")

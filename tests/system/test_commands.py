"""The commands are one registry, and a command line has its settings
checked once: by the make the user started, never again by the makes the
front end starts for it."""
import os
import re
import subprocess

import pytest

from support.builds import ROOT
from front import commands


def makefile_list(name):
    """A list the Makefile spells out, NAME = words \\ words."""
    text = (ROOT / "Makefile").read_text()
    found = re.search(r"^%s = ((?:.*\\\n)*.*)$" % name, text, re.M)
    return found.group(1).replace("\\\n", " ").split()


def test_help_the_makefile_and_the_readme_name_the_registrys_commands():
    names = set(commands.COMMANDS)
    assert set(makefile_list("COMMANDS")) == names
    done = subprocess.run(["make", "-s", "--no-print-directory", "help"], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)
    lines = done.stdout.splitlines()
    start = lines.index("Commands:") + 1
    listed = {line.split()[0] for line in lines[start:lines.index("", start)]}
    assert names <= listed
    readme = (ROOT / "README.md").read_text()
    found = re.search(r"Every command \(([^)]*)\)", readme.replace("\n", " "))
    assert set(re.findall(r"`([a-z-]+)`", found.group(1))) == names
    for command in commands.COMMANDS.values():
        assert command.about and "\n" not in command.about, command.name


@pytest.fixture
def counted(tmp_path):
    """A PYTHON that logs each front end it starts, one line of arguments."""
    log = tmp_path / "started"
    python = tmp_path / "python"
    python.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >>%s\nexec /usr/bin/python3 "$@"\n'
                      % log)
    python.chmod(0o755)

    def checks(argv, env=None, **kwargs):
        if log.exists():
            log.unlink()
        done = subprocess.run(argv + ["PYTHON=%s" % python], cwd=kwargs.pop("cwd", ROOT),
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})), **kwargs)
        assert done.returncode == 0, done.stderr
        started = log.read_text().splitlines() if log.exists() else []
        return [line for line in started if line.startswith("-m front check")]
    return checks


def test_a_command_line_is_checked_once(reference_build, counted):
    # run: make checks; the front end's make all and its facts ask nothing.
    assert len(counted(["make", "-s", "run", "PROGRAM=ordino"])) == 1
    assert len(counted(["make", "-s", "vars"])) == 1


def test_only_a_make_the_front_end_started_skips_the_check(reference_build, counted, tmp_path):
    # As the front end starts its makes: told in the environment.
    assert counted(["make", "-s", "vars"], env={"FRONT_CHECKED": "1"}) == []
    # The same word on the command line, or a make the user's own make
    # starts, is checked as any other.
    assert len(counted(["make", "-s", "vars", "FRONT_CHECKED=1"])) == 1
    outer = tmp_path / "outer.mk"
    outer.write_text("all:\n\t@$(MAKE) -s -C %s vars PYTHON=$(PYTHON)\n" % ROOT)
    assert len(counted(["make", "-s", "-f", str(outer)], cwd=tmp_path)) == 1


def test_a_command_gets_the_facts_make_vars_prints_every_build_setting_among_them(tmp_path):
    from front import settings
    from front.context import facts
    kept = tmp_path / "facts"
    python = tmp_path / "python"
    python.write_text('#!/bin/sh\n[ "$3" = help ] && printf "%%s" "$FRONT_FACTS" >%s\n'
                      'exec /usr/bin/python3 "$@"\n' % kept)
    python.chmod(0o755)
    given = ["PYTHON=%s" % python, "CXXFLAGS=-DA='$(HOME) x'", "TARGET=armhf"]
    subprocess.run(["make", "-s", "help"] + given, cwd=ROOT, check=True,
                   capture_output=True, timeout=60)
    printed = subprocess.run(["make", "-s", "vars"] + given, cwd=ROOT, check=True,
                             capture_output=True, text=True, timeout=60).stdout
    assert facts(kept.read_text()) == facts(printed)
    assert facts(printed)["CXXFLAGS"] == "-DA='$(HOME) x'"
    assert {row.name for row in settings.TABLE if row.build} <= set(facts(printed))

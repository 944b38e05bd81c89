"""make help names what the Makefile accepts: the values it checks
settings against, every setting a user may give, and real commands."""
import re
import subprocess

import pytest

from support.builds import ROOT


def make(*args):
    return subprocess.run(["make", "--no-print-directory", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture(scope="module")
def help_text():
    done = make("-s", "help")
    assert done.returncode == 0, done.stderr
    return done.stdout


def accepted(setting):
    """The values the Makefile's own refusal of a setting names."""
    done = make("-s", setting + "=no-such", "help")
    assert done.returncode != 0
    found = re.search(r"%s 'no-such': use one of ([^.\n]+)" % setting, done.stderr)
    assert found, done.stderr
    return set(found.group(1).split())


def listed(text, setting):
    """The values help lists under a setting, each with its line of text."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.split()[:1] == [setting])
    values = {}
    for line in lines[start + 1:]:
        if not line.startswith("    "):
            break
        if not line.startswith("      "):
            name, _, about = line.strip().partition(" ")
            values[name] = about.strip()
    return values


@pytest.mark.parametrize("setting", ["TARGET", "CONFIG", "ON"])
def test_help_lists_exactly_the_accepted_values_each_described(help_text, setting):
    values = listed(help_text, setting)
    assert set(values) == accepted(setting)
    assert all(values.values()), values


def settings_of(path):
    return set(re.findall(r"^([A-Z][A-Z0-9_]*)\s*\?=", path.read_text(), re.M))


def test_help_names_every_setting_a_user_may_give(help_text):
    sources = [ROOT / "Makefile"] + sorted(ROOT.glob("targets/*.mk"))
    settings = set().union(*map(settings_of, sources)) | {"CXX", "CC", "V"}
    named = {line.split()[0] for line in help_text.splitlines() if line.startswith("  ")}
    assert settings - named == set()


def test_help_commands_are_the_makefiles_targets(help_text):
    lines = help_text.splitlines()
    start = lines.index("Commands:") + 1
    commands = [c.split()[0] for c in lines[start:lines.index("", start)]]
    assert {"all", "run", "test", "install", "uninstall", "help"} <= set(commands)
    database = make("-pq", "help").stdout
    targets = set(re.findall(r"^([a-z][a-z0-9-]*):", database, re.M))
    assert set(commands) - targets == set()

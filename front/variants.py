"""The variants and the configurations, one description each in
targets/NAME.mk and configs/NAME.mk, which make includes and which is
read here too: lines NAME ?= VALUE or NAME := VALUE, comments first.  Its
first sentence says what the variant or configuration is."""
import os
import re

from . import ROOT

TARGETS = os.path.join(ROOT, "targets")
CONFIGS = os.path.join(ROOT, "configs")
LINE = re.compile(r"([A-Z][A-Z0-9_]*)\s*[?:]?=\s*(.*)")
# The programs, each built from PROGRAM/PROGRAM.cpp, and what each prints
# whole, in PROGRAM/expected.txt.
PROGRAMS = ("undula", "ordino")


def names(folder=TARGETS):
    return sorted(n[:-len(".mk")] for n in os.listdir(folder) if n.endswith(".mk"))


def configs():
    return names(CONFIGS)


def about_of(comments):
    """The first sentence of a description's opening comment."""
    text = " ".join(comments)
    return re.split(r"(?<=\.)\s+(?=[A-Z])|\.\s\s", text)[0].rstrip(".").strip()


def read(name, folder=TARGETS):
    """A description as a dict, with "about" its first sentence."""
    facts, comments = {}, []
    path = os.path.join(folder, name + ".mk")
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                if not facts:
                    comments.append(line.lstrip("#").strip())
                continue
            found = LINE.fullmatch(line)
            if found:
                facts[found.group(1)] = found.group(2).strip()
            elif line:
                raise ValueError("%s: not a line NAME ?= VALUE: %r"
                                 % (os.path.relpath(path, ROOT), line))
    facts["about"] = about_of(comments)
    return facts


def with_board():
    """The variants the emulated board runs: those that name its userland."""
    return [n for n in names() if read(n).get("BOARD_ARCH")]


def expected(program):
    with open(os.path.join(ROOT, program, "expected.txt"), "rb") as f:
        return f.read()

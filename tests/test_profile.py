"""make profile: guest instructions and calls by function, exact."""
import csv
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ROOT, TARGETS, copy_sources, get_variant

# One worker makes all the profiles, at once.
pytestmark = pytest.mark.xdist_group("profile")

ARM = [t for t in ("armel", "armhf") if t in TARGETS]

# The road of one undula run on the reference build: (function, object)
# and its calls.  Per fill element, for each ramp: one conversion, one
# division, one widening, one multiplication, one narrowing; per kernel
# element: one widening and one narrowing.
UNDULA_CALLS = {
    ("main", "undula"): 1,
    ("sinewave", "undula"): 2,
    ("sin", "libm.so.6"): 2048,
    ("__aeabi_ui2f", "undula"): 2048,
    ("__aeabi_fdiv", "undula"): 2048,
    ("__aeabi_dmul", "undula"): 2048,
    ("__aeabi_f2d", "undula"): 4096,
    ("__aeabi_d2f", "undula"): 4096,
    ("printf", "libc.so.6"): 1,
    ("sleep", "libc.so.6"): 1,
    ("fflush", "libc.so.6"): 1,
}
ORDINO_CALLS = {
    ("PrintArray(int*, int)", "ordino"): 4,
    ("BubbleSort(int*, int)", "ordino"): 1,
    ("SelectionSort(int*, int)", "ordino"): 1,
    ("puts", "libc.so.6"): 8,
    ("putchar", "libc.so.6"): 4,
}
# The run-time ABI's floating-point routines: arithmetic, comparisons and
# conversions to or from a float or a double.
FP_ROUTINE = re.compile(r"__aeabi_(c?[fd](add|sub|rsub|mul|div|neg|cmp\w*|eq|lt|le|ge|gt|un)"
                        r"|[fd]2\w+|\w+2[fd])$")


def parse_csv(text):
    rows = list(csv.reader(text.splitlines()))
    assert rows[0] == ["function", "object", "calls", "instructions"]
    return {(r[0], r[1]): (int(r[2]), int(r[3])) for r in rows[1:]}


def make_profile(target, program, checkout=ROOT, env=None):
    proc = subprocess.run(["make", "-s", "--no-print-directory", "profile",
                           "TARGET=" + target, "PROGRAM=" + program],
                          capture_output=True, text=True, timeout=300, cwd=checkout, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    path = checkout / program / get_variant(target).out / "profile.csv"
    return proc.stdout, path.read_bytes()


# What a checkout needs to build and profile the programs.
CHECKOUT = ["Makefile", "targets", "front", "scripts/install-deps",
            "undula/undula.cpp", "ordino/ordino.cpp"]


def checkout_profile(folder, target, env):
    """make profile of undula in a copy of the project of its own."""
    copy_sources(folder, CHECKOUT)
    return make_profile(target, "undula", folder, env)


def script_profile(target, program, out, *options, **kwargs):
    variant = get_variant(target)
    return profile_of(variant, variant.path(program), out, *options, **kwargs)


def profile_of(variant, path, out, *options, **kwargs):
    """The profile of the program at path, on the variant's emulator."""
    proc = subprocess.run(["/usr/bin/python3", "-m", "front.profile", "--csv", str(out),
                           "--emu", variant.emu_command, "--sysroot", variant.sysroot,
                           *options, str(path)],
                          capture_output=True, text=True, timeout=180,
                          env=dict(kwargs.pop("env", os.environ), PYTHONPATH=str(ROOT)),
                          **kwargs)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return parse_csv(out.read_text())


# The counts of tests/profile_fixture.S, known from its code, the same as
# ARM and as Thumb code.
FIXTURE_ROWS = {
    ("_start", "fixture"): (1, 19),
    ("straight", "fixture"): (3, 12),
    # Nested: the inner range wins, and ends where its size says.
    ("outer", "fixture"): (3, 12),
    ("inner", "fixture"): (3, 6),
    # Side by side: no instruction moves across the boundary.
    ("first", "fixture"): (1, 2),
    ("second", "fixture"): (1, 3),
    # No function symbol: counted under its section.
    (".text", "fixture"): (0, 2),
}


@pytest.mark.parametrize("code", [[], ["-DTHUMB"]], ids=["arm", "thumb"])
def test_counts_known_from_the_code(reference_build, tmp_path, code):
    settings = reference_build.settings
    binary = tmp_path / "fixture"
    subprocess.run(settings["CXX"].split() + settings["ARCHFLAGS"].split() + code +
                   ["-nostdlib", "-static", "-o", str(binary),
                    str(ROOT / "tests" / "profile_fixture.S")], check=True)
    assert profile_of(reference_build, binary, tmp_path / "profile.csv") == FIXTURE_ROWS


@pytest.fixture(scope="module")
def profiles(tmp_path_factory):
    """Every profile the tests look at, made side by side."""
    if not ARM:
        pytest.skip("no ARM variant under test")
    tmp = tmp_path_factory.mktemp("profiles")
    odd = tmp / "elsewhere"
    odd.mkdir()
    jobs = {}
    with ThreadPoolExecutor(max_workers=8) as pool:
        for target in ARM:
            for program in ("undula", "ordino"):
                jobs[target, program] = pool.submit(make_profile, target, program)
        reference = ARM[0]
        jobs["again"] = pool.submit(make_profile, reference, "undula")
        jobs["singlestep"] = pool.submit(script_profile, reference, "undula",
                                         tmp / "singlestep.csv", "--singlestep")
        # Another caller: its environment, working directory and a file for
        # the program's output.
        caller = dict(os.environ, HOME="/nonexistent", LANG="de_DE.UTF-8",
                      PADDING="x" * 3000)
        jobs["elsewhere"] = pool.submit(script_profile, reference, "undula",
                                        odd / "profile.csv", "--stdout", str(odd / "out.txt"),
                                        cwd=odd, env=caller)
        # Two more checkouts, at other depths, of other users at other
        # terminals.
        jobs["near"] = pool.submit(checkout_profile, tmp / "c", reference,
                                   dict(os.environ, USER="a", LOGNAME="a", TERM="dumb"))
        deep = tmp / "a-much-longer-folder-name" / "further" / "down" / "checkout"
        jobs["deep"] = pool.submit(checkout_profile, deep, reference,
                                   dict(os.environ, USER="someone-else", LOGNAME="x",
                                        TERM="xterm-256color", HOME=str(tmp)))
    return {key: job.result() for key, job in jobs.items()}


def table(profiles, target, program):
    return parse_csv(profiles[target, program][1].decode())


def calls(rows, expected):
    return {key: rows.get(key, (0, 0))[0] for key in expected}


def test_undula_road_on_the_reference_build(profiles):
    if "armel" not in ARM:
        pytest.skip("the reference build is not under test")
    rows = table(profiles, "armel", "undula")
    assert calls(rows, UNDULA_CALLS) == UNDULA_CALLS
    assert all(FP_ROUTINE.match(name) for name, _ in UNDULA_CALLS if name.startswith("__aeabi"))


def test_hard_float_runs_no_floating_point_routine(profiles):
    if "armhf" not in ARM:
        pytest.skip("the hard-float build is not under test")
    rows = table(profiles, "armhf", "undula")
    assert [name for name, _ in rows if FP_ROUTINE.match(name)] == []
    assert rows["sin", "libm.so.6"][0] == 2048
    assert rows["sinewave", "undula"][0] == 2


def test_ordino_calls_and_sorts_alike_on_both_float_abis(profiles):
    sorts = {}
    for target in ARM:
        rows = table(profiles, target, "ordino")
        assert calls(rows, ORDINO_CALLS) == ORDINO_CALLS, target
        sorts[target] = {name: rows[name, "ordino"][1]
                         for name in ("BubbleSort(int*, int)", "SelectionSort(int*, int)")}
    assert len({tuple(s.items()) for s in sorts.values()}) == 1, sorts


def test_rows_add_up_to_the_printed_total(profiles):
    out, data = profiles[ARM[0], "undula"]
    total = int(out.splitlines()[-1].split()[-1])
    assert out.splitlines()[-1].split()[0] == "total"
    assert sum(insns for _, insns in parse_csv(data.decode()).values()) == total
    assert len(out.splitlines()) == len(data.decode().splitlines()) + 1


def test_one_instruction_blocks_give_the_same_counts(profiles):
    # With every block one instruction long, each execution the emulator
    # logs is one instruction: no block bookkeeping is left to go wrong.
    assert profiles["singlestep"] == table(profiles, ARM[0], "undula")


def test_same_profile_whoever_asks(profiles):
    assert profiles["again"][1] == profiles[ARM[0], "undula"][1]
    own = {k: v for k, v in profiles["elsewhere"].items() if k[1] == "undula"}
    ref = {k: v for k, v in table(profiles, ARM[0], "undula").items() if k[1] == "undula"}
    assert own == ref
    assert ("sinewave", "undula") in own


def test_same_profile_in_any_checkout(profiles):
    # Every row, the C library's start-up too, whatever the checkout's path.
    here = profiles[ARM[0], "undula"]
    assert profiles["near"][1] == here[1]
    assert profiles["deep"][1] == here[1]
    assert profiles["deep"][0] == here[0]

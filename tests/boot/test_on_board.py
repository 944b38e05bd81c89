"""make bench and make profile where the program really runs: the
emulated board booted (ON=board) and served as a user's board (ON=ssh)."""
import csv
import os
import re

import pytest

from support.builds import BOARD_TARGETS, ROOT, get_variant, leftovers, make
from test_ssh import SERVED, SERVED_REFERENCE, served  # noqa: F401 (a fixture)

TIMES = re.compile(r"  mean (\d+\.\d{3}) s, min (\d+\.\d{3}) s, max (\d+\.\d{3}) s\n")
BOARD_LINE = re.compile(r"board: ARMv7 Processor rev \d+ \(v7l\) \(Cortex-A9\), 1 core, "
                        r"ARM-Versatile Express; Linux \S+-armmp armv7l\n")


def check_bench(done):
    """A bench's report: what the board is, five runs of about a second
    each (undula sleeps one), in order mean, min, max."""
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert BOARD_LINE.search(out), out
    assert "undula on the board, 5 runs (one-second sleep included" in out, out
    mean, low, high = (float(t) for t in TIMES.search(out).groups())
    assert 1.0 <= low <= mean <= high < 30, out
    assert "machine code: identical" in out


@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_bench_on_the_board_reports_its_times_and_leaves_nothing(target, private):
    done = make(target, "bench", "ON=board", env=dict(os.environ, TMPDIR=str(private)),
                text=True)
    check_bench(done)
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("served", SERVED, indirect=True)
def test_bench_over_ssh_reports_the_boards_times_and_leaves_nothing(served, private):
    done = make(served.target, "bench", "ON=ssh", env=dict(served.env, TMPDIR=str(private)),
                text=True)
    check_bench(done)
    assert served.leftovers() == ([], [])
    assert leftovers(private) == ([], [])


def own_functions(folder, program):
    """The program's own functions in a profile's CSV: (calls, instructions)."""
    rows = csv.DictReader((folder / "profile.csv").read_text().splitlines())
    return {r["function"]: (int(r["calls"]), int(r["instructions"])) for r in rows
            if r["object"] == program}


def emulator_profile(target, program, tmp_path):
    """The user-mode profile's own functions, kept before the board's
    profile writes over its files."""
    done = make(target, "profile", "PROGRAM=" + program, text=True)
    assert done.returncode == 0, done.stderr
    return own_functions(ROOT / program / get_variant(target).out, program)


def check_board_profile(done, target, program, expected, place):
    assert done.returncode == 0, done.stdout + done.stderr
    folder = ROOT / program / get_variant(target).out
    got = own_functions(folder, program)
    assert got == expected, {k: (got.get(k), expected.get(k)) for k in set(got) | set(expected)
                             if got.get(k) != expected.get(k)}
    for name in ("callgrind.out", "stacks.folded", "flame.svg", "flame.png"):
        assert (folder / name).stat().st_size > 0
    assert "Counted on the board (%s) by callgrind" % place in done.stdout


# Each writes into the build's folder, as the user-mode profile does.
@pytest.mark.xdist_group("profile")
@pytest.mark.parametrize("target,program", [(t, p) for t in BOARD_TARGETS
                                            for p in ("undula", "ordino")])
def test_profile_on_the_board_gives_the_programs_own_functions_exactly(target, program,
                                                                       tmp_path, private):
    expected = emulator_profile(target, program, tmp_path)
    done = make(target, "profile", "ON=board", "PROGRAM=" + program,
                env=dict(os.environ, TMPDIR=str(private)), text=True)
    check_board_profile(done, target, program, expected, "board")
    assert "The board's libraries are the emulator's." in done.stdout
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("served", SERVED, indirect=True)
def test_profile_over_ssh_gives_the_programs_own_functions_and_leaves_nothing(served,
                                                                              tmp_path):
    expected = emulator_profile(served.target, "undula", tmp_path)
    done = make(served.target, "profile", "ON=ssh", env=served.env, text=True)
    check_board_profile(done, served.target, "undula", expected, "ssh")
    assert served.leftovers() == ([], [])


@pytest.mark.parametrize("served", SERVED_REFERENCE, indirect=True)
def test_a_board_without_room_for_callgrind_says_so_in_one_line(served):
    # The board's /tmp (in memory) filled up to what it takes, or to what
    # leaves callgrind too little memory.
    served.ssh("free=$(awk '$1 == \"MemAvailable:\" { print $2 }' /proc/meminfo); "
               "dd if=/dev/zero of=/tmp/fill bs=1024 count=$((free - 16384))")
    try:
        done = make(served.target, "profile", "ON=ssh", env=served.env, text=True)
    finally:
        served.ssh("rm -f /tmp/fill")
    assert done.returncode != 0
    lines = [line for line in done.stderr.splitlines() if not line.startswith("make")]
    assert len(lines) == 1 and re.fullmatch(
        r"ssh: no room for callgrind there: (its folder has \d+ MB free, callgrind and its "
        r"file need about \d+ MB|it has \d+ MB of memory free, callgrind needs about \d+ MB)",
        lines[0]), done.stderr
    assert served.leftovers() == ([], [])

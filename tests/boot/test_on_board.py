"""make bench and make profile where the program really runs: the
emulated board booted (ON=board) and served as a user's board (ON=ssh),
from a copy of the project whose build output they write into."""
import csv
import os
import re

import pytest

from support.builds import BOARD_SOURCES, BOARD_TARGETS, copy_sources, get_variant, leftovers, make
from test_ssh import on_boards, on_reference, served  # noqa: F401 (a fixture)

# The served boards of these tests: boards of their own, beside the ssh
# tests' boards; the profile, the longest, and the board left without
# room each on one of its own.
BENCH, PROFILE, NO_ROOM = on_boards(5), on_boards(8), on_reference(9)
TIMES = re.compile(r"  mean (\d+\.\d{3}) s, min (\d+\.\d{3}) s, max (\d+\.\d{3}) s\n")
BOARD_LINE = re.compile(r"board: ARMv7 Processor rev \d+ \(v7l\) \(Cortex-A9\), 1 core, "
                        r"ARM-Versatile Express; Linux \S+-armmp armv7l\n")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A copy of the project with the programs and the board's image built
    for each ARM variant."""
    folder = tmp_path_factory.mktemp("on-board") / "project"
    copy_sources(folder, BOARD_SOURCES)
    for target in BOARD_TARGETS:
        done = make(target, "all", "board-image", "board-keys", cwd=folder, text=True)
        assert done.returncode == 0, done.stderr
    return folder


def in_project(project, target, *args, env=None, private=None):
    """make in the copy, its console logs and private folders the test's."""
    env = dict(env or os.environ, BOARD_LOG=str(project.parent / "console.log"))
    if private is not None:
        env.update(TMPDIR=str(private))
    return make(target, *args, cwd=project, env=env, text=True)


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
def test_bench_on_the_board_reports_its_times_and_leaves_nothing(project, target, private):
    check_bench(in_project(project, target, "bench", "ON=board", private=private))
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("served", BENCH, indirect=True)
def test_bench_over_ssh_reports_the_boards_times_and_leaves_nothing(project, served, private):
    check_bench(in_project(project, served.target, "bench", "ON=ssh", env=served.env,
                           private=private))
    assert served.leftovers() == ([], [])
    assert leftovers(private) == ([], [])


def own_functions(project, target, program):
    """The program's own functions in the profile's CSV: (calls, instructions)."""
    path = project / program / get_variant(target).out / "profile.csv"
    rows = csv.DictReader(path.read_text().splitlines())
    return {r["function"]: (int(r["calls"]), int(r["instructions"])) for r in rows
            if r["object"] == program}


def emulator_profile(project, target, program):
    """The user-mode profile's own functions, read before the board's
    profile writes over its files."""
    done = in_project(project, target, "profile", "PROGRAM=" + program)
    assert done.returncode == 0, done.stderr
    return own_functions(project, target, program)


def check_board_profile(done, project, target, program, expected, place):
    assert done.returncode == 0, done.stdout + done.stderr
    got = own_functions(project, target, program)
    assert got == expected, {k: (got.get(k), expected.get(k)) for k in set(got) | set(expected)
                             if got.get(k) != expected.get(k)}
    folder = project / program / get_variant(target).out
    for name in ("callgrind.out", "stacks.folded", "flame.svg", "flame.png"):
        assert (folder / name).stat().st_size > 0
    assert "Counted on the board (%s) by callgrind" % place in done.stdout


@pytest.mark.parametrize("target,program", [(t, p) for t in BOARD_TARGETS
                                            for p in ("undula", "ordino")])
def test_profile_on_the_board_gives_the_programs_own_functions_exactly(project, target, program,
                                                                       private):
    expected = emulator_profile(project, target, program)
    done = in_project(project, target, "profile", "ON=board", "PROGRAM=" + program,
                      private=private)
    check_board_profile(done, project, target, program, expected, "board")
    assert "The board's libraries are the emulator's." in done.stdout
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("served", PROFILE, indirect=True)
def test_profile_over_ssh_gives_the_programs_own_functions_and_leaves_nothing(project, served,
                                                                              private):
    expected = emulator_profile(project, served.target, "undula")
    done = in_project(project, served.target, "profile", "ON=ssh", env=served.env,
                      private=private)
    check_board_profile(done, project, served.target, "undula", expected, "ssh")
    assert served.leftovers() == ([], [])


@pytest.mark.parametrize("served", NO_ROOM, indirect=True)
def test_a_board_without_room_for_callgrind_says_so_in_one_line(project, served, private):
    # The board's /tmp (in memory) filled up to what it takes, or to what
    # leaves callgrind too little memory.
    served.ssh("free=$(awk '$1 == \"MemAvailable:\" { print $2 }' /proc/meminfo); "
               "dd if=/dev/zero of=/tmp/fill bs=1024 count=$((free - 16384))")
    try:
        done = in_project(project, served.target, "profile", "ON=ssh", env=served.env,
                          private=private)
    finally:
        served.ssh("rm -f /tmp/fill")
    assert done.returncode != 0
    lines = [line for line in done.stderr.splitlines() if not line.startswith("make")]
    assert len(lines) == 1 and re.fullmatch(
        r"ssh: no room for callgrind there: (its folder has \d+ MB free, callgrind and its "
        r"file need about \d+ MB|it has \d+ MB of memory free, callgrind needs about \d+ MB)",
        lines[0]), done.stderr
    assert served.leftovers() == ([], [])

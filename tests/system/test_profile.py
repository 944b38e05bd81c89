"""make profile: guest instructions by function, line and call stack, exact, and its views."""
import csv
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.builds import ROOT, SOURCES, TARGETS, copy_sources, get_variant
from front.profile import runner as profiler
from support.browser import Browser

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


def parse_csv(text, column=None):
    """(function, object) -> (calls, instructions), or the one column named."""
    rows = list(csv.reader(text.splitlines()))
    assert rows[0] == ["function", "object", "calls", "instructions", "inclusive"]
    if column:
        return {(r[0], r[1]): int(r[rows[0].index(column)]) for r in rows[1:]}
    return {(r[0], r[1]): (int(r[2]), int(r[3])) for r in rows[1:]}


def make_profile(target, program, checkout, env=None):
    proc = subprocess.run(["make", "-s", "--no-print-directory", "profile",
                           "TARGET=" + target, "PROGRAM=" + program],
                          capture_output=True, text=True, timeout=300, cwd=checkout, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    folder = checkout / program / get_variant(target).out
    return proc.stdout, (folder / "profile.csv").read_bytes(), \
        (folder / "callgrind.out").read_bytes()


def checkout_profile(folder, target, env):
    """make profile of undula in a copy of the project of its own."""
    copy_sources(folder, SOURCES)
    return make_profile(target, "undula", folder, env)


def built_copy(folder):
    """A copy of the project with the ARM variants built: the profiles
    write into its build output, not the user's."""
    copy_sources(folder, SOURCES)
    with ThreadPoolExecutor() as pool:
        for done in pool.map(lambda t: subprocess.run(
                ["make", "-s", "all", "TARGET=" + t], cwd=folder, capture_output=True,
                timeout=300), ARM):
            assert done.returncode == 0, done.stderr
    return folder


def script_profile(target, program, out, *options, **kwargs):
    variant = get_variant(target)
    return profile_of(variant, variant.path(program), out, *options, **kwargs)


def profile_of(variant, path, out, *options, **kwargs):
    """The profile of the program at path, on the variant's emulator."""
    prefix = kwargs.pop("prefix", [])
    proc = subprocess.run(prefix + ["/usr/bin/python3", "-m", "front.profile", "--csv", str(out),
                                    "--emu", variant.emu_command, "--sysroot", variant.sysroot,
                                    *libc_option(variant), *options, str(path)],
                          capture_output=True, text=True, timeout=180,
                          env=dict(kwargs.pop("env", os.environ), PYTHONPATH=str(ROOT)),
                          **kwargs)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return parse_csv(out.read_text())


def profile_files(variant, path, folder):
    """As make_profile gives them: no summary, the CSV and callgrind files."""
    folder.mkdir()
    profile_of(variant, path, folder / "profile.csv", "--callgrind", str(folder / "callgrind.out"))
    return None, (folder / "profile.csv").read_bytes(), (folder / "callgrind.out").read_bytes()


def libc_option(variant):
    """The board's C library, as make profile takes it, where there is one."""
    libc = variant.settings["BOARD_LIBC"] if variant.settings["BOARD_ARCH"] else ""
    return ["--libc", libc] if libc else []


# The counts of tests/profile_fixture.S, known from its code, the same as
# ARM and as Thumb code.
FIXTURE_ROWS = {
    ("_start", "fixture"): (1, 24),
    # Three calls, and tail's tail call.
    ("straight", "fixture"): (4, 16),
    # Nested: the inner range wins, and ends where its size says.
    ("outer", "fixture"): (3, 12),
    ("inner", "fixture"): (3, 6),
    ("tail", "fixture"): (1, 2),
    # Shared code counts for the entry point called.
    ("entry_a", "fixture"): (1, 4),
    ("entry_b", "fixture"): (1, 3),
    # Side by side: no instruction moves across the boundary.
    ("first", "fixture"): (1, 2),
    ("second", "fixture"): (1, 3),
    # Three calls deep, two of them its own.
    ("recurse", "fixture"): (3, 14),
    # No function symbol: named by its address ("bare" here), as it is
    # called.
    ("bare", "fixture"): (1, 2),
}
# Caller -> callee: calls, inclusive instructions.
FIXTURE_EDGES = {
    ("_start", "straight"): (3, 12),
    ("_start", "outer"): (3, 12 + 6),
    ("outer", "inner"): (3, 6),
    ("_start", "first"): (1, 2),
    ("_start", "second"): (1, 3),
    ("_start", "bare"): (1, 2),
    ("_start", "tail"): (1, 2 + 4),
    ("tail", "straight"): (1, 4),
    ("_start", "entry_a"): (1, 4),
    ("_start", "entry_b"): (1, 3),
    # A recursion's cost is its first call's already: its calls of itself
    # add nothing more.
    ("_start", "recurse"): (1, 14),
    ("recurse", "recurse"): (2, 0),
}


def fixture(variant, folder, code):
    settings = variant.settings
    binary = folder / "fixture"
    subprocess.run(settings["CXX"].split() + settings["ARCHFLAGS"].split() + code +
                   ["-nostdlib", "-static", "-o", str(binary),
                    str(ROOT / "tests" / "profile_fixture.S")], check=True)
    return binary


def bare(name):
    """The fixture's one function without a symbol, named by its address."""
    return "bare" if re.match(r"0x[0-9a-f]{8}$", name) else name


@pytest.mark.parametrize("code", [[], ["-DTHUMB"]], ids=["arm", "thumb"])
def test_counts_known_from_the_code(reference_build, tmp_path, code):
    binary = fixture(reference_build, tmp_path, code)
    rows = profile_of(reference_build, binary, tmp_path / "profile.csv")
    assert {(bare(name), obj): row for (name, obj), row in rows.items()} == FIXTURE_ROWS
    result = profiler.counted(str(binary), reference_build.emu_command, reference_build.sysroot)
    edges = {}
    for (caller, _, callee), (count, inclusive) in result.edges.items():
        key = (caller.name, bare(callee.name))
        edges[key] = tuple(a + b for a, b in zip(edges.get(key, (0, 0)), (count, inclusive)))
    assert edges == FIXTURE_EDGES
    start = next(f for f in result.functions.values() if f.name == "_start")
    assert start.inclusive == result.total == sum(n for _, n in FIXTURE_ROWS.values())
    # Viewers add up the calls of the file likewise: each function's
    # inclusive cost is what its first call to the last return ran.
    callgrind = tmp_path / "callgrind.out"
    profile_of(reference_build, binary, tmp_path / "again.csv", "--callgrind", str(callgrind))
    _, inclusive, _ = annotate(callgrind, "--inclusive=yes", "--threshold=100")
    assert inclusive["recurse", "fixture"] == 14
    assert inclusive["_start", "fixture"] == result.total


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
        copy = pool.submit(built_copy, tmp / "checkout")
        reference = ARM[0]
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
                                        TERM="xterm-256color", HOME=str(tmp),
                                        BOARD_CACHE=get_variant(reference).settings["BOARD_CACHE"]))
        checkout = copy.result()
        for target in ARM:
            for program in ("ordino",) if target == reference else ("undula", "ordino"):
                jobs[target, program] = pool.submit(make_profile, target, program, checkout)
        jobs[reference, "undula"] = pool.submit(make_profile, reference, "undula", checkout)
        # The same program profiled again, meanwhile, into files of its own.
        jobs["again"] = pool.submit(profile_files, get_variant(reference),
                                    checkout / "undula" / get_variant(reference).out / "undula",
                                    tmp / "again")
    found = {key: job.result() for key, job in jobs.items()}
    found["checkout"] = checkout
    return found


def table(profiles, target, program):
    return parse_csv(profiles[target, program][1].decode())


def written(profiles, target, program, tmp_path):
    """The reference profile's callgrind file, in a file of the test's own."""
    path = tmp_path / "callgrind.out"
    path.write_bytes(profiles[target, program][2])
    return path


def calls(rows, expected):
    return {key: rows.get(key, (0, 0))[0] for key in expected}


def test_undula_road_on_the_reference_build(profiles):
    if "armel" not in ARM:
        pytest.skip("the reference build is not under test")
    rows = table(profiles, "armel", "undula")
    assert calls(rows, UNDULA_CALLS) == UNDULA_CALLS
    assert all(FP_ROUTINE.match(name) for name, _ in UNDULA_CALLS if name.startswith("__aeabi"))
    # libm's own copies of the routines are functions of their own, not
    # a section's code.
    libm = {name: insns for (name, obj), (_, insns) in rows.items() if obj == "libm.so.6"}
    unnamed = sum(insns for name, insns in libm.items() if name.startswith("."))
    assert unnamed < 0.05 * sum(libm.values()), libm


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


def number(text):
    return int(text.replace(",", ""))


def test_summary_tells_the_story_first(profiles):
    out, data, _ = profiles[ARM[0], "undula"]
    lines = out.splitlines()
    total = number(re.match(r"undula: ([\d,]+) instructions$", lines[0]).group(1))
    assert sum(insns for _, insns in parse_csv(data.decode()).values()) == total
    # The wall time, most of it the program's one-second sleep.
    wall, blocked = re.match(r"  ([\d.]+) s of wall time on the emulator, untraced; ([\d.]+) s "
                             r"of it \([\d.]+ %\) blocked in clock_nanosleep, the program's "
                             r"sleep$", lines[1]).groups()
    assert 0.95 <= float(blocked) <= 1.2 and float(wall) > float(blocked), lines[1]
    # The hottest paths from main, indented by depth: main, sinewave,
    # sin, and sin's double-precision helpers.
    start = lines.index(next(line for line in lines if line.startswith("The program's own work")))
    tree = []
    for line in lines[start + 1:]:
        match = re.match(r" +[\d.]+ % +([\d,]+)  ( *)(.+), ([\d,]+) calls?$", line)
        if not match:
            break
        tree.append((len(match.group(2)) // 2, match.group(3), number(match.group(1))))
    assert tree[:3] == [(0, "main (undula)", tree[0][2]), (1, "sinewave (undula)", tree[1][2]),
                        (2, "sin (libm.so.6)", tree[2][2])], tree
    helpers = [name for depth, name, _ in tree[3:] if depth == 3]
    assert {"__aeabi_dadd (libm.so.6)", "__aeabi_dmul (libm.so.6)",
            "__aeabi_dsub (libm.so.6)"} <= set(helpers), tree
    inclusive = parse_csv(data.decode(), "inclusive")
    assert tree[2][2] == inclusive["sin", "libm.so.6"]
    # Start-up and exit, a line each; with main, the whole run.
    before = number(re.search(r"^ +[\d.]+ % +([\d,]+)  start-up, before main", out, re.M)[1])
    after = number(re.search(r"^ +[\d.]+ % +([\d,]+)  exit, after main returns", out, re.M)[1])
    assert before + tree[0][2] + after == total
    folder = "undula/%s/" % get_variant(ARM[0]).out
    wrote = [line.strip() for line in lines[lines.index("Wrote:") + 1:]]
    assert wrote == [folder + name for name in ("profile.csv", "callgrind.out",
                                                "stacks.folded", "flame.svg", "flame.png")]
    assert all((profiles["checkout"] / path).stat().st_size > 0 for path in wrote)
    # Through the linkage table's stub, sin's caller is the program's.
    callers = lines[lines.index("  sin (libm.so.6), 2048 calls:") + 1]
    assert re.match(r" +2048  from sinewave \(undula\)$", callers), lines


# Names that are no function's: an address, a section, or outside any object.
UNNAMED = re.compile(r"0x[0-9a-f]+$|\.|\?$")


def test_every_function_named(profiles):
    for target in ARM:
        for program in ("undula", "ordino"):
            rows = table(profiles, target, program)
            total = sum(insns for _, insns in rows.values())
            unnamed = {k: v for k, v in rows.items() if UNNAMED.match(k[0])}
            assert sum(insns for _, insns in unnamed.values()) <= 0.01 * total, \
                (target, program, unnamed)


def call_graph(text):
    """caller -> callee -> calls, of a callgrind file's functions (names
    with their objects)."""
    names, graph = {}, {}
    caller = callee = None
    current = {}
    for line in text.splitlines():
        match = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line)
        if match:
            kind = match.group(2)
            if match.group(4):
                names[kind, match.group(3)] = match.group(4)
            current[match.group(1) + kind] = names[kind, match.group(3)]
            if line.startswith("fn="):
                caller = (current["fn"], current["ob"])
            elif line.startswith("cfn="):
                callee = (current["cfn"], current["cob"])
        elif line.startswith("calls="):
            calls = graph.setdefault(caller, {})
            calls[callee] = calls.get(callee, 0) + int(line.split()[0][6:])
    return graph


def cycles_holding(graph, function):
    """The functions that both reach and are reached from function, by
    calls other than of themselves."""
    def reach(edges, start):
        seen, todo = set(), [start]
        while todo:
            for nxt in edges.get(todo.pop(), {}):
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen
    plain = {a: {b: n for b, n in callees.items() if b != a} for a, callees in graph.items()}
    back = {}
    for a, callees in plain.items():
        for b in callees:
            back.setdefault(b, {})[a] = 1
    return reach(plain, function) & reach(back, function)


def test_calls_as_the_program_made_them(profiles):
    for target in ARM:
        for program in ("undula", "ordino"):
            graph = call_graph(profiles[target, program][2].decode())
            main = ("main", program)
            assert main in graph and cycles_holding(graph, main) == set(), (target, program)
            # The loader binds calls; it calls none of the program's.
            loader = {callee[0] for caller, callees in graph.items()
                      if caller[1].startswith("ld-linux") for callee in callees}
            assert loader.isdisjoint({"printf", "sleep", "fflush", "sin", "puts",
                                      "putchar"}), (target, program, loader)
        graph = call_graph(profiles[target, "undula"][2].decode())
        callers = {a: n for a, callees in graph.items() for b, n in callees.items()
                   if b == ("sin", "libm.so.6")}
        assert callers == {("sinewave", "undula"): 2048}, (target, callers)


def test_inclusive_costs_agree_everywhere(profiles, tmp_path):
    # The CSV, the summary and callgrind_annotate's sums of the file: the
    # same inclusive cost for every function, none above the total.
    for target in ARM:
        for program in ("undula", "ordino"):
            out, data, callgrind = profiles[target, program]
            path = tmp_path / ("%s-%s.out" % (target, program))
            path.write_bytes(callgrind)
            totals, inclusive, _ = annotate(path, "--inclusive=yes", "--threshold=100")
            csv_inclusive = parse_csv(data.decode(), "inclusive")
            assert max(inclusive.values()) <= totals
            assert {k: v for k, v in csv_inclusive.items() if v} == inclusive, (target, program)
            ranked = out[out.index("Inclusive instructions"):].split("\n\n")[0]
            for match in re.finditer(r"^ +([\d,]+) +[\d.]+ % +\d+  (.+) \((.+)\)$", ranked,
                                     re.M):
                assert number(match.group(1)) == inclusive[match.group(2), match.group(3)]


def test_no_function_run_goes_uncalled(profiles):
    # Shared code counts for the routine called, so none shows instructions
    # without calls.
    for target in ARM:
        for program in ("undula", "ordino"):
            rows = table(profiles, target, program)
            assert [k for k, (calls, insns) in rows.items() if insns and not calls] == []


def annotate(path, *options):
    proc = subprocess.run(["callgrind_annotate", *options, str(path)], capture_output=True,
                          text=True, timeout=60, check=True)
    totals = int(re.search(r"^([\d,]+) +\(100\.0%\) +PROGRAM TOTALS", proc.stdout,
                           re.M).group(1).replace(",", ""))
    rows = {}
    for match in re.finditer(r"^ *([\d,]+) \( *[\d.]+%\)  ([^:\n]+):(.+) \[([^\]]+)\]$",
                             proc.stdout, re.M):
        # A name two objects share carries its object's after it.
        name, obj = match.group(3), match.group(4)
        name = name[:-len(obj) - 3] if name.endswith(" (%s)" % obj) else name
        rows[name, obj] = int(match.group(1).replace(",", ""))
    return totals, rows, proc.stdout


def test_callgrind_annotate_reads_the_same_profile(profiles, tmp_path):
    path = written(profiles, ARM[0], "undula", tmp_path)
    rows = table(profiles, ARM[0], "undula")
    totals, functions, _ = annotate(path, "--threshold=100")
    assert totals == sum(insns for _, insns in rows.values())
    assert functions == {key: insns for key, (_, insns) in rows.items() if insns}
    _, inclusive, _ = annotate(path, "--inclusive=yes", "--threshold=100")
    main = inclusive["main", "undula"]
    assert main >= inclusive["sinewave", "undula"] + rows["main", "undula"][1]
    assert inclusive["sinewave", "undula"] >= \
        inclusive["sin", "libm.so.6"] + rows["sinewave", "undula"][1]


def function_lines(text, name):
    """A function's own cost lines in a callgrind file: line -> cost."""
    own, inside, call = {}, False, False
    names = {}
    for line in text.splitlines():
        match = re.match(r"c?fn=(\(\d+\))(?: (.*))?$", line)
        if match and match.group(2):
            names[match.group(1)] = match.group(2)
        if line.startswith("fn="):
            inside = names[match.group(1)] == name
        elif inside and line.startswith("calls="):
            call = True
        elif inside and re.match(r"0x[0-9a-f]+ \d+ \d+$", line):
            if not call:
                _, number, cost = line.split()
                own[int(number)] = own.get(int(number), 0) + int(cost)
            call = False
    return own


def test_callgrind_lines_of_the_program_source(profiles):
    rows = table(profiles, ARM[0], "undula")
    own = function_lines(profiles[ARM[0], "undula"][2].decode(), "sinewave")
    assert sum(own.values()) == rows["sinewave", "undula"][1]
    source = (ROOT / "undula" / "undula.cpp").read_text().splitlines()
    loop = max(own, key=own.get)
    assert "sin(" in source[loop - 1] and own[loop] > sum(own.values()) / 2, own


def test_callgrind_annotate_clean_from_anywhere(profiles):
    # From the root: each instruction's cost, the source found by its
    # path, no warning, no file it cannot find.
    path = profiles["checkout"] / "undula" / get_variant(ARM[0]).out / "callgrind.out"
    assert "\npositions: instr line\n" in path.read_text()
    for options in ([], ["--inclusive=yes"], ["--auto=yes"]):
        proc = subprocess.run(["callgrind_annotate", *options, str(path)], capture_output=True,
                              text=True, timeout=60, cwd="/")
        assert proc.returncode == 0 and proc.stderr == "", (options, proc.stderr)
        assert "could not be found" not in proc.stdout, options
    source = profiles["checkout"] / "undula" / "undula.cpp"
    assert "-- Auto-annotated source: %s\n" % source in proc.stdout
    loop = next(line for line in proc.stdout.splitlines() if "(float)sin((double)" in line)
    assert re.match(r"\d[\d,]* \(", loop.strip()), loop


def flame_boxes(folder):
    """(label, instructions, the share its tooltip shows) of each box."""
    tree = ET.parse(folder / "flame.svg")
    boxes = []
    for g in tree.iter("{http://www.w3.org/2000/svg}g"):
        tip = g.find("{http://www.w3.org/2000/svg}title").text
        boxes.append((g.get("data-name"), int(g.get("data-n")),
                      float(re.search(r", ([\d.]+) %$", tip).group(1))))
    return boxes


def test_flame_graph_and_folded_stacks_name_the_road(profiles):
    folder = profiles["checkout"] / "undula" / get_variant(ARM[0]).out
    boxes = flame_boxes(folder)
    names = {name for name, _, _ in boxes}
    assert "sinewave (undula)" in names and "sin (libm.so.6)" in names
    assert (folder / "flame.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Shares to two places: a function under 1 % is not 0.00 %.
    total = next(n for name, n, _ in boxes if name == "all")
    assert all(abs(shown - 100.0 * n / total) <= 0.005 for _, n, shown in boxes), boxes
    assert any(0 < shown < 1 for _, _, shown in boxes)
    # The folded stacks: the run whole, and the road to sin's helpers.
    stacks = dict(line.rsplit(" ", 1) for line in
                  (folder / "stacks.folded").read_text().splitlines())
    assert sum(map(int, stacks.values())) == total
    assert any(s.endswith(";main;sinewave;sin;__aeabi_dsub") for s in stacks), list(stacks)[:5]


@pytest.fixture
def browser():
    try:
        driver = Browser()
    except FileNotFoundError:
        pytest.skip("no chromium here (make test installs it)")
    yield driver
    driver.close()


def box_centre(browser, name):
    return browser.value("""(function () {
        var g = Array.from(document.querySelectorAll("g.f")).find(
            function (g) { return g.getAttribute("data-name") === %r; });
        var r = g.querySelector("rect").getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2, r.width];
    })()""".replace("%r", '"%s"' % name))


def test_flame_graph_zooms_searches_and_resets_in_a_browser(profiles, browser):
    folder = profiles["checkout"] / "undula" / get_variant(ARM[0]).out
    boxes = {name: n for name, n, _ in flame_boxes(folder)}
    browser.open((folder / "flame.svg").as_uri())
    x, y, before = box_centre(browser, "sinewave (undula)")
    full = box_centre(browser, "all")[2]
    # Hover: the box's figures at the foot.
    browser.hover(x, y)
    details = browser.value('document.getElementById("details").textContent')
    assert details == "sinewave (undula): %s instructions, %.2f %%" % (
        "{:,}".format(boxes["sinewave (undula)"]), 100.0 * boxes["sinewave (undula)"] /
        boxes["all"])
    # A click zooms: the box fills the width, what lies beside it goes.
    browser.click(x, y)
    assert abs(box_centre(browser, "sinewave (undula)")[2] - full) < 1
    hidden = browser.value('Array.from(document.querySelectorAll("g.f")).filter('
                           'function (g) { return g.style.display === "none"; }).length')
    assert hidden > 0
    # Reset: as it was.
    reset = browser.value('(function () { var r = document.getElementById("reset")'
                          '.getBoundingClientRect(); return [r.x + 5, r.y + r.height / 2]; })()')
    browser.click(*reset)
    assert abs(box_centre(browser, "sinewave (undula)")[2] - before) < 0.5
    # Search, typed into its prompt: sin's boxes highlighted, their share summed.
    search = browser.value('(function () { var r = document.getElementById("search")'
                           '.getBoundingClientRect(); return [r.x + 5, r.y + r.height / 2]; })()')
    browser.click(*search, prompt="^sin \\(")
    matched = browser.value('document.getElementById("matched").textContent')
    assert matched == "Matched: %.2f %%" % (100.0 * boxes["sin (libm.so.6)"] / boxes["all"])
    highlighted = browser.value('Array.from(document.querySelectorAll("g.f.match")).map('
                                'function (g) { return g.getAttribute("data-name"); })')
    assert highlighted == ["sin (libm.so.6)"]


def test_the_hosts_loader_files_change_nothing(profiles, tmp_path):
    # The guest's loader sees its own root only: hiding the host's loader
    # cache changes no count.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root for a private mount namespace")
    variant = get_variant(ARM[0])
    script = 'mount --bind /dev/null /etc/ld.so.cache && exec "$@"'
    private = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]
    if subprocess.run(private + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here")
    callgrind = tmp_path / "callgrind.out"
    rows = profile_of(variant, variant.path("undula"), tmp_path / "p.csv",
                      "--callgrind", str(callgrind), prefix=private)
    assert rows == table(profiles, ARM[0], "undula")
    # Alike but for where the sources are: each names its checkout's.
    theirs = profiles[ARM[0], "undula"][2].replace(str(profiles["checkout"]).encode(),
                                                   str(ROOT).encode())
    assert callgrind.read_bytes() == theirs


# The longest profile by far: a group of its own, beside the others.
@pytest.mark.xdist_group("profile-singlestep")
def test_one_instruction_blocks_give_the_same_counts(tmp_path):
    # With every block one instruction long, each execution the emulator
    # logs is one instruction: no block bookkeeping is left to go wrong.
    if not ARM:
        pytest.skip("no ARM variant under test")
    with ThreadPoolExecutor() as pool:
        single, plain = pool.map(lambda options: script_profile(
            ARM[0], "undula", tmp_path / ("%d.csv" % len(options)), *options),
            [["--singlestep"], []])
    assert single == plain
    assert ("sinewave", "undula") in plain


def test_same_profile_whoever_asks(profiles):
    assert profiles["again"][1:] == profiles[ARM[0], "undula"][1:]
    own = {k: v for k, v in profiles["elsewhere"].items() if k[1] == "undula"}
    ref = {k: v for k, v in table(profiles, ARM[0], "undula").items() if k[1] == "undula"}
    assert own == ref
    assert ("sinewave", "undula") in own


def untimed(summary):
    return [line for line in summary.splitlines() if " s of wall time " not in line]


def test_same_profile_in_any_checkout(profiles):
    # Every row, the C library's start-up too, whatever the checkout's path.
    here = profiles[ARM[0], "undula"]
    assert profiles["near"][1] == here[1]
    assert profiles["deep"][1] == here[1]
    # The summary too, but for the run's time, which is measured.
    assert untimed(profiles["deep"][0]) == untimed(here[0])

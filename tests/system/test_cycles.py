"""make profile CYCLES=cortex-a9: the estimate of each function's cycles
from llvm-mca's model, beside its instructions."""
import csv
import re
import subprocess
from collections import Counter, defaultdict

import pytest

from support.builds import SOURCES, TARGETS, copy_sources, get_variant
from front.profile import cycles

ARM = [t for t in ("armel", "armhf") if t in TARGETS]
# What sinewave calls, on either float ABI: sin, and on soft float the
# run-time ABI's conversions and arithmetic.
SINEWAVES_CALLEES = [("sin", "libm.so.6"), ("__aeabi_ui2f", "undula"),
                     ("__aeabi_fdiv", "undula"), ("__aeabi_dmul", "undula"),
                     ("__aeabi_f2d", "undula"), ("__aeabi_d2f", "undula")]
HEADER = ["function", "object", "instructions", "estimated cycles (llvm-mca, Cortex-A9)"]
# A dual-issue core: two instructions a cycle at the most, of those the
# model was given.
MOST_IPC = 2.0
SPREAD = 1.5


@pytest.fixture(scope="module", params=ARM)
def estimated(request, tmp_path_factory):
    """make profile CYCLES=cortex-a9 of undula, in a copy of the project."""
    target = request.param
    project = tmp_path_factory.mktemp("cycles") / "project"
    copy_sources(project, SOURCES)
    done = subprocess.run(["make", "-s", "--no-print-directory", "profile", "TARGET=" + target,
                           "PROGRAM=undula", "CYCLES=cortex-a9"], cwd=project,
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    folder = project / "undula" / get_variant(target).out
    rows = list(csv.reader((folder / "cycles.csv").read_text().splitlines()))
    profile = csv.DictReader((folder / "profile.csv").read_text().splitlines())
    return target, done.stdout, rows, {(r["function"], r["object"]): int(r["instructions"])
                                       for r in profile}


def test_estimate_ranks_sinewaves_callees_as_their_instructions(estimated):
    target, out, rows, profile = estimated
    assert rows[0] == HEADER
    table = {(r[0], r[1]): (int(r[2]), int(r[3])) for r in rows[1:]}
    # Beside each function, its instructions as the profile counted them.
    assert all(profile[key] == insns for key, (insns, _) in table.items())
    # The program's own code has nothing the model leaves out.
    for (name, obj), (insns, est) in table.items():
        assert obj != "undula" or insns / MOST_IPC <= est, (name, insns, est)
    callees = [k for k in SINEWAVES_CALLEES if k in table]
    assert ("sin", "libm.so.6") in callees
    # Their IPC differs (a division, a conversion): near ties may swap, a
    # callee of half as many instructions again more does not.
    for a in callees:
        for b in callees:
            if table[a][0] >= SPREAD * table[b][0]:
                assert table[a][1] > table[b][1], (a, table[a], b, table[b])
    # Labelled as an estimate where it is shown, its file named.
    assert re.search(r"\nEstimated cycles on a Cortex-A9 \(llvm-mca's model, an estimate", out)
    assert out.rstrip().endswith("undula/%s/cycles.csv" % get_variant(target).out)
    whole = re.search(r"\n +([\d,]+) +([\d,]+) +\d\.\d\d  whole run\n", out)
    assert whole, out
    assert abs(int(whole.group(1).replace(",", "")) - sum(e for _, e in table.values())) \
        <= len(table), out


def test_rejected_instructions_are_counted_and_named(estimated):
    target, out, _, _ = estimated
    left = out[out.index("Estimated cycles"):]
    if "No instruction was left out" in left:
        return
    lines = left[left.index("Left out of the estimate"):].splitlines()[1:]
    named = [re.fullmatch(r" +([\d,]+) +(\d+)  (\S.*)", line) for line in lines
             if line.strip() and not line.startswith("Wrote") and line.startswith("   ")]
    named = [m for m in named if m]
    assert named, left
    # The system calls are the kernel's: never in the model, always named.
    assert "svc" in [m.group(3) for m in named], left


def test_model_of_the_instructions_it_cannot_schedule():
    # A register list's stores, an IT block and a call are rewritten for
    # the model; what it has no model of is left out and named.
    analyser = cycles.Analyser(True, "cortex-a9", defaultdict(Counter))
    blocks = [(0, cycles.unconditional(["push.w {r4, r5, r6, r7, lr}", "it eq", "moveq r0, #1",
                                        "sel r5, r4, r12", "bl #-20"])),
              (1, ["movne r2, #1", "adds r1, r2, r3"])]
    found = analyser.cycles(blocks)
    assert set(found) == {0, 1} and all(c > 0 for c in found.values()), found
    assert dict(analyser.rejected) == {"sel": Counter({0: 1})}, analyser.rejected
    assert cycles.modelled("pop {r4, pc}") == ["ldr r4, [sp, #0]", "ldr pc, [sp, #4]"]
    assert cycles.modelled("vpopne {d8-d9}") == ["vldrne d8, [sp, #0]", "vldrne d9, [sp, #8]"]
    assert cycles.modelled("bl #-20") == ["b #-20"]

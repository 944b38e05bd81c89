"""What the terminal shows of a profile: the story first (the run's time
and what it waited, the hottest paths of the program's own work from
main, start-up and exit), then rankings by function, the callers of the
hottest, and the files written."""
import os
from collections import Counter

from . import flame

# Rows in each ranking, and functions whose callers it names.
TOP = 12
HOTTEST = 5
# The hottest paths: at most this deep below main, this many callees a
# function, each at least this share of the run.
DEPTH = 4
BRANCHES = 4
LEAST = 0.01
# The calls that put a program to sleep.
SLEEPS = {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}


def number(count):
    return "{:,}".format(count)


def share(count, total):
    return "%5.1f %%" % (100.0 * count / total) if total else "    - %"


def timing(clock):
    """The run's wall time and what it spent blocked, one line."""
    if clock is None or clock.wall is None:
        return []
    line = "  %.2f s of wall time on the emulator, untraced" % clock.wall
    if clock.waits:
        call, seconds = clock.waits.most_common(1)[0]
        line += "; %.2f s of it (%.1f %%) blocked in %s%s" % (
            clock.blocked, 100.0 * clock.blocked / clock.wall, call,
            ", the program's sleep" if call in SLEEPS else "")
    return [line]


def main_nodes(stacks, is_main):
    """The tree of the stacks below main: {function: [instructions, children]}."""
    found = {}
    for stack, count in stacks.items():
        at = next((i for i, f in enumerate(stack) if is_main(f)), None)
        if at is None:
            continue
        level = found
        for function in stack[at:]:
            node = level.setdefault(function, [0, {}])
            node[0] += count
            level = node[1]
    return found


def paths(tree, total, depth=0):
    """The hottest paths, a line for each function on them, indented by
    depth."""
    out = []
    hot = sorted(tree.items(), key=lambda kv: (-kv[1][0], kv[0].name))
    for function, (count, children) in hot[:BRANCHES]:
        if depth and count < LEAST * total:
            break
        out.append("  %s  %14s  %s%s, %s call%s" % (
            share(count, total), number(count), "  " * depth, name_of(function),
            number(function.calls), "" if function.calls == 1 else "s"))
        if depth < DEPTH:
            out += paths(children, total, depth + 1)
    return out


def name_of(function):
    return "%s (%s)" % (flame.label(function), function.object_name) \
        if function.start is not None else flame.label(function)


def story(result, program):
    total = result.total
    out = ["%s: %s instructions" % (os.path.basename(program), number(total))]
    out += timing(getattr(result, "clock", None))
    if not result.main:
        return out
    before, inside, after = result.main
    out += ["", "The program's own work, main and what it calls (%s of the run), by its "
            "hottest paths:" % share(inside, total).strip()]
    out += paths(main_nodes(result.stacks, lambda f: f.name == "main" and
                            f.obj is result.objects[0]), total)
    out += ["", "  %s  %14s  start-up, before main: the loader and the C library"
            % (share(before, total), number(before)),
            "  %s  %14s  exit, after main returns" % (share(after, total), number(after))]
    return out


def summary(result, program, written):
    """The story, then the rankings, the callers of the hottest and the
    files written."""
    total = result.total
    out = story(result, program)
    functions = [f for f in result.functions.values() if f.own or f.calls]
    own = ranking("Own instructions (the function's code alone):", functions,
                  lambda f: f.own, total)
    out += own
    out += ranking("Inclusive instructions (the function and all it calls):", functions,
                   lambda f: f.inclusive, total)
    if result.main:
        in_main = ranking("Own instructions in main and what it calls (the program's work):",
                          [f for f in functions if result.in_main[f]],
                          lambda f: result.in_main[f], total)
        if in_main[2:] != own[2:]:
            out += in_main
    out += ["", "Callers of the hottest functions:"]
    for function in sorted(functions, key=lambda f: (-f.own, f.name))[:HOTTEST]:
        out.append("  %s (%s), %d calls:" % (function.name, function.object_name,
                                           function.calls))
        callers = Counter()
        for (caller, _, callee), (count, _) in result.edges.items():
            if callee is function:
                callers[caller] += count
        for caller, count in callers.most_common(3):
            out.append("      %10d  from %s (%s)" % (count, caller.name, caller.object_name))
        if not callers:
            out.append("      (the first code run: nothing called it)")
    out += ["", "Wrote:"] + ["  " + path for path in written]
    return "\n".join(out)


def ranking(title, functions, cost, total):
    out = ["", title, "  %14s  %7s  %8s  function (object)" % ("instructions", "share",
                                                             "calls")]
    for f in sorted(functions, key=lambda f: (-cost(f), f.name))[:TOP]:
        out.append("  %14s  %s  %8d  %s (%s)" % (number(cost(f)), share(cost(f), total),
                                              f.calls, f.name, f.object_name))
    return out

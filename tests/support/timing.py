"""Where a run's time went, said at its end (a plugin of the suite's,
named by conftest.py): the ten slowest tests, each its setup, call and
teardown together, and the longest groups, whose tests one worker runs
one after another (pytest-xdist's --dist loadgroup names a test's group
after an @ in its id), so that no group grows past what the suite may take."""
import collections

SLOWEST = 10
GROUPS = 5


def group_of(nodeid):
    """The group an id names after its last @, past its parameters (which
    may hold an @ of their own), or None."""
    head, at, group = nodeid.rpartition("@")
    return group if at and "[" not in group and "]" not in group else None


class Timing:
    def __init__(self):
        self.tests = collections.defaultdict(float)

    def pytest_runtest_logreport(self, report):
        self.tests[report.nodeid] += report.duration

    def pytest_terminal_summary(self, terminalreporter):
        if not self.tests:
            return
        groups = collections.defaultdict(list)
        for nodeid, seconds in self.tests.items():
            group = group_of(nodeid)
            if group:
                groups[group].append(seconds)
        write = terminalreporter.write_line
        terminalreporter.section("the %d slowest tests" % SLOWEST)
        for nodeid, seconds in sorted(self.tests.items(), key=lambda t: -t[1])[:SLOWEST]:
            write("%7.1f s  %s" % (seconds, nodeid))
        if groups:
            terminalreporter.section("the longest groups (one worker each, in turn)")
            longest = sorted(groups.items(), key=lambda g: -sum(g[1]))[:GROUPS]
            for name, times in longest:
                write("%7.1f s  %s (%d tests)" % (sum(times), name, len(times)))


def pytest_configure(config):
    # The controlling process sees every worker's reports.
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(Timing(), "timing")

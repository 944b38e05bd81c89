"""The order the workers take the suite's work in (a plugin of the suite's,
named by conftest.py): the known long first, by LONGEST, then the groups,
each of which one worker runs in turn, then the boots, so that the short
tests fill in at the end."""
import pytest

# The longest work of a warm make test, in this order (a test's id begins
# so, or its group's name after an @): the private labs' groups (15-25 s
# each), the profiles and benches on the board and over ssh (10-20 s
# each), the editor sessions on the board, two runs at once, the
# profile's groups.  Measured: support/timing.py names the slowest at
# each run's end.
LONGEST = ("@lava-lab-", "tests/boot/test_on_board.py::",
           "tests/boot/test_ide_board.py::", "tests/boot/test_board.py::test_two_runs_",
           "@profile")


def rank(item):
    group = item.get_closest_marker("xdist_group")
    names = [item.nodeid] + (["@" + group.args[0]] if group else [])
    known = [i for i, prefix in enumerate(LONGEST) if any(n.startswith(prefix) for n in names)]
    return (known[0] if known else len(LONGEST), group is None,
            item.get_closest_marker("slow") is None)


# After pytest's own reordering, which keeps the tests of one parameter of
# a session's fixture together, and the suite's marks.
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    items.sort(key=rank)
